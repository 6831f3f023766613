#include "replace/file_target.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "system/disk.h"
#include "system/logger.h"

namespace {

// Whether the file described by `file`, found in `directory` (with its '/', or empty for "."),
// may be trusted as the user's own: as Linux's protected_symlinks and protected_regular have it,
// in a world-writable sticky directory only a file of this user's or of the directory's owner. A
// link of anyone else's there could lead anywhere, and a file of anyone else's was planted: its
// planter would own FILE, and could write it.
bool owner_may_be_trusted(const std::string& directory, const struct stat& file) {
  struct stat holder {};
  if (disk().stat(directory.empty() ? "." : directory.c_str(), &holder) != 0) return true;
  const bool shared = (holder.st_mode & S_ISVTX) != 0 && (holder.st_mode & S_IWOTH) != 0;
  return !shared || file.st_uid == geteuid() || file.st_uid == holder.st_uid;
}

}  // namespace

bool follow_links(std::string& target, std::string_view shown, const Logger& log) {
  auto failed = [shown, &log] {
    log.error({"opening a new file beside ", shown, ": ", std::strerror(errno)});
    return false;
  };
  for (int links = 0;; ++links) {
    struct stat status {};
    if (disk().lstat(target.c_str(), &status) != 0) return errno == ENOENT || failed();
    if (!S_ISLNK(status.st_mode)) return true;
    const std::string holder = directory_of(target);
    if (!owner_may_be_trusted(holder, status)) {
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
    const ssize_t size = disk().readlink(target.c_str(), link.data(), link.size());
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

std::optional<std::string> target_of(const char* path, std::string_view shown, const Logger& log) {
  std::string target = path;
  if (!follow_links(target, shown, log)) return std::nullopt;
  struct stat status {};
  if (disk().stat(target.c_str(), &status) != 0) return target;
  if (!S_ISREG(status.st_mode)) {
    log.error({shown, " is not a regular file: only a regular file is replaced"});
    return std::nullopt;
  }
  if (!owner_may_be_trusted(directory_of(target), status)) {
    log.error({shown, ": not replaced: ", printable(target),
               " is a file in a world-writable sticky directory, owned by neither this user nor "
               "the directory's owner"});
    return std::nullopt;
  }
  return target;
}

std::string directory_of(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }
