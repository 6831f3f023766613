/*
 * Fills the key, two 32-bit draws to a word; a failed draw zeroes all.
 */
#include "lines/keyed_hash.h"

#include <exception>
#include <random>

KeyedHash::KeyedHash() {
  try {
    std::random_device random;
    for (std::uint64_t& word : key_) word = std::uint64_t{random()} << 32 | random();
  } catch (const std::exception&) {
    key_ = {};
  }
}
