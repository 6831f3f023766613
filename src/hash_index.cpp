#include "hash_index.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

HashIndex::~HashIndex() { std::free(slots_); }

bool HashIndex::grow(std::size_t items) {
  const std::size_t slot_count = slots_ == nullptr ? 0 : mask_ + 1;
  if (items > max_items) return false;
  const std::size_t grown_count = std::max<std::size_t>(128, std::bit_ceil(2 * items));
  auto* grown = static_cast<Slot*>(std::calloc(grown_count, sizeof(Slot)));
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
  std::free(slots_);
  slots_ = grown;
  mask_ = grown_mask;
  shift_ = grown_shift;
  return true;
}
