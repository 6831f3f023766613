/*
 * Checks that seeds and public keys made by the tests' own encoder are read back only as the kind
 * they were made for, and that public_nkey gives the same text as that encoder.
 */
#include "jwts/signing_key.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "lines/nkey.h"
#include "support/test_keys.h"

namespace {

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
    // Read again, because the last kind asked for in the loop may have been refused: for an
    // account seed it is operator_type. Only now must `seed` hold the bytes.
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
