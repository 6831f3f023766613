#include "system/disk.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif

#include <cerrno>

namespace {

int open_close_on_exec(const char* path, int flags) {
  int fd;
  do fd = ::open(path, flags | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

int openat_retried(int directory, const char* name, int flags, mode_t mode) {
  int fd;
  do fd = ::openat(directory, name, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// A file of the disk takes a write whole or in parts, never EAGAIN: no poll(2) is needed.
bool write_all_of(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written >= 0) {
      text.remove_prefix(static_cast<std::size_t>(written));
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

int rename_no_replace(int from_directory, const char* from, int to_directory, const char* to) {
#ifdef RENAME_NOREPLACE
  return ::renameat2(from_directory, from, to_directory, to, RENAME_NOREPLACE);
#else
  // Without it (a system other than Linux), an empty directory or a file that appeared at `to`
  // meanwhile is replaced.
  return ::renameat(from_directory, from, to_directory, to);
#endif
}

#ifndef __linux__
// Elsewhere the attribute calls take other arguments, or there are none: file_attributes.cpp
// keeps what that system has by other means.
ssize_t no_llistxattr(const char*, char*, std::size_t) {
  errno = ENOTSUP;
  return -1;
}
ssize_t no_lgetxattr(const char*, const char*, void*, std::size_t) {
  errno = ENOTSUP;
  return -1;
}
int no_fsetxattr(int, const char*, const void*, std::size_t, int) {
  errno = ENOTSUP;
  return -1;
}
int no_fremovexattr(int, const char*) {
  errno = ENOTSUP;
  return -1;
}
#endif

const DiskCalls* in_use = &system_disk_calls;

}  // namespace

const DiskCalls system_disk_calls = {
    .lstat = ::lstat,
    .stat = ::stat,
    .fstat = ::fstat,
    .fstatat = ::fstatat,
    .readlink = ::readlink,
    .getcwd = ::getcwd,
    .open = open_close_on_exec,
    .openat = openat_retried,
    .dup = ::dup,
    .close = ::close,
    .read = ::read,
    .pread = ::pread,
    .lseek = ::lseek,
    .write_all = write_all_of,
    .mkdirat = ::mkdirat,
    .fdopendir = ::fdopendir,
    .readdir = ::readdir,
    .flock = ::flock,
    .nanosleep = ::nanosleep,
    .fchown = ::fchown,
    .fchmod = ::fchmod,
#ifdef __linux__
    .llistxattr = ::llistxattr,
    .lgetxattr = ::lgetxattr,
    .fsetxattr = ::fsetxattr,
    .fremovexattr = ::fremovexattr,
#else
    .llistxattr = no_llistxattr,
    .lgetxattr = no_lgetxattr,
    .fsetxattr = no_fsetxattr,
    .fremovexattr = no_fremovexattr,
#endif
    .fsync = ::fsync,
#ifdef __linux__
    .syncfs = ::syncfs,
#else
    .syncfs = ::fsync,
#endif
    .renameat = ::renameat,
    .rename_new = rename_no_replace,
    .unlinkat = ::unlinkat,
};

const DiskCalls& disk() { return *in_use; }

DiskSeam::DiskSeam(const DiskCalls& calls) : was_(in_use) { in_use = &calls; }

DiskSeam::~DiskSeam() { in_use = was_; }
