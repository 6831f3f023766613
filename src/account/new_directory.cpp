#include "account/new_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "system/io.h"

NewDirectory::NewDirectory(const char* path, const Logger& log) : log_(log), path_(path) {
  // "fleet/" names fleet: the slashes at the end say only that it is a directory.
  while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
  shown_ = printable(path_);
  const std::size_t slash = path_.rfind('/');
  parent_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
  name_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

NewDirectory::~NewDirectory() {
  if (fd_ >= 0) close(fd_);
  if (!committed_ && !temporary_.empty()) {
    const std::string shown = printable(parent_ + "/" + temporary_);
    // Nothing is left that a later run or a user would take for an account of its own.
    for (const std::string& file : files_) {
      if (unlinkat(parent_fd_, (temporary_ + "/" + file).c_str(), 0) != 0) {
        log_.log(Logger::Level::warning,
                 {"removing ", printable(file), " from ", shown, ": ", std::strerror(errno)});
      }
    }
    if (unlinkat(parent_fd_, temporary_.c_str(), AT_REMOVEDIR) != 0) {
      log_.log(Logger::Level::warning, {"removing ", shown, ": ", std::strerror(errno)});
    }
  }
  if (parent_fd_ >= 0) close(parent_fd_);
}

bool NewDirectory::open() {
  auto fail = [this](std::string_view step, int error) {
    log_.error({"making ", shown_, step, std::strerror(error)});
    return false;
  };
  struct stat status {};
  if (lstat(path_.c_str(), &status) == 0) {
    log_.error(
        {shown_, " exists: --make-account makes a directory of its own, and changed nothing"});
    return false;
  }
  if (errno != ENOENT) return fail(": ", errno);
  parent_fd_ = open_file(parent_.c_str(), O_RDONLY | O_DIRECTORY);
  if (parent_fd_ < 0) return fail(": ", errno);
  std::string pattern = parent_ + "/." + name_ + ".XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return fail(": making its temporary directory: ", errno);
  temporary_ = pattern.substr(parent_.size() + 1);
  fd_ = openat(parent_fd_, temporary_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Its owner's alone, whatever the umask: it holds seeds.
  if (fd_ < 0 || fchmod(fd_, 0700) != 0) return fail(": its temporary directory: ", errno);
  return true;
}

bool NewDirectory::write(const char* name, std::string_view bytes, mode_t mode) {
  const int fd = openat(fd_, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) files_.emplace_back(name);
  const bool written = fd >= 0 && fchmod(fd, mode) == 0 && write_all(fd, bytes) && fsync(fd) == 0;
  const int error = errno;
  if (fd >= 0 && close(fd) != 0 && written) {
    log_.error({"making ", shown_, ": writing ", name, ": ", std::strerror(errno)});
    return false;
  }
  if (!written) log_.error({"making ", shown_, ": writing ", name, ": ", std::strerror(error)});
  return written;
}

bool NewDirectory::commit() {
  if (fsync(fd_) != 0) {
    log_.error({"making ", shown_, ": syncing its temporary directory: ", std::strerror(errno)});
    return false;
  }
#ifdef RENAME_NOREPLACE
  // Never over a directory that appeared meanwhile, even an empty one, which rename(2) replaces.
  const int renamed =
      renameat2(parent_fd_, temporary_.c_str(), parent_fd_, name_.c_str(), RENAME_NOREPLACE);
#else
  // Without it, an empty directory that appeared since open() would be replaced.
  const int renamed = renameat(parent_fd_, temporary_.c_str(), parent_fd_, name_.c_str());
#endif
  if (renamed != 0) {
    if (errno == EEXIST || errno == ENOTEMPTY) {
      log_.error({shown_, " appeared while it was made: left it as it is, and made nothing"});
    } else {
      log_.error(
          {"making ", shown_, ": renaming its temporary directory to it: ", std::strerror(errno)});
    }
    return false;
  }
  committed_ = true;
  if (fsync(parent_fd_) != 0) {
    log_.error({shown_, " is made, but syncing its parent directory failed: ", std::strerror(errno),
                ": it may not survive a crash"});
    return false;
  }
  return true;
}
