/*
 * Writes blocks on a second thread, one at a time. hand_over() waits until the block before is
 * done, then sets `pending_`, which run() clears after writing.
 */
#include "block_writer.h"

#include <cerrno>

#include "io.h"
#include "written_hash.h"

BlockWriter::~BlockWriter() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.wait();
}

bool BlockWriter::start() {
  return thread_.start_thread([this] { run(); });
}

void BlockWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return pending_ || stopping_; });
    // A block still pending is written even when stopping.
    if (!pending_) return;
    // The fields stay put while unlocked, as hand_over() waits for `pending_` to clear.
    lock.unlock();
    if (hash_ != nullptr) hash_->add(bytes_);
    const bool written = write_all(fd_, bytes_);
    const int error = errno;
    lock.lock();
    // The first error stays, so each later wait() fails with it.
    if (!written && error_ == 0) error_ = error;
    pending_ = false;
    changed_.notify_all();
  }
}

bool BlockWriter::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !pending_; });
  if (error_ == 0) return true;
  errno = error_;
  return false;
}

bool BlockWriter::hand_over(int fd, std::string_view bytes, WrittenHash* hash) {
  if (!wait()) return false;
  {
    const std::lock_guard lock(mutex_);
    fd_ = fd;
    bytes_ = bytes;
    hash_ = hash;
    pending_ = true;
  }
  changed_.notify_all();
  return true;
}
