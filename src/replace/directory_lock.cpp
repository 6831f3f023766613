#include "replace/directory_lock.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "replace/new_file.h"
#include "system/disk.h"
#include "system/logger.h"

namespace {

// The directories this run holds locked, found by device and inode whatever path names them: a
// second lock on one is the first's, as flock(2) on another descriptor of it would wait for this
// run itself. The descriptor that holds the lock is closed with the last that uses it.
struct Locked {
  dev_t device;
  ino_t inode;
  int fd;
  std::size_t holders;
};
std::vector<Locked> locked;

Locked* locked_at(const struct stat& directory) {
  for (Locked& held : locked) {
    if (held.device == directory.st_dev && held.inode == directory.st_ino) return &held;
  }
  return nullptr;
}

}  // namespace

DirectoryLock::~DirectoryLock() {
  if (fd_ < 0) return;
  // Only read, and the lock goes with its descriptor, which is gone even where the close fails.
  if (Locked* held = held_ ? locked_at(status_) : nullptr; held != nullptr) {
    if (--held->holders == 0) {
      if (held->fd != fd_) disk().close(held->fd);
      locked.erase(locked.begin() + (held - locked.data()));
    } else if (held->fd == fd_) {
      return;  // the lock's own descriptor, which the last holder closes
    }
  }
  disk().close(fd_);
}

bool DirectoryLock::lock(const std::string& directory, std::string_view shown, std::int64_t wait_ms,
                         const Logger& log) {
  directory_ = directory;
  fd_ = disk().open(directory_.empty() ? "." : directory_.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd_ < 0 || disk().fstat(fd_, &status_) != 0) {
    log.error({"opening a new file beside ", shown, ": ", std::strerror(errno)});
    return false;
  }
  if (Locked* held = locked_at(status_); held != nullptr) {
    ++held->holders;
    held_ = shared_ = true;
    return true;
  }
  bool taken = disk().flock(fd_, LOCK_EX | LOCK_NB) == 0;
  if (!taken && (errno == EWOULDBLOCK || errno == EINTR)) {
    taken = wait_for_lock(shown, wait_ms, log);
  } else if (!taken) {
    log.error({"locking ", printable(shown_directory()),
               " for one node-users run at a time: ", std::strerror(errno)});
  }
  if (!taken) return false;
  locked.push_back({status_.st_dev, status_.st_ino, fd_, 1});
  held_ = true;
  return true;
}

// Tries the lock again and again, at first often, until the wait ends: a blocking flock(2) could
// not be bounded but by a signal.
bool DirectoryLock::wait_for_lock(std::string_view shown, std::int64_t wait_ms, const Logger& log) {
  const std::string path = printable(shown_directory());
  const std::string time =
      wait_ms % 1000 == 0 ? std::to_string(wait_ms / 1000) + " s" : std::to_string(wait_ms) + " ms";
  if (wait_ms > 0) {
    log.log(Logger::Level::warning, {"waiting for ", path,
                                     ", locked by another node-users run or another process, "
                                     "for at most ",
                                     time});
  }
  using clock = std::chrono::steady_clock;
  const clock::time_point deadline = clock::now() + std::chrono::milliseconds(wait_ms);
  std::chrono::nanoseconds step = std::chrono::milliseconds(10);
  for (;;) {
    const clock::duration left = deadline - clock::now();
    if (left <= clock::duration::zero()) {
      log.error({path, " is locked, by another node-users run or another process, for more than ",
                 time, ": left ", shown, " as it was"});
      return false;
    }
    const std::chrono::nanoseconds nap = std::min<std::chrono::nanoseconds>(step, left);
    const timespec span{.tv_sec = static_cast<time_t>(nap.count() / 1000000000),
                        .tv_nsec = static_cast<long>(nap.count() % 1000000000)};
    // A nap cut short, or one that fails, only tries the lock sooner: the clock ends the wait.
    static_cast<void>(disk().nanosleep(&span, nullptr));
    step = std::min<std::chrono::nanoseconds>(step * 2, std::chrono::milliseconds(200));
    if (disk().flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      log.error({"locking ", path, " for one node-users run at a time: ", std::strerror(errno)});
      return false;
    }
  }
}

std::string DirectoryLock::shown_directory() const {
  std::string whole = directory_;
  if (!whole.starts_with('/')) {
    std::array<char, PATH_MAX> here;
    if (disk().getcwd(here.data(), here.size()) != nullptr) {
      const std::string_view cwd = here.data();
      whole = std::string(cwd) + (cwd.ends_with('/') ? "" : "/") + whole;
    } else if (whole.empty()) {
      return "./";  // a path still, never "."
    }
  }
  if (whole.size() > 1 && whole.ends_with('/')) whole.pop_back();
  return whole;
}

// Holding the lock, this run knows that no other is writing the new files there. A directory
// that cannot be listed is only told of: the files left there do no harm but take room. The
// listing is only read, so nothing is lost where closing it fails.
void DirectoryLock::sweep(bool dry_run, const Logger& log) {
  auto unlisted = [this, &log](int error) {
    log.log(Logger::Level::warning,
            {"listing ", printable(directory_.empty() ? "." : directory_),
             " for files left by node-users runs that were killed: ", std::strerror(error)});
  };
  const int listing = disk().dup(fd_);
  if (listing < 0) return unlisted(errno);
  DIR* directory = disk().fdopendir(listing);
  if (directory == nullptr) {
    unlisted(errno);
    disk().close(listing);
    return;
  }
  for (;;) {
    errno = 0;  // readdir(3) tells its end from its failure only so
    const dirent* entry = disk().readdir(directory);
    if (entry == nullptr) {
      if (errno != 0) unlisted(errno);
      break;
    }
    sweep_left(fd_, printable(directory_), entry->d_name, dry_run, log);
  }
  closedir(directory);
}
