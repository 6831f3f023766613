#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string_view>

// The system calls of --jwt-dir's files, as a seam: the system's own in system_directory_calls,
// and in tests ones that fail, each in turn. Each has the system call's arguments and results,
// errno included.
struct DirectoryCalls {
  int (*mkdir)(const char* path, mode_t mode);
  int (*rmdir)(const char* path);
  int (*dup)(int fd);
  DIR* (*fdopendir)(int fd);
  dirent* (*readdir)(DIR* directory);
  int (*fstatat)(int directory, const char* name, struct stat* status, int flags);
  int (*openat)(int directory, const char* name, int flags, mode_t mode);  // EINTR retried
  bool (*write_all)(int fd, std::string_view text);
  int (*close)(int fd);
  int (*syncfs)(int fd);  // on Linux; elsewhere each file is synced before it is closed
  int (*fsync)(int fd);
  int (*renameat)(int from_directory, const char* from, int to_directory, const char* to);
  int (*unlinkat)(int directory, const char* name, int flags);
};

extern const DirectoryCalls system_directory_calls;
