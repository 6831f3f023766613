#include "account/new_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "replace/new_file.h"
#include "system/disk.h"
#include "system/ending_signals.h"
#include "system/new_files.h"

NewDirectory::NewDirectory(const char* path, const Logger& log) : log_(log), path_(path) {
  // "fleet/" names fleet: the slashes at the end say only that it is a directory.
  while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
  shown_ = printable(path_);
  const std::size_t slash = path_.rfind('/');
  parent_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
  name_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

NewDirectory::~NewDirectory() {
  if (!renamed_ && !temporary_.empty()) {
    // Nothing is left that a later run or a user would take for an account of its own.
    remove_files();
    new_files::gone(place_);
    if (disk().unlinkat(parent_fd_, temporary_.c_str(), AT_REMOVEDIR) != 0) {
      log_.log(Logger::Level::warning,
               {"removing ", printable(parent_ + "/" + temporary_), ": ", std::strerror(errno)});
    }
  }
  if (fd_ >= 0) disk().close(fd_);
  if (parent_fd_ >= 0) disk().close(parent_fd_);
}

void NewDirectory::remove_files() {
  // Named where they were made, whatever name the directory has now.
  const std::string shown = printable(parent_ + "/" + temporary_);
  for (const File& file : files_) {
    new_files::gone(file.place);
    if (disk().unlinkat(fd_, file.name.c_str(), 0) != 0) {
      log_.log(Logger::Level::warning,
               {"removing ", printable(file.name), " from ", shown, ": ", std::strerror(errno)});
    }
  }
  files_.clear();
}

bool NewDirectory::open() {
  auto fail = [this](std::string_view step, int error) {
    log_.error({"making ", shown_, step, std::strerror(error)});
    return false;
  };
  struct stat status {};
  if (disk().lstat(path_.c_str(), &status) == 0) {
    log_.error(
        {shown_, " exists: --make-account makes a directory of its own, and changed nothing"});
    return false;
  }
  if (errno != ENOENT) return fail(": ", errno);
  parent_fd_ = disk().open(parent_.c_str(), O_RDONLY | O_DIRECTORY);
  if (parent_fd_ < 0 || disk().fstat(parent_fd_, &status) != 0) return fail(": ", errno);
  // Where others may write and cannot only remove their own, one of them may put a directory of
  // theirs in the temporary one's place between its making and its rename.
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0) {
    log_.error({printable(parent_),
                " may be written by others: make the account in a directory of your own"});
    return false;
  }
  NewName name;
  for (int tries = 0; tries < 100 && temporary_.empty(); ++tries) {
    random_new_name(name);
    // Held before it is made: a signal between the two would leave it.
    const ending_signals::Held held;
    place_ = new_files::add(parent_fd_, name.data(), true);
    if (place_ < 0) return fail(": making its temporary directory: ", ENAMETOOLONG);
    if (disk().mkdirat(parent_fd_, name.data(), 0700) == 0) {
      temporary_ = name.data();
      break;
    }
    const int error = errno;
    new_files::gone(place_);
    place_ = -1;
    if (error != EEXIST) return fail(": making its temporary directory: ", error);
  }
  if (temporary_.empty()) return fail(": making its temporary directory: ", EEXIST);
  fd_ = disk().openat(parent_fd_, temporary_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  // Its owner's alone, whatever the umask: it holds seeds.
  if (fd_ < 0 || disk().fchmod(fd_, 0700) != 0) return fail(": its temporary directory: ", errno);
  return true;
}

bool NewDirectory::write(const char* name, std::string_view bytes, mode_t mode) {
  int fd = -1;
  {
    // What it holds is held after it, so that a signal removes it first.
    const ending_signals::Held held;
    const int place = new_files::add(fd_, name);
    fd = place < 0 ? -1 : disk().openat(fd_, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      files_.push_back({name, place});
    } else if (place >= 0) {
      new_files::gone(place);
    } else {
      errno = ENAMETOOLONG;
    }
  }
  const bool written = fd >= 0 && disk().fchmod(fd, mode) == 0 && disk().write_all(fd, bytes) &&
                       disk().fsync(fd) == 0;
  const int error = errno;
  if (fd >= 0 && disk().close(fd) != 0 && written) {
    log_.error({"making ", shown_, ": writing ", name, ": ", std::strerror(errno)});
    return false;
  }
  if (!written) log_.error({"making ", shown_, ": writing ", name, ": ", std::strerror(error)});
  return written;
}

bool NewDirectory::commit() {
  if (disk().fsync(fd_) != 0) {
    log_.error({"making ", shown_, ": syncing its temporary directory: ", std::strerror(errno)});
    return false;
  }
  // Never over a directory that appeared meanwhile, even an empty one, which rename(2) replaces.
  const int renamed = disk().rename_new(parent_fd_, temporary_.c_str(), parent_fd_, name_.c_str());
  if (renamed != 0) {
    if (errno == EEXIST || errno == ENOTEMPTY) {
      log_.error({shown_, " appeared while it was made: left it as it is, and made nothing"});
    } else {
      log_.error(
          {"making ", shown_, ": renaming its temporary directory to it: ", std::strerror(errno)});
    }
    return false;
  }
  // The names held are the temporary directory's, which is gone.
  renamed_ = true;
  for (File& file : files_) {
    new_files::gone(file.place);
    file.place = -1;
  }
  new_files::gone(place_);
  place_ = -1;
  // The rename moves whatever stood at the temporary name: PATH must be the directory made.
  struct stat made {
  }, there{};
  if (disk().fstat(fd_, &made) != 0 || disk().lstat(path_.c_str(), &there) != 0) {
    log_.error({"making ", shown_, ": finding it after the rename: ", std::strerror(errno)});
    remove_files();
    if (disk().unlinkat(parent_fd_, name_.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      log_.log(Logger::Level::warning, {"removing ", shown_, ": ", std::strerror(errno)});
    }
    return false;
  }
  if (made.st_dev != there.st_dev || made.st_ino != there.st_ino) {
    log_.error({shown_,
                " is not the directory this run made: another took its temporary directory's "
                "place; left it as it is, and removed what the run made"});
    remove_files();
    return false;
  }
  if (disk().fsync(parent_fd_) != 0) {
    log_.error({shown_, " is made, but syncing its parent directory failed: ", std::strerror(errno),
                ": it may not survive a crash"});
    return false;
  }
  return true;
}
