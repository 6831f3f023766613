#include "siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string counting_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i);
  return bytes;
}

// The reference implementation's SipHash-1-3 under the key 0: CPython's hash() of the same bytes
// with PYTHONHASHSEED=0. Lengths on both sides of a block's end, so that the last block's bytes
// and length are read right.
TEST(SipHash13, MatchesTheReference) {
  struct Case {
    std::string bytes;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {counting_bytes(7), 0x2f098ab0c751325a},
      {counting_bytes(8), 0xead411e67ebe2eea},
      {counting_bytes(15), 0xf30eb725bb91c9ea},
      {counting_bytes(32), 0x31ef8061c910629b},
      {std::string(32, '\0'), 0xb85bed2614339b3d},
      {std::string("\x01\x00\x00\x00", 4) + "edge1", 0x6aa7ddf177f4e7fb},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(siphash13({0, 0}, c.bytes), c.hash) << c.bytes.size() << " bytes";
  }
}

TEST(SipHash13, TheKeyChangesTheHash) {
  const std::string bytes = counting_bytes(32);
  EXPECT_NE(siphash13({1, 0}, bytes), siphash13({0, 0}, bytes));
  EXPECT_NE(siphash13({0, 1}, bytes), siphash13({0, 0}, bytes));
  EXPECT_NE(random_sip_key(), random_sip_key());
}

}  // namespace
