#include "key_set.h"

#include <bit>
#include <cstdlib>
#include <limits>
#include <random>

namespace {

constexpr std::size_t max_entries = std::numeric_limits<std::uint32_t>::max() - 1;

std::uint64_t little_endian_word(const std::uint8_t* bytes) {
  std::uint64_t word = 0;
  for (int i = 7; i >= 0; --i) word = word << 8 | bytes[i];
  return word;
}

}  // namespace

std::uint64_t siphash13(const std::array<std::uint64_t, 2>& key, const PublicKey& bytes) {
  std::uint64_t v0 = key[0] ^ 0x736f6d6570736575;
  std::uint64_t v1 = key[1] ^ 0x646f72616e646f6d;
  std::uint64_t v2 = key[0] ^ 0x6c7967656e657261;
  std::uint64_t v3 = key[1] ^ 0x7465646279746573;
  auto round = [&] {
    v0 += v1;
    v1 = std::rotl(v1, 13) ^ v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = std::rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = std::rotl(v1, 17) ^ v2;
    v2 = std::rotl(v2, 32);
  };
  auto compress = [&](std::uint64_t word) {
    v3 ^= word;
    round();
    v0 ^= word;
  };
  for (std::size_t at = 0; at < bytes.size(); at += 8) compress(little_endian_word(&bytes[at]));
  compress(std::uint64_t{bytes.size()} << 56);  // the last block: the length, no bytes left
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

KeySet::KeySet() {
  try {
    std::random_device random;
    for (std::uint64_t& word : hash_key_) word = std::uint64_t{random()} << 32 | random();
  } catch (const std::exception&) {
    // Without a source of randomness the set still works; only crafted keys can slow it down.
  }
}

KeySet::~KeySet() {
  std::free(entries_);
  std::free(slots_);
}

std::uint64_t KeySet::hash(const PublicKey& key) const { return siphash13(hash_key_, key); }

KeySet::Slot& KeySet::find(const PublicKey& key, std::uint64_t hash) const {
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  const std::size_t mask = slot_count_ - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    Slot& slot = slots_[at];
    if (slot.entry == 0 || (slot.tag == tag && entries_[slot.entry - 1].key == key)) return slot;
  }
}

KeySet::Added KeySet::add(const PublicKey& key, std::uint64_t line, std::uint64_t& earlier_line) {
  const std::uint64_t key_hash = hash(key);
  Slot* slot = count_ != 0 ? &find(key, key_hash) : nullptr;
  if (slot != nullptr && slot->entry != 0) {
    earlier_line = entries_[slot->entry - 1].line;
    return Added::given_before;
  }
  if (count_ == max_entries) return Added::out_of_memory;
  if (count_ == entry_capacity_ && !grow_entries()) return Added::out_of_memory;
  if (2 * (count_ + 1) > slot_count_) {
    if (!grow_slots()) return Added::out_of_memory;
    slot = &find(key, key_hash);  // the empty slot it goes to, in the new table
  }
  entries_[count_] = {.key = key, .line = line};
  ++count_;
  *slot = {.tag = static_cast<std::uint32_t>(key_hash >> 32),
           .entry = static_cast<std::uint32_t>(count_)};
  return Added::added;
}

bool KeySet::grow_entries() {
  const std::size_t capacity = entry_capacity_ == 0 ? 64 : 2 * entry_capacity_;
  if (capacity > std::numeric_limits<std::size_t>::max() / sizeof(Entry)) return false;
  // realloc can move a large block's pages rather than copy them: the old and the new array
  // need not both be held.
  void* grown = std::realloc(entries_, capacity * sizeof(Entry));
  if (grown == nullptr) return false;
  entries_ = static_cast<Entry*>(grown);
  entry_capacity_ = capacity;
  return true;
}

bool KeySet::grow_slots() {
  const std::size_t slot_count = slot_count_ == 0 ? 128 : 2 * slot_count_;
  auto* slots = static_cast<Slot*>(std::calloc(slot_count, sizeof(Slot)));
  if (slots == nullptr) return false;
  std::free(slots_);
  slots_ = slots;
  slot_count_ = slot_count;
  // The entries hold every key, so the new table is filled from them, not from the old one.
  for (std::size_t i = 0; i < count_; ++i) {
    const std::uint64_t key_hash = hash(entries_[i].key);
    find(entries_[i].key, key_hash) = {.tag = static_cast<std::uint32_t>(key_hash >> 32),
                                       .entry = static_cast<std::uint32_t>(i + 1)};
  }
  return true;
}
