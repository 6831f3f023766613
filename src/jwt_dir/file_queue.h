#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lines/nkey.h"
#include "system/side_task.h"

// The new files of --jwt-dir, handed by the reading thread to a thread that writes them, in the
// order given, a batch at a time: the reading thread, which the signing threads wait on, makes no
// system call for them. A lock is taken once a batch, never a line; a batch's buffers are kept
// for the next.
class FileQueue {
 public:
  using KeyText = std::array<char, user_nkey_size>;
  using Write = std::function<void(const KeyText& key, std::string_view jwt, std::size_t number)>;

  FileQueue() = default;
  ~FileQueue() { finish(); }
  FileQueue(const FileQueue&) = delete;
  FileQueue& operator=(const FileQueue&) = delete;

  // Starts the thread, which calls `write` for each file in turn; false if none could be made.
  bool start(Write write);
  bool started() const { return started_; }
  // Hands on the file of `key`, which holds `jwt`, the node taken as `number`; false if there was
  // no memory for it.
  bool add(const KeyText& key, std::string_view jwt, std::size_t number);
  // Hands on what is left and waits until every file is written.
  void finish();

 private:
  struct Item {
    KeyText key;
    std::uint32_t number;
    std::uint32_t size;
  };
  struct Batch {
    std::string bytes;
    std::vector<Item> items;
  };
  // Files in a batch: enough that the lock is rare, few enough that the thread starts early.
  static constexpr std::size_t batch_files = 64;

  void hand_on();
  void work();

  Write write_;
  Batch filling_, handed_, writing_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool ready_ = false;    // handed_ holds a batch
  bool closing_ = false;  // no more will come
  bool started_ = false;
  SideTask task_;
};
