/*
 * Finds keys by the tag of their text's hash, then by comparing their bytes, and numbers them by
 * their place in the array. A tag must come from this set's own hash, through prepare or hashed,
 * before add or find can use it.
 */
#include "lines/key_set.h"

#include <algorithm>

KeySet::Prepared KeySet::prepare(std::string_view text) const {
  // Only a text of a key's length reaches add; a longer one needs no more than a tag.
  const std::uint32_t tag =
      HashIndex::tag_of(hash_(0, text.substr(0, std::min(text.size(), KeyedHash::max_text))));
  index_.prefetch(tag);
  return {.tag = tag};
}

KeySet::Prepared KeySet::hashed(std::string_view text) const {
  return {.tag = HashIndex::tag_of(
              hash_(0, text.substr(0, std::min(text.size(), KeyedHash::max_text))))};
}

KeySet::Added KeySet::add(const Prepared& text, const PublicKey& key, std::uint64_t line,
                          std::size_t& earlier) {
  auto is_key = [&](std::size_t held) { return keys_[held].bytes == key; };
  // An empty set may have no slots yet, and find would then probe a null table.
  HashIndex::Slot* slot = size() != 0 ? &index_.find(text.tag, is_key) : nullptr;
  if (slot != nullptr && !slot->empty()) {
    earlier = slot->item - 1;
    return Added::given_before;
  }
  // Both reservations come before either write, so running out of memory leaves the set's contents
  // unchanged.
  if (!keys_.reserve(1)) return Added::out_of_memory;
  if (slot == nullptr || !index_.has_room(size() + 1)) {
    if (!index_.reserve(size() + 1)) return Added::out_of_memory;
    slot = &index_.find(text.tag, is_key);  // the empty slot it goes to, in the grown index
  }
  // Appending first makes size() the number plus one that the slot stores: 1 for key 0.
  keys_.push_back({.bytes = key, .line = line});
  *slot = {.tag = text.tag, .item = static_cast<std::uint32_t>(keys_.size())};
  return Added::added;
}

std::size_t KeySet::find(std::string_view text, const PublicKey& key) const {
  return find(prepare(text), key);
}

std::size_t KeySet::find(const Prepared& text, const PublicKey& key) const {
  if (size() == 0) return none;
  const HashIndex::Slot& slot =
      index_.find(text.tag, [&](std::size_t held) { return keys_[held].bytes == key; });
  return slot.empty() ? none : slot.item - 1;
}
