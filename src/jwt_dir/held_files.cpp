#include "jwt_dir/held_files.h"

#include <fcntl.h>

#include <algorithm>
#include <thread>

#include "system/disk.h"

bool HeldFiles::start() {
#ifdef O_PATH
  if (started_ != 0) return true;
  const std::size_t cpus = std::thread::hardware_concurrency();
  const std::size_t wanted = cpus == 0 ? most_threads : std::min(cpus, most_threads);
  while (started_ < wanted && threads_[started_].start_thread([this] { close_released(); })) {
    ++started_;
  }
#endif
  return started_ != 0;
}

int HeldFiles::hold(int directory, const char* name) {
#ifdef O_PATH
  if (started_ == 0) return -1;
  {
    // Only the caller adds: once there is room, it stays until this file is held.
    std::unique_lock<std::mutex> held(lock_);
    closed_.wait(held, [this] { return held_ < most_held; });
  }
  // O_PATH opens nothing: no device, FIFO or link's target is reached, and no read is allowed.
  const int fd = disk().openat(directory, name, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  const std::lock_guard<std::mutex> held(lock_);
  ++held_;
  return fd;
#else
  (void)directory;
  (void)name;
  return -1;
#endif
}

void HeldFiles::release(int fd) {
  if (fd < 0) return;
  {
    const std::lock_guard<std::mutex> held(lock_);
    waiting_[(first_ + count_) % most_held] = fd;
    ++count_;
  }
  released_.notify_one();
}

void HeldFiles::finish() {
  if (started_ == 0) return;
  {
    const std::lock_guard<std::mutex> held(lock_);
    ending_ = true;
  }
  released_.notify_all();
  for (std::size_t at = 0; at < started_; ++at) threads_[at].wait();
  started_ = 0;
  ending_ = false;
}

// On each thread: the descriptors released, closed as they come, until the end and none waits.
// The close of a descriptor that opened nothing has nothing to fail on that matters here: the
// file was already renamed over or removed.
void HeldFiles::close_released() {
  std::unique_lock<std::mutex> held(lock_);
  for (;;) {
    released_.wait(held, [this] { return count_ != 0 || ending_; });
    if (count_ == 0) return;
    const int fd = waiting_[first_];
    first_ = (first_ + 1) % most_held;
    --count_;
    held.unlock();
    disk().close(fd);
    held.lock();
    --held_;
    closed_.notify_one();
  }
}
