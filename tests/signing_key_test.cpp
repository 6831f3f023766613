/*
 * Checks the base64url codec and the text forms of NKey seeds and public keys, each against an
 * encoder that is not the one under test. The first test goes both ways through libsodium's result
 * and then tries malformed texts; the second crosses three key kinds with each other.
 */
#include "signing_key.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <string>

#include "nkey.h"
#include "test_keys.h"

namespace {

// base64url against libsodium's own, for every length up to a few blocks.
TEST(SigningKey, Base64urlIsLibsodiumsWithoutPadding) {
  ASSERT_GE(sodium_init(), 0);
  // A fixed seed gives the same bytes on each run, so a failing size can be repeated.
  std::mt19937 random(7);
  for (std::size_t size = 0; size < 70; ++size) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    std::string expected(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                         '\0');
    sodium_bin2base64(expected.data(), expected.size(),
                      reinterpret_cast<const unsigned char*>(bytes.data()), size,
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    // libsodium ends its text with a NUL, which base64url does not return; size 0 leaves an empty
    // string.
    expected.resize(expected.find('\0'));
    EXPECT_EQ(base64url(bytes), expected) << size;
    std::string back;
    EXPECT_TRUE(from_base64url(expected, back));
    EXPECT_EQ(back, bytes);
  }
  std::string bytes;
  // "AB" is 12 bits for one byte: A is 0 and B is 1, so the four bits left over are 0001.
  for (const char* text : {"A", "a+b", "ab=", "ab/c", "AB", "A B"}) {
    // One character alone, the other alphabet, padding, and unused bits that are not 0.
    EXPECT_FALSE(from_base64url(text, bytes)) << text;
  }
}

// Seeds and public keys of each kind, against the tests' own encoder.
TEST(SigningKey, SeedsAndPublicKeysOfEachKind) {
  const KeyBytes bytes = key_bytes(42);
  std::uint8_t seed[32];
  for (const std::uint8_t kind : {account_type, user_type, operator_type}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const std::string text = encode_seed(kind, bytes);
    for (const std::uint8_t asked : {account_type, user_type, operator_type}) {
      EXPECT_EQ(read_nkey_seed(text, asked, seed), asked == kind);
    }
    // Read again, because the loop's last call may have asked for another kind and been refused.
    ASSERT_TRUE(read_nkey_seed(text, kind, seed));
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), seed));
    EXPECT_FALSE(read_nkey_seed(broken_checksum(text), kind, seed));
    EXPECT_FALSE(read_nkey_seed(text.substr(1), kind, seed));
    EXPECT_EQ(public_nkey(kind, bytes.data()), encode_public_key(kind, bytes));
    PublicKey key;
    EXPECT_TRUE(read_public_nkey(encode_public_key(kind, bytes), kind, key));
    EXPECT_FALSE(read_public_nkey(text, kind, key)) << "a seed is no public key";
  }
}

}  // namespace
