#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>

// The system calls that -o makes on FILE, its directory and the new file, as a seam: the
// system's own in system_file_calls, and in tests ones that fail, each in turn. Each has the
// system call's arguments and results, errno included.
struct FileCalls {
  // Finding FILE through its links, and making the new file.
  int (*lstat)(const char* path, struct stat* status);
  ssize_t (*readlink)(const char* path, char* into, std::size_t size);
  int (*stat)(const char* path, struct stat* status);
  int (*open)(const char* path, int flags);  // close-on-exec, EINTR retried
  int (*mkostemps)(char* pattern, int suffix_size, int flags);
  // Locking the directory, waiting for its lock, and sweeping it; getcwd for the directory's
  // path in messages.
  int (*flock)(int fd, int how);
  int (*nanosleep)(const timespec* time, timespec* left);
  char* (*getcwd)(char* into, std::size_t size);
  int (*dup)(int fd);
  DIR* (*fdopendir)(int fd);
  dirent* (*readdir)(DIR* directory);
  int (*fstatat)(int directory, const char* name, struct stat* status, int flags);
  int (*unlinkat)(int directory, const char* name, int flags);
  // Giving the new file FILE's attributes, with the stat above.
  int (*fchown)(int fd, uid_t owner, gid_t group);
  int (*fchmod)(int fd, mode_t mode);
  ssize_t (*llistxattr)(const char* path, char* names, std::size_t size);
  ssize_t (*lgetxattr)(const char* path, const char* name, void* value, std::size_t size);
  int (*fsetxattr)(int fd, const char* name, const void* value, std::size_t size, int flags);
  int (*fremovexattr)(int fd, const char* name);
  // The commit, and the removal of the new file; fstat, lstat and pread also find the new file
  // as it was written once the --validate command has had it.
  int (*fstat)(int fd, struct stat* status);
  ssize_t (*pread)(int fd, void* into, std::size_t size, off_t at);
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*close)(int fd);
  int (*unlink)(const char* path);
};

extern const FileCalls system_file_calls;
