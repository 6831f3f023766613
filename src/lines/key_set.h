#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lines/flat_array.h"
#include "lines/hash_index.h"
#include "lines/keyed_hash.h"
#include "lines/nkey.h"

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

  // A key's text hashed, with its place in the index on its way to the processor's cache, so
  // that the key can be checked meanwhile: what add takes. The hash is of the text, as given:
  // a user key's 56 characters stand for its 35 bytes one to one.
  struct Prepared {
    std::uint32_t tag = 0;
  };
  Prepared prepare(std::string_view text) const;
  // The same hash, and nothing fetched: for a thread other than the one that adds, since the
  // hash's key is all it reads, and that is set once, when the set is made.
  Prepared hashed(std::string_view text) const;

  // Adds `key`, whose text was prepared, given on `line`. If it was given before, sets
  // `earlier` to that key's number.
  Added add(const Prepared& text, const PublicKey& key, std::uint64_t line, std::size_t& earlier);

  static constexpr std::size_t none = static_cast<std::size_t>(-1);
  // The number of `key`, whose text is `text`, or none if it is not in the set.
  std::size_t find(std::string_view text, const PublicKey& key) const;
  // The same, of a key whose text was hashed already.
  std::size_t find(const Prepared& text, const PublicKey& key) const;

  // Makes room for `keys` keys in all, so that adding them grows nothing; false, with the set
  // as it was, where there is no memory for it.
  bool reserve(std::size_t keys) {
    return keys_.reserve(keys > size() ? keys - size() : 0) && index_.reserve(keys);
  }
  std::size_t size() const { return keys_.size(); }
  // The bytes of key number `key`.
  const PublicKey& key(std::size_t key) const { return keys_[key].bytes; }
  // The line that key number `key` was given on.
  std::uint64_t line_of(std::size_t key) const { return keys_[key].line; }

 private:
  struct Key {
    PublicKey bytes;
    std::uint64_t line;
  };

  KeyedHash hash_;
  FlatArray<Key> keys_;
  HashIndex index_;
};
