#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "system/file_calls.h"

class Logger;

// The name of a new file of -o: the prefix, the six letters and digits that mkostemps fills in,
// and the suffix: a name that no operator would give a file, so that the sweep takes no other.
constexpr std::string_view new_file_prefix = ".node-users-", new_file_suffix = ".new";

// FILE's directory, held open and locked with flock(2) from lock() to the end, so that one
// node-users run at a time writes there: the last to start stands.
class DirectoryLock {
 public:
  explicit DirectoryLock(const FileCalls& calls) : calls_(calls) {}
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  // Opens `directory` (with its '/', or empty for ".") and locks it, waiting at most `wait_ms`
  // milliseconds, and saying so, while another run, or any process, holds it: a user who may
  // only read the directory can lock it too. False, having told `log` why, with `shown` naming
  // FILE, if either fails or the wait ends.
  // Where `held`, a lock of this run's, holds the same directory, it serves: flock(2) on a second
  // descriptor would wait for the first.
  bool lock(const std::string& directory, std::string_view shown, std::int64_t wait_ms,
            const Logger& log, const DirectoryLock* held = nullptr);
  // Whether another lock of this run's holds the directory: then that one swept it.
  bool shared() const { return shared_; }
  // Removes this user's new files that runs ended by SIGKILL or a crash left in the directory,
  // telling `log` of each; with `dry_run`, only names them. A file named as runs before the
  // suffix named theirs (".node-users-backup" is such a name) is named, never removed.
  void sweep(bool dry_run, const Logger& log);
  // The directory, open for its fsync after the rename.
  int fd() const { return fd_; }
  const FileCalls& calls() const { return calls_; }

 private:
  void remove_if_left(const char* name, bool dry_run, const Logger& log);
  bool wait_for_lock(std::string_view shown, std::int64_t wait_ms, const Logger& log);
  // The directory as messages name it: its whole path where it can be found.
  std::string shown_directory() const;

  const FileCalls& calls_;
  std::string directory_;
  int fd_ = -1;
  bool shared_ = false;
};
