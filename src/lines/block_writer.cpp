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
    if (!pending_) return;
    lock.unlock();
    if (hash_ != nullptr) hash_->add(bytes_);
    const bool written = write_all(fd_, bytes_);
    const int error = errno;
#ifdef SYNC_FILE_RANGE_WRITE
    // The disk starts on what is written while the run goes on, so that the sync at the end
    // waits only for the last of it; the sync still tells any failure. The whole file is
    // asked for (length 0): only its dirty pages, written here or by the caller, are started.
    unstarted_ += bytes_.size();
    if (written && unstarted_ >= writeback_step) {
      sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
      unstarted_ = 0;
    }
#endif
    lock.lock();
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
