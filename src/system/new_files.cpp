#include "system/new_files.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <new>

#include "system/disk.h"

namespace new_files {

namespace {

// A run holds a handful at once: FILE's new file, the account's and its include's, --jwt-dir's
// files, or --make-account's directory and the nine files it holds.
constexpr std::size_t most = 16;

struct Held {
  volatile std::sig_atomic_t live = 0;
  int directory = -1;
  int flags = 0;  // for unlinkat: AT_REMOVEDIR for a directory
  char name[NAME_MAX + 1] = {};
  // For the keys of --jwt-dir's files: the names' parts around each key.
  const Keys* keys = nullptr;
  char prefix[8] = {}, suffix[16] = {};
};
Held held[most];
bool exit_hooked = false;

// No signal's handler may see a place half made.
class Blocked {
 public:
  Blocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &was_);
  }
  ~Blocked() { pthread_sigmask(SIG_SETMASK, &was_, nullptr); }
  Blocked(const Blocked&) = delete;
  Blocked& operator=(const Blocked&) = delete;

 private:
  sigset_t was_;
};

bool copied(std::string_view text, char* into, std::size_t room) {
  if (text.size() >= room) return false;
  std::copy(text.begin(), text.end(), into);
  into[text.size()] = '\0';
  return true;
}

void at_exit() { remove_all(); }

int take_place(const Held& made) {
  for (std::size_t at = 0; at < most; ++at) {
    Held& place = held[at];
    if (place.live != 0) continue;
    place.directory = made.directory;
    place.flags = made.flags;
    std::copy(std::begin(made.name), std::end(made.name), place.name);
    place.keys = made.keys;
    std::copy(std::begin(made.prefix), std::end(made.prefix), place.prefix);
    std::copy(std::begin(made.suffix), std::end(made.suffix), place.suffix);
    place.live = 1;
    if (!exit_hooked) exit_hooked = std::atexit(at_exit) == 0;
    return static_cast<int>(at);
  }
  return -1;
}

}  // namespace

Keys::~Keys() {
  for (std::atomic<Block*>& block : blocks_) delete block.load(std::memory_order_relaxed);
}

bool Keys::push_back(std::string_view key) {
  const std::size_t at = size_.load(std::memory_order_relaxed);
  if (at / per_block >= most_blocks || key.size() != key_size) return false;
  std::atomic<Block*>& block = blocks_[at / per_block];
  if (block.load(std::memory_order_relaxed) == nullptr) {
    Block* made = new (std::nothrow) Block;
    if (made == nullptr) return false;
    block.store(made, std::memory_order_release);
  }
  std::copy(key.begin(), key.end(), block.load(std::memory_order_relaxed)->keys[at % per_block]);
  size_.store(at + 1, std::memory_order_release);
  return true;
}

int add(int directory, std::string_view name, bool is_directory) {
  Held made;
  made.directory = directory;
  made.flags = is_directory ? AT_REMOVEDIR : 0;
  if (!copied(name, made.name, sizeof made.name)) return -1;
  const Blocked blocked;
  return take_place(made);
}

int add_keys(int directory, std::string_view prefix, const Keys& keys, std::string_view suffix) {
  Held made;
  made.directory = directory;
  made.keys = &keys;
  if (!copied(prefix, made.prefix, sizeof made.prefix) ||
      !copied(suffix, made.suffix, sizeof made.suffix)) {
    return -1;
  }
  const Blocked blocked;
  return take_place(made);
}

void gone(int place) {
  if (place < 0 || static_cast<std::size_t>(place) >= most) return;
  const Blocked blocked;
  held[place].live = 0;
}

void remove_all() {
  for (std::size_t at = most; at-- > 0;) {
    Held& one = held[at];
    if (one.live == 0) continue;
    one.live = 0;
    if (one.keys == nullptr) {
      disk().unlinkat(one.directory, one.name, one.flags);
      continue;
    }
    // The prefix, a key and the suffix, built in place for each.
    char name[sizeof one.prefix + Keys::key_size + sizeof one.suffix];
    char* key_at = name;
    for (const char* c = one.prefix; *c != '\0'; ++c) *key_at++ = *c;
    char* suffix_at = key_at + Keys::key_size;
    char* end = suffix_at;
    for (const char* c = one.suffix; *c != '\0'; ++c) *end++ = *c;
    *end = '\0';
    const std::size_t count = one.keys->size();
    for (std::size_t key = 0; key < count; ++key) {
      const std::string_view text = (*one.keys)[key];
      std::copy(text.begin(), text.end(), key_at);
      disk().unlinkat(one.directory, name, 0);
    }
  }
}

}  // namespace new_files
