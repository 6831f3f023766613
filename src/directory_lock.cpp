#include "directory_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logger.h"

namespace {

bool is_new_file_name(std::string_view name) {
  if (!name.starts_with(new_file_prefix) || name.size() != new_file_prefix.size() + 6) {
    return false;
  }
  for (const char c : name.substr(new_file_prefix.size())) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) calls_.close(fd_);
}

bool DirectoryLock::lock(const std::string& directory, std::string_view shown, const Logger& log) {
  directory_ = directory;
  const char* path = directory_.empty() ? "." : directory_.c_str();
  fd_ = calls_.open(path, O_RDONLY | O_DIRECTORY);
  if (fd_ < 0) {
    log.error({"opening a new file beside ", shown, ": ", std::strerror(errno)});
    return false;
  }
  if (calls_.flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK) {
    log.log(Logger::Level::warning,
            {"waiting for another node-users run writing into ", printable(path)});
    int locked;
    while ((locked = calls_.flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (locked == 0) return true;
  }
  log.error(
      {"locking ", printable(path), " for one node-users run at a time: ", std::strerror(errno)});
  return false;
}

// Holding the lock, this run knows that no other is writing the new files there.
void DirectoryLock::sweep(const Logger& log) {
  const int listing = calls_.dup(fd_);
  DIR* directory = listing >= 0 ? calls_.fdopendir(listing) : nullptr;
  if (directory == nullptr) {
    if (listing >= 0) calls_.close(listing);
    return;
  }
  while (const dirent* entry = calls_.readdir(directory)) remove_if_left(entry->d_name, log);
  closedir(directory);
}

// Only this user's: in a directory shared with others, another user's file of that name is no
// run's of ours.
void DirectoryLock::remove_if_left(const char* name, const Logger& log) {
  struct stat status {};
  if (!is_new_file_name(name) || calls_.fstatat(fd_, name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
      calls_.unlinkat(fd_, name, 0) != 0) {
    return;
  }
  log.log(Logger::Level::warning,
          {"removed ", printable(directory_ + name), ", left by a node-users run that was killed"});
}
