#include "lines/encodings.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <string>

namespace {

// base64url against libsodium's own, for every length up to a few blocks.
TEST(Encodings, Base64urlIsLibsodiumsWithoutPadding) {
  ASSERT_GE(sodium_init(), 0);
  std::mt19937 random(7);
  for (std::size_t size = 0; size < 70; ++size) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    std::string expected(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                         '\0');
    sodium_bin2base64(expected.data(), expected.size(),
                      reinterpret_cast<const unsigned char*>(bytes.data()), size,
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    expected.resize(expected.find('\0'));
    EXPECT_EQ(base64url(bytes), expected) << size;
    std::string back;
    EXPECT_TRUE(from_base64url(expected, back));
    EXPECT_EQ(back, bytes);
  }
  std::string bytes;
  for (const char* text : {"A", "a+b", "ab=", "ab/c", "AB", "A B"}) {
    // One character alone, the other alphabet, padding, and unused bits that are not 0.
    EXPECT_FALSE(from_base64url(text, bytes)) << text;
  }
}

}  // namespace
