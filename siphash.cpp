/*
 * Computes SipHash-1-3, a keyed 64-bit hash, and draws random keys for it. Text is read as
 * little-endian words, so the same key and bytes hash alike on any machine; one round mixes in a
 * word, and three more finish.
 */
#include "siphash.h"

#include <bit>
#include <cstring>
#include <exception>
#include <random>

namespace {

// Goes from the last byte down, so the first ends up lowest: bytes 01 02 give 0x0201, and size 0
// gives 0.
std::uint64_t little_endian_word(const char* bytes, std::size_t size) {
  std::uint64_t word = 0;
  for (std::size_t i = size; i-- > 0;) word = word << 8 | static_cast<unsigned char>(bytes[i]);
  return word;
}

std::uint64_t little_endian_word(const char* bytes) {
  if constexpr (std::endian::native == std::endian::little) {
    std::uint64_t word;
    // Copied because `bytes` may not be aligned for a 64-bit load.
    std::memcpy(&word, bytes, sizeof word);
    return word;
  } else {
    return little_endian_word(bytes, 8);
  }
}

}  // namespace

std::uint64_t siphash13(const SipKey& key, std::string_view bytes) {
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
  // Rounds down to a multiple of 8: 13 bytes make one whole word and leave 5.
  const std::size_t whole = bytes.size() & ~std::size_t{7};
  for (std::size_t at = 0; at < whole; at += 8) compress(little_endian_word(bytes.data() + at));
  // The last block: the bytes left over, and the length's low byte on top.
  compress(little_endian_word(bytes.data() + whole, bytes.size() - whole) |
           std::uint64_t{bytes.size()} << 56);
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

SipKey random_sip_key() {
  SipKey key{};
  try {
    std::random_device random;
    // A draw gives 32 bits, so a word takes two.
    for (std::uint64_t& word : key) word = std::uint64_t{random()} << 32 | random();
  } catch (const std::exception&) {
    key = {};
  }
  return key;
}
