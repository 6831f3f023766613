#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string_view>

#include "system/side_task.h"

class WrittenHash;

// A thread that writes an output's full blocks, one at a time and in order, while the run
// gathers the next: where the reading thread is the one the run waits on, as with the threads
// that sign, its write(2) copies (a fifth of its time over a large file) go to this one.
class BlockWriter {
 public:
  BlockWriter() = default;
  // Waits for the block handed over, and stops the thread.
  ~BlockWriter();
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  // Starts the thread; false if none could be made: the caller then writes its blocks itself.
  bool start();
  // Waits for the block handed over before, then hands `bytes` over, to be added to `hash`
  // (where given) and written to `fd`; the caller leaves them be until the next hand_over() or
  // wait(). False, with errno set, if a write handed over before failed: none is written after.
  bool hand_over(int fd, std::string_view bytes, WrittenHash* hash);
  // Waits for the block handed over; false, with errno set, if a write failed.
  bool wait();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  int fd_ = -1;
  std::string_view bytes_;
  WrittenHash* hash_ = nullptr;
  bool pending_ = false;  // bytes_ are handed over, not written yet
  bool stopping_ = false;
  int error_ = 0;  // of the first write that failed
  // The disk is asked to start on the file each time this many more bytes are written.
  static constexpr std::size_t writeback_step = std::size_t{8} << 20;
  std::size_t unstarted_ = 0;  // bytes written since it was last asked
  SideTask thread_;
};
