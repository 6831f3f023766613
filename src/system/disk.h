#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <string_view>

// Every system call that the program makes on files and directories, as one seam: the
// system's own in system_disk_calls, and in tests ones that fail, each in turn (see DiskSeam).
// Each has the system call's arguments and results, errno included. The input's reads go through
// it too, since an operand is a file; the output's writes and the commands' pipes stay outside.
struct DiskCalls {
  // Finding a file and what it is.
  int (*lstat)(const char* path, struct stat* status);
  int (*stat)(const char* path, struct stat* status);
  int (*fstat)(int fd, struct stat* status);
  int (*fstatat)(int directory, const char* name, struct stat* status, int flags);
  ssize_t (*readlink)(const char* path, char* into, std::size_t size);
  char* (*getcwd)(char* into, std::size_t size);
  // Opening and closing; open and openat make close-on-exec descriptors, EINTR retried.
  int (*open)(const char* path, int flags);
  int (*openat)(int directory, const char* name, int flags, mode_t mode);
  int (*dup)(int fd);
  int (*close)(int fd);
  // Reading, and writing a whole text (EINTR retried, partial writes completed).
  ssize_t (*read)(int fd, void* into, std::size_t size);
  ssize_t (*pread)(int fd, void* into, std::size_t size, off_t at);
  off_t (*lseek)(int fd, off_t offset, int whence);
  bool (*write_all)(int fd, std::string_view text);
  // Directories: made, listed, locked for one run at a time, and removed.
  int (*mkdirat)(int directory, const char* name, mode_t mode);
  DIR* (*fdopendir)(int fd);
  dirent* (*readdir)(DIR* directory);
  int (*flock)(int fd, int how);
  int (*nanosleep)(const timespec* time, timespec* left);
  // A file's owner, mode, ACL and extended attributes.
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*fchmod)(int fd, mode_t mode);
  ssize_t (*llistxattr)(const char* path, char* names, std::size_t size);
  ssize_t (*lgetxattr)(const char* path, const char* name, void* value, std::size_t size);
  int (*fsetxattr)(int fd, const char* name, const void* value, std::size_t size, int flags);
  int (*fremovexattr)(int fd, const char* name);
  // To disk, and into place: syncfs on Linux, elsewhere an fsync of the file given;
  // rename_new never replaces what stands at `to` (EEXIST), where the system can tell.
  int (*fsync)(int fd);
  int (*syncfs)(int fd);
  int (*renameat)(int from_directory, const char* from, int to_directory, const char* to);
  int (*rename_new)(int from_directory, const char* from, int to_directory, const char* to);
  int (*unlinkat)(int directory, const char* name, int flags);
};

extern const DiskCalls system_disk_calls;

// The calls that the program makes: the system's, unless a test put others in their place.
const DiskCalls& disk();

// For a test: `calls` in place of the system's while this lives; set before any thread of the
// run starts, as the run's threads read it without a lock.
class DiskSeam {
 public:
  explicit DiskSeam(const DiskCalls& calls);
  ~DiskSeam();
  DiskSeam(const DiskSeam&) = delete;
  DiskSeam& operator=(const DiskSeam&) = delete;

 private:
  const DiskCalls* was_;
};
