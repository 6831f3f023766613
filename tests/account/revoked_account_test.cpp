// The account's JWT re-signed by --revoke: the revocations merged, those that "*" covers
// dropped, the iat and jti new, every other claim kept, and the operator's signature.

#include "account/revoked_account.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "support/test_jwt.h"

namespace {

class RevokedAccount : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }

  // The old account's claims' text, with these revocations (none for null).
  std::string claims_with(const nlohmann::json& revocations) const {
    nlohmann::json claims = claims_of(account_jwt(operator_, account_, {signer_.public_key}));
    claims["iat"] = 1700000000;
    if (!revocations.is_null()) claims["nats"]["revocations"] = revocations;
    return claims.dump();
  }

  ::RevokedAccount made(const std::string& claims, const AddedRevocations& asked,
                        std::int64_t issued = 1800000000) const {
    return revoked_account(
        claims, asked, issued, [this](std::string_view message, unsigned char* signature) {
          crypto_sign_detached(signature, nullptr,
                               reinterpret_cast<const unsigned char*>(message.data()),
                               message.size(), secret_);
        });
  }

  const TestKey operator_ = test_key(operator_type, 700);
  const TestKey account_ = test_key(account_type, 701);
  const TestKey signer_ = test_key(account_type, 702);
  unsigned char secret_[crypto_sign_SECRETKEYBYTES] = {};
  const std::string k1 = encode_public_key(user_type, key_bytes(1)),
                    k2 = encode_public_key(user_type, key_bytes(2)),
                    k3 = encode_public_key(user_type, key_bytes(3));

 public:
  RevokedAccount() {
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    crypto_sign_seed_keypair(public_key, secret_, operator_.seed_bytes.data());
  }
};

TEST_F(RevokedAccount, MergesTheRevocationsAndDropsThoseThatEveryKeyCovers) {
  struct Merge {
    std::string what;
    nlohmann::json old;  // the old revocations, or null
    std::vector<std::string> keys;
    bool all;
    std::size_t added;
    nlohmann::json now;  // the new revocations; null where no JWT is made
  };
  const std::int64_t t = 1799999999;
  const Merge merges[] = {
      {"keys added to none", nullptr, {k1, k2}, false, 2, {{k1, t}, {k2, t}}},
      {"an earlier time moves on", {{k1, 5}}, {k1}, false, 1, {{k1, t}}},
      {"a later time stays, and adds nothing", {{k1, t + 100}}, {k1}, false, 0, nullptr},
      {"the same time adds nothing", {{k1, t}}, {k1}, false, 0, nullptr},
      {"a key that * covers adds nothing", {{"*", t}}, {k1}, false, 0, nullptr},
      {"other keys stay", {{k3, 7}}, {k1}, false, 1, {{k1, t}, {k3, 7}}},
      {"* drops what it covers, not what is later",
       {{k1, 5}, {k2, t + 100}, {"*", 3}},
       {k3},
       true,
       1,
       {{"*", t}, {k2, t + 100}}},
      {"* drops the keys asked for too", {{k1, 5}}, {k2}, true, 1, {{"*", t}}},
      {"a later * stays, and adds nothing", {{"*", t + 1}}, {}, true, 0, nullptr},
      {"nothing asked", {{k1, 5}}, {}, false, 0, nullptr},
  };
  for (const Merge& merge : merges) {
    SCOPED_TRACE(merge.what);
    const std::string old = claims_with(merge.old);
    const ::RevokedAccount result =
        made(old, {.keys = merge.keys, .until = t, .all_until = merge.all ? t : -1});
    EXPECT_EQ(result.fault, "");
    EXPECT_EQ(result.added, merge.added);
    if (merge.now.is_null()) {
      EXPECT_EQ(result.jwt, "");
      continue;
    }
    ASSERT_NE(result.jwt, "");
    EXPECT_EQ(result.in_all, merge.now.size());
    EXPECT_TRUE(signed_by(result.jwt, operator_.public_key));
    nlohmann::json claims = claims_of(result.jwt);
    EXPECT_EQ(claims["nats"]["revocations"], merge.now);
    EXPECT_EQ(claims["iat"], 1800000000);
    // All else as it was, but the jti, which follows the claims.
    nlohmann::json was = nlohmann::json::parse(old);
    EXPECT_NE(claims["jti"], was["jti"]);
    for (nlohmann::json* each : {&claims, &was}) {
      (*each)["nats"].erase("revocations");
      each->erase("iat");
      each->erase("jti");
    }
    EXPECT_EQ(claims, was);
  }
}

// --compact: "*" until a time moves on only where that drops a key's revocation at or before it,
// and keeps the later ones.
TEST_F(RevokedAccount, ACompactingRevokesEveryKeyOnlyWhereThatDropsRevocations) {
  struct Compact {
    std::string what;
    nlohmann::json old;
    std::int64_t until;
    std::size_t added, dropped;
    nlohmann::json now;  // null where no JWT is made
  };
  const Compact compacts[] = {
      {"drops those at or before, keeps the later",
       {{k1, 5}, {k2, 10}, {k3, 11}},
       10,
       1,
       2,
       {{"*", 10}, {k3, 11}}},
      {"an earlier * moves on", {{"*", 3}, {k1, 5}}, 10, 1, 1, {{"*", 10}}},
      {"none at or before: nothing", {{k1, 11}}, 10, 0, 0, nullptr},
      {"none at all: nothing", nullptr, 10, 0, 0, nullptr},
      {"a later * stays, and what it covers goes", {{"*", 20}, {k1, 5}}, 10, 0, 1, {{"*", 20}}},
  };
  for (const Compact& compact : compacts) {
    SCOPED_TRACE(compact.what);
    const ::RevokedAccount result =
        made(claims_with(compact.old),
             {.keys = {}, .until = 0, .all_until = compact.until, .compact = true});
    EXPECT_EQ(result.fault, "");
    EXPECT_EQ(result.added, compact.added);
    EXPECT_EQ(result.dropped, compact.dropped);
    if (compact.now.is_null()) {
      EXPECT_EQ(result.jwt, "");
      continue;
    }
    ASSERT_NE(result.jwt, "");
    EXPECT_EQ(claims_of(result.jwt)["nats"]["revocations"], compact.now);
  }
}

TEST_F(RevokedAccount, SameInputsGiveTheSameJwtAndClaimsThatCannotBeReadNone) {
  const std::string old = claims_with(nullptr);
  const AddedRevocations asked{.keys = {k1}, .until = 1799999999};
  EXPECT_EQ(made(old, asked).jwt, made(old, asked).jwt);
  EXPECT_NE(made(old, asked).jwt, made(old, asked, 1800000001).jwt);
  const ::RevokedAccount broken = made("{\"nats\":", asked);
  EXPECT_EQ(broken.jwt, "");
  EXPECT_NE(broken.fault, "");
}

}  // namespace
