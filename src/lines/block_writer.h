#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <span>
#include <string_view>

#include "system/side_task.h"

class WrittenHash;

// A thread that writes an output's full blocks, in order, while the run gathers the next: where
// the reading thread is the one the run waits on, as with the threads that sign, its write(2)
// copies (a fifth of its time over a large file) go to this one. The blocks go round: the caller
// hands over a full one and gets an empty one back, one that the thread has written, so that a
// write that takes longer than the gathering of a block, or a thread slow to wake, holds the
// caller up only once every block is full.
class BlockWriter {
 public:
  BlockWriter() = default;
  // Waits for the blocks handed over, and stops the thread.
  ~BlockWriter();
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  // Starts the thread; false if none could be made: the caller then writes its blocks itself.
  bool start();
  // Blocks of `size` bytes each that `blocks` holds, to be handed back as empty ones.
  void give(std::span<char> blocks, std::size_t size);
  // Hands over the first `bytes` of `block` (one of the caller's, or one it was handed back), to
  // be added to `hash` (where given) and written to `fd`, after the blocks handed over before;
  // the caller leaves it be from here. Returns an empty block to gather into, waiting for one
  // where none is written yet; or, with errno set, none if a write handed over before failed:
  // none is written after.
  std::span<char> hand_over(int fd, std::span<char> block, std::size_t bytes, WrittenHash* hash);
  // Waits for every block handed over; false, with errno set, if a write failed.
  bool wait();

 private:
  void run();
  // With the lock held: the blocks handed over and not yet taken by the thread, or the failure.
  bool written() const { return queued_ == 0 && !writing_; }

  struct Handed {
    int fd;
    std::span<char> block;
    std::size_t bytes;
    WrittenHash* hash;
  };
  // The blocks at most in the round: the caller's, and seven more.
  static constexpr std::size_t most = 8;
  // A sleeping thread is woken once this many blocks wait, or when the caller must wait itself:
  // each wake is a system call of the caller's, as long as a block's write.
  static constexpr std::size_t wake_at = 2;

  std::mutex mutex_;
  std::condition_variable work_;     // the thread waits on it for blocks
  std::condition_variable written_;  // the caller waits on it for an empty block, or the end
  std::array<Handed, most> queue_{};
  std::size_t first_ = 0, queued_ = 0;
  std::array<std::span<char>, most> empty_{};
  std::size_t empties_ = 0;
  bool writing_ = false;   // the thread writes the first block queued
  bool sleeping_ = false;  // the thread waits for blocks
  bool stopping_ = false;
  int error_ = 0;  // of the first write that failed
  // The disk is asked to start on the file each time this many more bytes are written.
  static constexpr std::size_t writeback_step = std::size_t{8} << 20;
  std::size_t unstarted_ = 0;  // bytes written since it was last asked
  SideTask thread_;
};
