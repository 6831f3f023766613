#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "system/side_task.h"

// The files that --jwt-dir's renames replace and its unlinks remove, each held open by a
// descriptor that names it and opens nothing (O_PATH) across the call, and then closed on a few
// threads of their own. A file's blocks are freed by its inode's last reference: in the rename or
// the unlink itself, under the directory's lock, one file at a time, unless a descriptor holds
// it; then by that descriptor's close, off the lock and on several threads at once. Holding is
// only a speed-up: a file that cannot be held is renamed over or removed as it would be without.
class HeldFiles {
 public:
  // Descriptors held at most, closes waiting included: far from a limit of 1024.
  static constexpr std::size_t most_held = 256;
  static constexpr std::size_t most_threads = 8;

  HeldFiles() = default;
  ~HeldFiles() { finish(); }
  HeldFiles(const HeldFiles&) = delete;
  HeldFiles& operator=(const HeldFiles&) = delete;

  // Starts the threads that close, as many as there are CPUs, up to most_threads; false if none
  // could be made, or the system has no O_PATH: nothing is then held.
  bool start();
  // Holds the file `name` in `directory`, once fewer than most_held are: its descriptor, or -1 if
  // it is not held (no thread, or the openat(2) failed, as it does where no file is there).
  int hold(int directory, const char* name);
  // Hands `fd` of hold() to a thread that closes it; nothing for -1.
  void release(int fd);
  // Waits until every file released is closed, and ends the threads.
  void finish();

 private:
  void close_released();

  std::array<SideTask, most_threads> threads_;
  std::size_t started_ = 0;
  std::mutex lock_;
  std::condition_variable released_, closed_;
  std::array<int, most_held> waiting_{};  // released, not yet taken: a ring from first_
  std::size_t first_ = 0, count_ = 0;
  std::size_t held_ = 0;  // open: waiting, being closed, or not yet released
  bool ending_ = false;
};
