#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// The hash of the tables' indexes, keyed at random for each run: NH, the hash of UMAC, over
// 64-bit words, then a fixed mix that spreads its bits. For two different inputs of one length,
// the chance over the key that their whole 128-bit NH sums agree is at most 2^-64. The tables
// use 32 bits of the sum, folded and mixed, for which no such bound is proved; two inputs share
// them about as often as under a random function, 2^-32 of the time, and since which inputs do
// turns on the key, nobody who lacks it can pick inputs that pile up in one place of a table and
// make every lookup slow. It takes a few instructions a word where a cryptographic hash would
// take dozens.
class KeyedHash {
 public:
  // The longest text it takes, in bytes: a token of a name.
  static constexpr std::size_t max_text = 255;

  // A key from the system's source of randomness; all zeros if there is none, which leaves the
  // tables working, only no longer proof against inputs chosen to collide.
  KeyedHash();

  // The hash of `first`, below 2^32, and the bytes of `text`, at most max_text of them.
  std::uint64_t operator()(std::uint32_t first, std::string_view text) const {
    // NH: the sum of the products of the words, two by two, each word plus its word of the
    // key. The words are those of the text, the last filled with zero bytes, then one of
    // `first` and the text's length, which tells apart texts that differ only by zero bytes at
    // the end, then a zero if they are odd in number.
    const char* const bytes = text.data();
    const std::size_t size = text.size();
    const std::uint64_t* key = key_.data();
    Product sum = 0;
    auto add = [&sum, &key](std::uint64_t a, std::uint64_t b) {
      sum += static_cast<Product>(a + key[0]) * (b + key[1]);
      key += 2;
    };
    const std::uint64_t last = std::uint64_t{size} << 32 | first;
    std::size_t at = 0;
    for (; size - at >= 16; at += 16) add(word_at(bytes + at), word_at(bytes + at + 8));
    const std::size_t left = size - at;
    if (left > 8) {
      add(word_at(bytes + at), tail_word(bytes + size, left - 8, size));
      add(last, 0);
    } else if (left > 0) {
      add(tail_word(bytes + size, left, size), last);
    } else {
      add(last, 0);
    }
    // The high half of NH's sum is folded onto the low, and its top bits, which the tables use,
    // are made to depend on all of them.
    std::uint64_t folded = static_cast<std::uint64_t>(sum) ^ static_cast<std::uint64_t>(sum >> 64);
    folded ^= folded >> 32;
    return folded * 0x9e3779b97f4a7c15;
  }

 private:
  __extension__ typedef unsigned __int128 Product;

  static std::uint64_t word_at(const char* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return word;
  }

  // The last `size` bytes (1 to 7) of a text of `text_size` bytes that ends at `end`, in the
  // low bytes of a word; read without going past either end of the text.
  static std::uint64_t tail_word(const char* end, std::size_t size, std::size_t text_size) {
    if (text_size >= 8) return word_at(end - 8) >> (64 - 8 * size);
    std::uint64_t word = 0;
    for (std::size_t i = 1; i <= size; ++i)
      word = word << 8 | static_cast<unsigned char>(*(end - i));
    return word;
  }

  // Two words for each 16 bytes of the longest text, and two for the word of `first` and the
  // length, and the zero after it.
  static constexpr std::size_t key_words = 2 * ((max_text + 15) / 16) + 2;

  std::array<std::uint64_t, key_words> key_{};
};
