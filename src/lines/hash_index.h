#pragma once

#include <cstddef>
#include <cstdint>

// An index from hashes to the items of an array kept elsewhere: open addressing with linear
// probing over 8-byte slots, each the hash's high 32 bits (its tag) and the item's number, at
// most half full. A slot's place is its tag's top bits, so the index grows without hashing
// anything again or reading the items, and filling the larger table from the smaller one writes
// it nearly in order.
class HashIndex {
 public:
  // The most items it holds, so that twice as many slots still take their places from 32 bits.
  static constexpr std::size_t max_items = (std::size_t{1} << 31) - 1;

  struct Slot {
    std::uint32_t tag;
    std::uint32_t item;  // the item's number plus one; 0 for an empty slot

    bool empty() const { return item == 0; }
  };

  HashIndex() = default;
  ~HashIndex();
  HashIndex(const HashIndex&) = delete;
  HashIndex& operator=(const HashIndex&) = delete;

  static std::uint32_t tag_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }

  // Whether it has room for `items` items in all.
  bool has_room(std::size_t items) const { return slots_ != nullptr && items <= (mask_ + 1) / 2; }
  // Makes room for `items` items in all; false, leaving the index as it was, when there is no
  // memory for it. Slots found before are no longer valid once it has grown.
  bool reserve(std::size_t items) { return has_room(items) || grow(items); }

  // The slot of the item with `tag` for which `is(item)` holds, or the empty slot where such an
  // item would go. There must be room for one more item than it holds.
  template <typename Is>
  Slot& find(std::uint32_t tag, Is is) const {
    for (std::size_t at = place(tag);; at = (at + 1) & mask_) {
      Slot& slot = slots_[at];
      if (slot.empty() || (slot.tag == tag && is(slot.item - 1))) return slot;
    }
  }

  // Asks the processor to fetch the slot where `tag` starts, while other work goes on.
  void prefetch(std::uint32_t tag) const {
    if (slots_ != nullptr) __builtin_prefetch(&slots_[place(tag)]);
  }

 private:
  std::size_t place(std::uint32_t tag) const { return tag >> shift_ & mask_; }
  bool grow(std::size_t items);

  Slot* slots_ = nullptr;
  std::size_t mask_ = 0;  // slots, a power of two, less one
  unsigned shift_ = 32;   // 32 less the bits of a place
};
