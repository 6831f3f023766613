/*
 * Hashes a key to a tag, finds that tag in the index, and appends the key to the array and the
 * index when no equal key is held.
 */
#include "key_set.h"

KeySet::Added KeySet::add(const PublicKey& key, std::uint64_t line, std::size_t& earlier) {
  const std::uint32_t tag = HashIndex::tag_of(
      siphash13(hash_key_, {reinterpret_cast<const char*>(key.data()), key.size()}));
  auto is_key = [&](std::size_t held) { return keys_[held].bytes == key; };
  HashIndex::Slot* slot = size() != 0 ? &index_.find(tag, is_key) : nullptr;
  if (slot != nullptr && !slot->empty()) {
    // Slots hold the key's number plus one: the first key is stored as 1 and gives 0 here.
    earlier = slot->item - 1;
    return Added::given_before;
  }
  // Both reservations come before the first write, so a failed one leaves the set unchanged.
  if (!keys_.reserve(1)) return Added::out_of_memory;
  if (!index_.has_room(size() + 1)) {
    if (!index_.reserve(size() + 1)) return Added::out_of_memory;
    slot = &index_.find(tag, is_key);  // the empty slot it goes to, in the grown index
  }
  keys_.push_back({.bytes = key, .line = line});
  *slot = {.tag = tag, .item = static_cast<std::uint32_t>(keys_.size())};
  return Added::added;
}
