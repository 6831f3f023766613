#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "nkey.h"

// The keys given so far, each with the line it was given on. The keys lie in one array in the
// order they came, 40 bytes each; a flat open-addressing table of 8-byte slots, at most half
// full, finds them. Both grow by doubling, and nothing else is allocated. The table's hash is
// keyed at random for each run, so that keys chosen to collide cannot make lookups slow.
class KeySet {
 public:
  enum class Added {
    added,          // the key is new, and now in the set
    given_before,   // the key was in the set already; nothing changed
    out_of_memory,  // the key is new, and there was no room for it; nothing changed
  };

  KeySet();
  ~KeySet();
  KeySet(const KeySet&) = delete;
  KeySet& operator=(const KeySet&) = delete;

  // Adds `key`, given on `line`. If it was given before, sets `earlier_line` to the line it was
  // first given on.
  Added add(const PublicKey& key, std::uint64_t line, std::uint64_t& earlier_line);

  std::size_t size() const { return count_; }

 private:
  struct Entry {
    PublicKey key;
    std::uint64_t line;
  };
  struct Slot {
    std::uint32_t tag;    // high bits of the key's hash, to pass over most others unread
    std::uint32_t entry;  // index into entries_, plus one; 0 for an empty slot
  };

  std::uint64_t hash(const PublicKey& key) const;
  // The slot that holds `key`, or the empty slot where it would go.
  Slot& find(const PublicKey& key, std::uint64_t hash) const;
  bool grow_entries();
  bool grow_slots();

  std::array<std::uint64_t, 2> hash_key_{};
  Entry* entries_ = nullptr;
  std::size_t count_ = 0;
  std::size_t entry_capacity_ = 0;
  Slot* slots_ = nullptr;
  std::size_t slot_count_ = 0;  // a power of two, or 0 before the first key
};

// SipHash-1-3 of the 32 bytes under the 128-bit `key` (its first word holds bytes 0 to 7, read
// little-endian): the hash of the set, apart so that it can be checked against its definition.
std::uint64_t siphash13(const std::array<std::uint64_t, 2>& key, const PublicKey& bytes);
