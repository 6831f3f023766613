#include "replaced_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "logger.h"

namespace {

// The new file's path, for the signal handler, which may use no more than a plain array, and a
// flag set once the file is there and cleared once it is gone or renamed.
char new_path[PATH_MAX];
volatile std::sig_atomic_t new_file_there = 0;

constexpr std::array<int, 4> ending_signals = {SIGHUP, SIGINT, SIGTERM, SIGPIPE};

// Nothing reads the new file before the commit, so it is written a block at a time: 256 KiB of
// entries for each write(2).
std::array<char, std::size_t{1} << 18> block;

sigset_t ending_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : ending_signals) sigaddset(&set, signal);
  return set;
}

extern "C" void remove_new_file_and_end(int signal) {
  if (new_file_there != 0) unlink(new_path);
  // Then the signal ends the process as it would have: it is delivered again at its default
  // action once this returns.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigaction(signal, &fallback, nullptr);
  raise(signal);
}

void catch_ending_signals() {
  struct sigaction action {};
  action.sa_handler = remove_new_file_and_end;
  action.sa_mask = ending_set();
  for (const int signal : ending_signals) {
    // A signal ignored from the start (nohup, a background job) stays ignored.
    struct sigaction was {};
    if (sigaction(signal, nullptr, &was) == 0 && was.sa_handler != SIG_IGN) {
      sigaction(signal, &action, nullptr);
    }
  }
}

// Follows `path` through symbolic links to the file they lead to, which need not be there yet;
// false, with errno set, for a loop or a link that cannot be read.
bool follow_links(std::string& path) {
  for (int links = 0;; ++links) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) return errno == ENOENT;
    if (!S_ISLNK(status.st_mode)) return true;
    if (links == 40) {
      errno = ELOOP;
      return false;
    }
    std::array<char, PATH_MAX> link;
    const ssize_t size = readlink(path.c_str(), link.data(), link.size());
    if (size < 0) return false;
    if (static_cast<std::size_t>(size) == link.size()) {
      errno = ENAMETOOLONG;
      return false;
    }
    const std::string_view to(link.data(), static_cast<std::size_t>(size));
    // A relative link leads from the directory that holds it.
    path = to.starts_with('/') ? std::string(to) : path.substr(0, path.rfind('/') + 1).append(to);
  }
}

}  // namespace

ReplacedFile::ReplacedFile(const char* path)
    : path_(path), name_(printable(path)), output_(-1, name_) {}

ReplacedFile::~ReplacedFile() { abandon(); }

bool ReplacedFile::open(const Logger& log) {
  auto failed = [this, &log] {
    log.error({"opening a new file beside ", name_, ": ", std::strerror(errno)});
    return false;
  };
  target_ = path_;
  if (!follow_links(target_)) return failed();
  struct stat status {};
  if (stat(target_.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    log.error({name_, " is not a regular file: only a regular file is replaced"});
    return false;
  }
  directory_ = target_.substr(0, target_.rfind('/') + 1);  // with its '/', or empty for "."
  const std::string pattern = directory_ + ".node-users-XXXXXX";
  if (pattern.size() >= sizeof new_path) {
    errno = ENAMETOOLONG;
    return failed();
  }
  // No signal may come between the file's making and the handler's knowing of it.
  const sigset_t ending = ending_set();
  sigset_t was;
  sigprocmask(SIG_BLOCK, &ending, &was);
  pattern.copy(new_path, pattern.size());
  new_path[pattern.size()] = '\0';
  fd_ = mkostemp(new_path, O_CLOEXEC);
  const int error = errno;
  if (fd_ >= 0) {
    new_file_there = 1;
    catch_ending_signals();
    output_ = Output(fd_, name_, block);
  }
  sigprocmask(SIG_SETMASK, &was, nullptr);
  if (fd_ < 0) {
    errno = error;
    return failed();
  }
  return true;
}

int ReplacedFile::finish(int status, const Logger& log) {
  if (status == 0) {
    switch (commit()) {
      case Committed::committed:
        return 0;
      case Committed::failed:
        log.error({"writing ", name_, ": ", std::strerror(errno)});
        break;
      case Committed::unsynced:
        log.error(
            {name_, " is replaced, but syncing its directory failed: ", std::strerror(errno)});
        return 1;
    }
  }
  abandon();
  log.error({"left ", name_, " as it was"});
  return 1;
}

ReplacedFile::Committed ReplacedFile::commit() {
  if (!output_.flush() || fsync(fd_) != 0 || !take_attributes() || !close_new_file() ||
      !rename_into_place()) {
    const int error = errno;
    abandon();
    errno = error;
    return Committed::failed;
  }
  return sync_directory() ? Committed::committed : Committed::unsynced;
}

bool ReplacedFile::take_attributes() {
  struct stat old {};
  mode_t mode;
  if (stat(target_.c_str(), &old) == 0) {
    mode = old.st_mode & 07777;
    // The owner and group kept where this process may keep them, so that a server that reads
    // FILE as a user of its own still can; where neither may be kept, the new file is this
    // process's, as an editor's would be.
    if (old.st_uid != geteuid() || old.st_gid != getegid()) {
      const bool kept = fchown(fd_, old.st_uid, old.st_gid) == 0 ||
                        fchown(fd_, static_cast<uid_t>(-1), old.st_gid) == 0;
      static_cast<void>(kept);
    }
  } else if (errno == ENOENT) {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  } else {
    return false;
  }
  return fchmod(fd_, mode) == 0;
}

bool ReplacedFile::close_new_file() {
  const int closed = close(fd_);
  fd_ = -1;
  return closed == 0;
}

bool ReplacedFile::rename_into_place() {
  // From here on, a signal that ends the process waits: pending now, it ends the process before
  // the rename, by the handler; coming later, it is dropped when the process exits, with FILE
  // replaced and the exit status saying so.
  const sigset_t ending = ending_set();
  sigset_t was;
  sigprocmask(SIG_BLOCK, &ending, &was);
  sigset_t pending;
  if (sigpending(&pending) == 0) {
    for (const int signal : ending_signals) {
      if (sigismember(&pending, signal) == 1) sigprocmask(SIG_SETMASK, &was, nullptr);
    }
  }
  if (rename(new_path, target_.c_str()) != 0) {
    const int error = errno;
    sigprocmask(SIG_SETMASK, &was, nullptr);
    errno = error;
    return false;
  }
  new_file_there = 0;
  return true;
}

bool ReplacedFile::sync_directory() {
  const int directory = open_file(directory_.empty() ? "." : directory_.c_str(), O_RDONLY);
  const bool synced = directory >= 0 && fsync(directory) == 0;
  const int error = errno;
  if (directory >= 0) close(directory);
  errno = error;
  return synced;
}

void ReplacedFile::abandon() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (new_file_there != 0) {
    unlink(new_path);
    new_file_there = 0;
  }
}
