#include "lines/block_writer.h"

#include <fcntl.h>

#include <cerrno>

#include "lines/written_hash.h"
#include "system/io.h"

BlockWriter::~BlockWriter() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  thread_.wait();
}

bool BlockWriter::start() {
  return thread_.start_thread([this] { run(); });
}

void BlockWriter::give(std::span<char> blocks, std::size_t size) {
  const std::lock_guard lock(mutex_);
  // The caller holds one block of its own.
  for (std::size_t at = 0; size != 0 && blocks.size() - at >= size && empties_ < most - 1;
       at += size) {
    empty_[empties_++] = blocks.subspan(at, size);
  }
}

void BlockWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (queued_ == 0 && !stopping_) {
      sleeping_ = true;
      work_.wait(lock);
      sleeping_ = false;
    }
    if (queued_ == 0) return;
    const Handed next = queue_[first_];
    // After a write that failed, none is written: the blocks only go round.
    const bool go = error_ == 0;
    writing_ = true;
    lock.unlock();
    bool written = true;
    int error = 0;
    if (go) {
      const std::string_view bytes(next.block.data(), next.bytes);
      if (next.hash != nullptr) next.hash->add(bytes);
      written = write_all(next.fd, bytes);
      error = errno;
#ifdef SYNC_FILE_RANGE_WRITE
      // The disk starts on what is written while the run goes on, so that the sync at the end
      // waits only for the last of it; the sync still tells any failure. The whole file is
      // asked for (length 0): only its dirty pages, written here or by the caller, are started.
      unstarted_ += bytes.size();
      if (written && unstarted_ >= writeback_step) {
        sync_file_range(next.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        unstarted_ = 0;
      }
#endif
    }
    lock.lock();
    writing_ = false;
    first_ = (first_ + 1) % most;
    --queued_;
    empty_[empties_++] = next.block;
    if (!written && error_ == 0) error_ = error;
    written_.notify_one();
  }
}

std::span<char> BlockWriter::hand_over(int fd, std::span<char> block, std::size_t bytes,
                                       WrittenHash* hash) {
  std::unique_lock lock(mutex_);
  if (error_ == 0) {
    queue_[(first_ + queued_) % most] = {fd, block, bytes, hash};
    ++queued_;
    // A thread woken for each block would cost the caller a system call each.
    if (sleeping_ && (queued_ >= wake_at || empties_ == 0)) work_.notify_one();
    written_.wait(lock, [this] { return empties_ != 0 || error_ != 0; });
  }
  if (error_ != 0) {
    errno = error_;
    return {};
  }
  return empty_[--empties_];
}

bool BlockWriter::wait() {
  std::unique_lock lock(mutex_);
  if (sleeping_ && queued_ != 0) work_.notify_one();
  written_.wait(lock, [this] { return written(); });
  if (error_ == 0) return true;
  errno = error_;
  return false;
}
