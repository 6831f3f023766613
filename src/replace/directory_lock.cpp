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

#include "system/logger.h"

namespace {

// Whether `name` is the prefix, six letters or digits, and `suffix`.
bool is_named(std::string_view name, std::string_view suffix) {
  if (!name.starts_with(new_file_prefix) || !name.ends_with(suffix) ||
      name.size() != new_file_prefix.size() + 6 + suffix.size()) {
    return false;
  }
  for (const char c : name.substr(new_file_prefix.size(), 6)) {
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

bool DirectoryLock::lock(const std::string& directory, std::string_view shown, std::int64_t wait_ms,
                         const Logger& log, const DirectoryLock* held) {
  directory_ = directory;
  fd_ = calls_.open(directory_.empty() ? "." : directory_.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd_ < 0) {
    log.error({"opening a new file beside ", shown, ": ", std::strerror(errno)});
    return false;
  }
  struct stat mine {
  }, theirs{};
  if (held != nullptr && held->fd_ >= 0 && calls_.fstat(fd_, &mine) == 0 &&
      calls_.fstat(held->fd_, &theirs) == 0 && mine.st_dev == theirs.st_dev &&
      mine.st_ino == theirs.st_ino) {
    shared_ = true;
    return true;
  }
  if (calls_.flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK || errno == EINTR) return wait_for_lock(shown, wait_ms, log);
  log.error({"locking ", printable(shown_directory()),
             " for one node-users run at a time: ", std::strerror(errno)});
  return false;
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
    static_cast<void>(calls_.nanosleep(&span, nullptr));
    step = std::min<std::chrono::nanoseconds>(step * 2, std::chrono::milliseconds(200));
    if (calls_.flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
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
    if (calls_.getcwd(here.data(), here.size()) != nullptr) {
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
    remove_if_left(entry->d_name, dry_run, log);
  }
  closedir(directory);
}

// Only this user's: in a directory shared with others, another user's file of that name is no
// run's of ours. One that cannot be looked at is left, as another user's is.
void DirectoryLock::remove_if_left(const char* name, bool dry_run, const Logger& log) {
  const bool ours = is_named(name, new_file_suffix), older = is_named(name, "");
  struct stat status {};
  if ((!ours && !older) || calls_.fstatat(fd_, name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
    return;
  }
  const std::string shown = printable(directory_ + name);
  if (older) {
    log.log(Logger::Level::warning,
            {"not removed: ", shown,
             ", named as older node-users runs named their new files: remove it by hand if one "
             "of them left it"});
    return;
  }
  if (dry_run) {
    log.log(
        Logger::Level::warning,
        {shown, ", left by a node-users run that was killed, stays: a dry run removes nothing"});
    return;
  }
  if (calls_.unlinkat(fd_, name, 0) != 0) {
    log.log(
        Logger::Level::warning,
        {"removing ", shown, ", left by a node-users run that was killed: ", std::strerror(errno)});
    return;
  }
  log.log(Logger::Level::warning,
          {"removed ", shown, ", left by a node-users run that was killed"});
}
