/*
 * Passes files from the adding thread to one writing thread through three batches that trade
 * places by swap: one fills, one waits under the lock, one is written outside it. Without a
 * started thread, a second full batch would wait forever for the first to be taken. finish() hands
 * on the rest and waits for the thread.
 */
#include "jwt_dir/file_queue.h"

#include <new>
#include <utility>

bool FileQueue::start(Write write) {
  write_ = std::move(write);
  started_ = task_.start_thread([this] { work(); });
  return started_;
}

bool FileQueue::add(const KeyText& key, std::string_view jwt, std::size_t number) {
  try {
    filling_.items.push_back({.key = key,
                              .number = static_cast<std::uint32_t>(number),
                              .size = static_cast<std::uint32_t>(jwt.size())});
    filling_.bytes.append(jwt);
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (filling_.items.size() >= batch_files) hand_on();
  return true;
}

// Waits for the thread to take the batch before, then hands this one on.
void FileQueue::hand_on() {
  std::unique_lock<std::mutex> held(lock_);
  changed_.wait(held, [this] { return !ready_; });
  std::swap(filling_, handed_);
  ready_ = true;
  held.unlock();
  changed_.notify_all();
  filling_.items.clear();
  filling_.bytes.clear();
}

void FileQueue::finish() {
  if (!started_) return;
  if (!filling_.items.empty()) hand_on();
  {
    const std::lock_guard<std::mutex> held(lock_);
    closing_ = true;
  }
  changed_.notify_all();
  task_.wait();
  started_ = false;
}

void FileQueue::work() {
  for (;;) {
    {
      std::unique_lock<std::mutex> held(lock_);
      changed_.wait(held, [this] { return ready_ || closing_; });
      // A batch still ready when closing_ is set is written first; the thread ends on a later
      // pass.
      if (!ready_) return;
      std::swap(handed_, writing_);
      ready_ = false;
    }
    changed_.notify_all();
    // The JWTs lie end to end, so sizes 300 and 310 put the second at 300 and a third at 610.
    std::size_t at = 0;
    for (const Item& item : writing_.items) {
      write_(item.key, std::string_view(writing_.bytes).substr(at, item.size), item.number);
      at += item.size;
    }
    writing_.items.clear();
    writing_.bytes.clear();
  }
}
