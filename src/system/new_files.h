#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>

// The files and directories that a run makes before they take their places: FILE's new file, the
// account's and its include's, --jwt-dir's, --make-account's directory and what it holds. One
// registry of them, so that whatever ends the run removes what did not take its place: the run
// itself as it fails, its exit, and an ending signal (ending_signals.h), whose handler calls
// remove_all() and may use nothing but what async-signal-safe calls reach. So the registry is
// fixed arrays, changed with the ending signals blocked, and the names of --jwt-dir's many files
// lie in blocks that never move once written.
//
// Every such name is one that the sweep of a later run knows (see left_by_a_run in
// replace/new_file.h): the files that a crash or SIGKILL leaves, the next run in that directory
// removes. --make-account's temporary directory, seeds and all, is no file to sweep: the
// operator removes it.
namespace new_files {

// Keys of a directory's new files, appended by one thread, read by any once published: blocks of
// `per_block` that never move, so that a signal's handler can walk them while they grow.
class Keys {
 public:
  static constexpr std::size_t key_size = 56, per_block = 4096;
  using Key = char[key_size];

  Keys() = default;
  ~Keys();
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;

  // Appends `key` (key_size bytes); false if there was no memory for it.
  bool push_back(std::string_view key);
  std::size_t size() const { return size_.load(std::memory_order_acquire); }
  // Key `at`, below size(), as key_size bytes.
  std::string_view operator[](std::size_t at) const {
    return {blocks_[at / per_block].load(std::memory_order_acquire)->keys[at % per_block],
            key_size};
  }

 private:
  struct Block {
    Key keys[per_block];
  };
  static constexpr std::size_t most_blocks = 4096;  // 16 million keys
  std::atomic<Block*> blocks_[most_blocks] = {};
  std::atomic<std::size_t> size_{0};
};

// A file or directory `name` in the directory open as `directory`, which stays open while it is
// held here, is the run's to remove if nothing else does: a directory only once what it holds is
// gone, so what lies in one is added after it. Returns its place for gone(), or -1 if there is no
// room or the name is too long: the caller then makes nothing.
int add(int directory, std::string_view name, bool is_directory = false);
// The new files of `keys`, each named `prefix`, its key and `suffix`, in `directory`: the names
// that --jwt-dir's new files have. Returns its place for gone(), or -1.
int add_keys(int directory, std::string_view prefix, const Keys& keys, std::string_view suffix);
// What the place held took its own place, or was removed: nothing to remove there any more.
void gone(int place);
// Removes, last made first, everything still held; nothing more is held after. Async-signal-safe.
void remove_all();

}  // namespace new_files
