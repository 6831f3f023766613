#include "lines/keyed_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

TEST(KeyedHash, TellsApartWhatDiffersByAByteOrByItsLength) {
  const KeyedHash hash;
  std::set<std::uint64_t> seen;
  std::size_t texts = 0;
  // Each length a token can have, each read from a block of exactly its size, so that the
  // sanitizers see any read past its end; the same text with its last byte changed, with a
  // zero byte added, and after another first word.
  for (std::size_t size = 0; size <= KeyedHash::max_text; ++size) {
    const auto block = std::make_unique<char[]>(size);
    std::fill_n(block.get(), size, 'x');
    const std::string_view text(block.get(), size);
    for (const std::uint32_t first : {0u, 1u}) {
      EXPECT_TRUE(seen.insert(hash(first, text)).second) << size << " bytes after " << first;
      ++texts;
    }
    if (size == 0) continue;
    block[size - 1] = 'y';
    EXPECT_TRUE(seen.insert(hash(0, text)).second) << size << " bytes, the last changed";
    block[size - 1] = '\0';
    EXPECT_TRUE(seen.insert(hash(0, text)).second) << size << " bytes, the last zero";
    texts += 2;
  }
  EXPECT_EQ(seen.size(), texts);
}

TEST(KeyedHash, EachRunHasItsOwnKey) {
  EXPECT_NE(KeyedHash()(0, "edge1"), KeyedHash()(0, "edge1"));
}

// The index takes a slot's place from the top bits of the hash: names alike but for a counter
// must spread over the places as random ones would, not crowd into a few.
TEST(KeyedHash, SpreadsNamesAlikeOverThePlaces) {
  const KeyedHash hash;
  constexpr std::size_t places = 1 << 14;
  constexpr std::size_t names = 4 * places;
  std::vector<std::size_t> load(places);
  for (std::size_t n = 0; n < names; ++n) {
    char name[16];
    const int size = std::snprintf(name, sizeof name, "node-%07zu", n);
    ++load[hash(0, {name, static_cast<std::size_t>(size)}) >> (64 - 14)];
  }
  // Four a place on average; a random hash puts more than 20 into one place with a chance
  // below 10^-6 for any of them.
  EXPECT_LE(*std::max_element(load.begin(), load.end()), 20u);
  EXPECT_GT(std::count(load.begin(), load.end(), 0), 0);  // nor is it a counter itself
}

}  // namespace
