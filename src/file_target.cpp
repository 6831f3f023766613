#include "file_target.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "logger.h"

namespace {

// Whether a shell's redirection would follow the link described by `link`, found in `directory`
// (with its '/', or empty for "."): as Linux's protected_symlinks has it, a link in a
// world-writable sticky directory is followed only by its owner, or where the directory's owner
// owns it.
bool link_may_be_followed(const FileCalls& calls, const std::string& directory,
                          const struct stat& link) {
  struct stat holder {};
  if (calls.stat(directory.empty() ? "." : directory.c_str(), &holder) != 0) return true;
  const bool shared = (holder.st_mode & S_ISVTX) != 0 && (holder.st_mode & S_IWOTH) != 0;
  return !shared || link.st_uid == geteuid() || link.st_uid == holder.st_uid;
}

// Follows `target` through symbolic links to the file they lead to, which need not be there.
bool follow_links(std::string& target, std::string_view shown, const FileCalls& calls,
                  const Logger& log) {
  auto failed = [shown, &log] {
    log.error({"opening a new file beside ", shown, ": ", std::strerror(errno)});
    return false;
  };
  for (int links = 0;; ++links) {
    struct stat status {};
    if (calls.lstat(target.c_str(), &status) != 0) return errno == ENOENT || failed();
    if (!S_ISLNK(status.st_mode)) return true;
    const std::string holder = directory_of(target);
    if (!link_may_be_followed(calls, holder, status)) {
      log.error({shown, ": not followed: ", printable(target),
                 " is a symbolic link in a world-writable sticky directory, owned by neither "
                 "this user nor the directory's owner"});
      return false;
    }
    if (links == 40) {
      errno = ELOOP;
      return failed();
    }
    std::array<char, PATH_MAX> link;
    const ssize_t size = calls.readlink(target.c_str(), link.data(), link.size());
    if (size < 0) return failed();
    if (static_cast<std::size_t>(size) == link.size()) {
      errno = ENAMETOOLONG;
      return failed();
    }
    const std::string_view to(link.data(), static_cast<std::size_t>(size));
    // A relative link leads from the directory that holds it.
    target = to.starts_with('/') ? std::string(to) : holder + std::string(to);
  }
}

}  // namespace

std::optional<std::string> target_of(const char* path, std::string_view shown,
                                     const FileCalls& calls, const Logger& log) {
  std::string target = path;
  if (!follow_links(target, shown, calls, log)) return std::nullopt;
  struct stat status {};
  if (calls.stat(target.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    log.error({shown, " is not a regular file: only a regular file is replaced"});
    return std::nullopt;
  }
  return target;
}

std::string directory_of(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }
