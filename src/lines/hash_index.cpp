#include "lines/hash_index.h"

#include <algorithm>
#include <bit>
#include <new>

HashIndex::~HashIndex() { delete[] slots_; }

bool HashIndex::grow(std::size_t items) {
  const std::size_t slot_count = slots_ == nullptr ? 0 : mask_ + 1;
  if (items > max_items) return false;
  const std::size_t grown_count = std::max<std::size_t>(128, std::bit_ceil(2 * items));
  // Zeroed by writing, not by calloc (which a compiler makes of malloc and memset too): a page
  // of calloc's that a lookup reads first maps the shared zero page, and the write after it
  // replaces that with a page of its own, which flushes the TLB of every CPU that runs a thread
  // of this process, the threads that sign among them, a page at a time. A page written first is
  // mapped once.
  auto* grown = new (std::nothrow) Slot[grown_count]();
  if (grown == nullptr) return false;
  const unsigned grown_shift = 32 - static_cast<unsigned>(std::countr_zero(grown_count));
  const std::size_t grown_mask = grown_count - 1;
  // The old slots lie nearly in the order of their tags' top bits, so their new places come
  // nearly in order too.
  for (std::size_t at = 0; at < slot_count; ++at) {
    const Slot slot = slots_[at];
    if (slot.empty()) continue;
    std::size_t to = slot.tag >> grown_shift & grown_mask;
    while (!grown[to].empty()) to = (to + 1) & grown_mask;
    grown[to] = slot;
  }
  delete[] slots_;
  slots_ = grown;
  mask_ = grown_mask;
  shift_ = grown_shift;
  return true;
}
