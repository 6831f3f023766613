#pragma once

#include <cstddef>
#include <cstdint>

#include "flat_array.h"
#include "hash_index.h"
#include "nkey.h"
#include "siphash.h"

// The keys given so far, each with the line it was given on, numbered from 0 in the order they
// came. They lie in one array, 40 bytes each, and an index finds them. The index's hash is
// keyed at random for each run, so that keys chosen to collide cannot make lookups slow.
class KeySet {
 public:
  enum class Added {
    added,          // the key is new, and now in the set
    given_before,   // the key was in the set already; nothing changed
    out_of_memory,  // the key is new, and there was no room for it; nothing changed
  };

  // Adds `key`, given on `line`. If it was given before, sets `earlier` to that key's number.
  Added add(const PublicKey& key, std::uint64_t line, std::size_t& earlier);

  std::size_t size() const { return keys_.size(); }
  // The line that key number `key` was given on.
  std::uint64_t line_of(std::size_t key) const { return keys_[key].line; }

 private:
  struct Key {
    PublicKey bytes;
    std::uint64_t line;
  };

  SipKey hash_key_ = random_sip_key();
  FlatArray<Key> keys_;
  HashIndex index_;
};
