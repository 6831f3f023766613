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
  // Only read, and the lock goes with the descriptor, which is gone even where the close fails.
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

// Holding the lock, this run knows that no other is writing the new files there. A directory
// that cannot be listed is only told of: the files left there do no harm but take room. The
// listing is only read, so nothing is lost where closing it fails.
void DirectoryLock::sweep(const Logger& log) {
  auto unlisted = [this, &log](int error) {
    log.log(Logger::Level::warning,
            {"listing ", printable(directory_.empty() ? "." : directory_),
             " for files left by node-users runs that were killed: ", std::strerror(error)});
  };
  const int listing = calls_.dup(fd_);
  if (listing < 0) return unlisted(errno);
  DIR* directory = calls_.fdopendir(listing);
  if (directory == nullptr) {
    unlisted(errno);
    calls_.close(listing);
    return;
  }
  for (;;) {
    errno = 0;  // readdir(3) tells its end from its failure only so
    const dirent* entry = calls_.readdir(directory);
    if (entry == nullptr) {
      if (errno != 0) unlisted(errno);
      break;
    }
    remove_if_left(entry->d_name, log);
  }
  closedir(directory);
}

// Only this user's: in a directory shared with others, another user's file of that name is no
// run's of ours. One that cannot be looked at is left, as another user's is.
void DirectoryLock::remove_if_left(const char* name, const Logger& log) {
  struct stat status {};
  if (!is_new_file_name(name) || calls_.fstatat(fd_, name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
    return;
  }
  const std::string shown = printable(directory_ + name);
  if (calls_.unlinkat(fd_, name, 0) != 0) {
    log.log(
        Logger::Level::warning,
        {"removing ", shown, ", left by a node-users run that was killed: ", std::strerror(errno)});
    return;
  }
  log.log(Logger::Level::warning,
          {"removed ", shown, ", left by a node-users run that was killed"});
}
