#include "lines/key_set.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "support/test_keys.h"
#include "support/test_memory.h"

namespace {

// Adds the key of these bytes, hashed by its text as the program does.
KeySet::Added add(KeySet& keys, const KeyBytes& bytes, std::uint64_t line, std::size_t& earlier) {
  return keys.add(keys.prepare(encode_public_key(user_type, bytes)), bytes, line, earlier);
}

TEST(KeySet, TellsARepeatAndItsFirstLine) {
  KeySet keys;
  std::size_t earlier = 0;
  EXPECT_EQ(add(keys, key_bytes(1), 10, earlier), KeySet::Added::added);
  EXPECT_EQ(add(keys, key_bytes(2), 11, earlier), KeySet::Added::added);
  EXPECT_EQ(add(keys, key_bytes(1), 12, earlier), KeySet::Added::given_before);
  EXPECT_EQ(earlier, 0u);
  EXPECT_EQ(keys.line_of(earlier), 10u);
  EXPECT_EQ(add(keys, key_bytes(1), 13, earlier), KeySet::Added::given_before);
  EXPECT_EQ(keys.line_of(earlier), 10u) << "a repeat is not remembered in its turn";
  EXPECT_EQ(add(keys, key_bytes(2), 14, earlier), KeySet::Added::given_before);
  EXPECT_EQ(earlier, 1u);
  EXPECT_EQ(keys.line_of(earlier), 11u);
  EXPECT_EQ(keys.size(), 2u);
}

TEST(KeySet, KeysOneBitApartAreDifferent) {
  KeySet keys;
  std::size_t earlier = 0;
  const KeyBytes key = key_bytes(5);
  ASSERT_EQ(add(keys, key, 1, earlier), KeySet::Added::added);
  for (std::size_t byte = 0; byte < key.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      KeyBytes other = key;
      other[byte] ^= static_cast<std::uint8_t>(1 << bit);
      EXPECT_EQ(add(keys, other, 2, earlier), KeySet::Added::added) << byte << ":" << bit;
    }
  }
  EXPECT_EQ(keys.size(), 1 + 32 * 8u);
}

// Grown from nothing, or into room made first for fewer, as many or more keys than come.
TEST(KeySet, KeepsEveryKeyAsItGrows) {
  constexpr std::uint64_t count = 200000;
  for (const std::size_t room : {std::size_t{0}, std::size_t{1}, std::size_t{1000},
                                 std::size_t{count}, std::size_t{count + count / 4}}) {
    SCOPED_TRACE(room);
    KeySet keys;
    if (room != 0) {
      ASSERT_TRUE(keys.reserve(room));
    }
    std::size_t earlier = 0;
    for (std::uint64_t n = 0; n < count; ++n) {
      ASSERT_EQ(add(keys, key_bytes(n), n + 1, earlier), KeySet::Added::added) << n;
    }
    for (std::uint64_t n = 0; n < count; ++n) {
      ASSERT_EQ(add(keys, key_bytes(n), count + n, earlier), KeySet::Added::given_before) << n;
      ASSERT_EQ(earlier, n);
      ASSERT_EQ(keys.line_of(earlier), n + 1);
      ASSERT_EQ(keys.find(encode_public_key(user_type, key_bytes(n)), key_bytes(n)), n);
    }
    EXPECT_EQ(keys.size(), count);
  }
}

// Fills a set until memory runs out; the exit status says how the set behaved: 0 if it refused
// the next key and still held every key it took.
int fill_until_out_of_memory() {
  KeySet keys;
  constexpr std::size_t room = 64 << 20;
  if (std::string why; !limit_memory(room, why)) return 2;
  constexpr std::uint64_t most = room / 8;  // more than the room can hold
  std::size_t earlier = 0;
  std::uint64_t n = 0;
  while (n < most && add(keys, key_bytes(n), n + 1, earlier) == KeySet::Added::added) ++n;
  if (n == most || n < 1000) return 3;  // the limit did not bite, or bit at once
  if (keys.size() != n) return 4;
  if (add(keys, key_bytes(n), n + 1, earlier) != KeySet::Added::out_of_memory) return 5;
  for (std::uint64_t held = 0; held < n; ++held) {
    if (add(keys, key_bytes(held), 0, earlier) != KeySet::Added::given_before || earlier != held ||
        keys.line_of(earlier) != held + 1) {
      return 6;
    }
  }
  return 0;
}

TEST(KeySetDeathTest, OutOfMemoryLeavesTheKeysHeld) {
  EXPECT_EXIT(std::_Exit(fill_until_out_of_memory()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
