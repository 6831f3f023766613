#include "jwts/jwt_writer.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <nlohmann/json.hpp>
#include <string>

#include "lines/nkey.h"
#include "support/test_jwt.h"

namespace {

// Each new key's seed reads back as its kind's, to a key pair whose public key it tells; two
// keys are never the same.
TEST(NewKey, ItsSeedIsItsPublicKeys) {
  ASSERT_GE(sodium_init(), 0);
  for (const std::uint8_t kind : {operator_prefix, account_prefix, user_prefix}) {
    NewKey key, other;
    ASSERT_TRUE(key.make(kind));
    ASSERT_TRUE(other.make(kind));
    EXPECT_NE(key.public_key(), other.public_key());
    EXPECT_NE(key.seed(), other.seed());
    std::uint8_t seed[32];
    ASSERT_TRUE(read_nkey_seed(key.seed(), kind, seed)) << int{kind};
    unsigned char public_key[32], secret[64];
    crypto_sign_seed_keypair(public_key, secret, seed);
    EXPECT_EQ(key.public_key(), public_nkey(kind, public_key));
    PublicKey read;
    EXPECT_TRUE(read_public_nkey(key.public_key(), kind, read));
  }
}

// The JWT verifies as its signer's, holds the claims given, and its jti follows the claims: the
// same claims give the same jti, others another.
TEST(SignedJwt, SignsTheClaimsWithAJtiOfTheirOwn) {
  ASSERT_GE(sodium_init(), 0);
  NewKey signer;
  ASSERT_TRUE(signer.make(account_prefix));
  const nlohmann::json claims = {
      {"iat", 1700000000}, {"sub", "someone"}, {"nats", {{"version", 2}}}};
  const std::string jwt = signed_jwt(claims, signer);
  EXPECT_TRUE(signed_by(jwt, signer.public_key()));
  EXPECT_EQ(jwt.substr(0, jwt.find('.')), "eyJ0eXAiOiJKV1QiLCJhbGciOiJlZDI1NTE5LW5rZXkifQ");
  nlohmann::json read = claims_of(jwt);
  const std::string jti = read["jti"];
  EXPECT_EQ(jti, jti_for(claims_text_of(jwt)));
  read.erase("jti");
  EXPECT_EQ(read, claims);
  EXPECT_EQ(claims_of(signed_jwt(claims, signer))["jti"], jti);
  nlohmann::json changed = claims;
  changed["iat"] = 1700000001;
  EXPECT_NE(claims_of(signed_jwt(changed, signer))["jti"], jti);
}

}  // namespace
