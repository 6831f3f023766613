/*
 * Binds the FileCalls table to the system's functions. Most entries point straight at them; open
 * goes through open_file, and off Linux the extended-attribute entries go to stubs that fail.
 */
#include "system/file_calls.h"

#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <cstdio>

#include "system/io.h"

namespace {

// open(2) is variadic, so its type differs from the table's two-argument pointer; this function
// has the type needed.
int open_close_on_exec(const char* path, int flags) { return open_file(path, flags); }

#ifndef __linux__
// Elsewhere the attribute calls take other arguments, or there are none: file_attributes.cpp
// keeps what that system has by other means.
ssize_t no_llistxattr(const char*, char*, std::size_t) {
  // Fails the way a file system without extended attributes does, so a caller meets an ordinary -1
  // with errno and needs no null check on the pointer.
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

}  // namespace

// Designated initializers must follow the order in which FileCalls declares its members. One left
// out still compiles, but is a null pointer that fails only when called.
const FileCalls system_file_calls = {
    .lstat = ::lstat,
    .readlink = ::readlink,
    .stat = ::stat,
    .open = open_close_on_exec,
    .mkostemps = ::mkostemps,
    .flock = ::flock,
    .nanosleep = ::nanosleep,
    .getcwd = ::getcwd,
    .dup = ::dup,
    .fdopendir = ::fdopendir,
    .readdir = ::readdir,
    .fstatat = ::fstatat,
    .unlinkat = ::unlinkat,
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
    .fstat = ::fstat,
    .pread = ::pread,
    .fsync = ::fsync,
    .rename = ::rename,
    .close = ::close,
    .unlink = ::unlink,
};
