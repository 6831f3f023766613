#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

class Logger;

// A directory that a run writes new files into (FILE's, --jwt-dir's, the account's), held open
// and locked with flock(2) from lock() to the end, so that one node-users run at a time writes
// there: the last to start stands.
class DirectoryLock {
 public:
  DirectoryLock() = default;
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  // Opens `directory` (with its '/', or empty for ".") and locks it, waiting at most `wait_ms`
  // milliseconds, and saying so, while another run, or any process, holds it: a user who may
  // only read the directory can lock it too. False, having told `log` why, with `shown` naming
  // FILE, if either fails or the wait ends.
  // Where another lock of this run's holds the same directory, whatever path named it, that one
  // serves: this run never waits for itself.
  bool lock(const std::string& directory, std::string_view shown, std::int64_t wait_ms,
            const Logger& log);
  // Whether another lock of this run's held the directory first: then that one swept it.
  bool shared() const { return shared_; }
  // Removes this user's new files that runs ended by SIGKILL or a crash left in the directory,
  // telling `log` of each; with `dry_run`, only names them (see sweep_left in new_file.h).
  void sweep(bool dry_run, const Logger& log);
  // The directory, open for its fsync after the rename.
  int fd() const { return fd_; }

 private:
  bool wait_for_lock(std::string_view shown, std::int64_t wait_ms, const Logger& log);
  // The directory as messages name it: its whole path where it can be found.
  std::string shown_directory() const;

  std::string directory_;
  int fd_ = -1;
  struct stat status_ {};  // of the directory, once open
  bool held_ = false;      // among the run's locked directories
  bool shared_ = false;
};
