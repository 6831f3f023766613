#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "support/test_keys.h"

// JWTs for the tests, made with libsodium and a JSON library apart from the program's own code:
// an operator's, an account's with its signing keys, and their decoding.

// An Ed25519 key pair from 32 bytes of seed, as NKeys: the public key and the seed's text.
struct TestKey {
  std::string public_key;
  std::string seed;
  KeyBytes seed_bytes;
};
TestKey test_key(std::uint8_t type, std::uint64_t n);

// A JWT of these claims, signed by `signer`; or of claims written as `claims_text`, byte for
// byte.
std::string sign_jwt(const nlohmann::json& claims, const TestKey& signer);
std::string sign_jwt(const std::string& claims_text, const TestKey& signer);

// An operator's self-signed JWT.
std::string operator_jwt(const TestKey& operator_key);

// The scope template that grants each node exactly its three patterns.
nlohmann::json node_scope();
// An account's signing keys: `signer`, scoped to the nodes by `scope` (node_scope() if null).
nlohmann::json scoped_signing_keys(const TestKey& signer, const nlohmann::json& scope = nullptr);
// The same, as NATS's JavaScript library (nats-io/jwt.js) writes it: newScopedSigner with the
// nodes' pub and sub and `resp: undefined` puts in its defaults, which limit nothing, for the
// rest. (Its default resp, {"max":0,"ttl":0}, would let a node answer any request it gets.)
nlohmann::json javascript_scope();

// The account's JWT, signed by the operator, with these signing keys (strings, or objects of
// kind user_scope).
std::string account_jwt(const TestKey& operator_key, const TestKey& account,
                        const nlohmann::json& signing_keys, std::int64_t expires = 0);

// A JWT's claims and whether its signature is that of the key whose public NKey is `signer`.
nlohmann::json claims_of(const std::string& jwt);
std::string claims_text_of(const std::string& jwt);
bool signed_by(const std::string& jwt, const std::string& signer);
// The jti that claims written as `claims_text` must hold: the SHA-256 of that text with the jti's
// value emptied, in base32.
std::string jti_for(const std::string& claims_text);

// A creds file's text, as NATS's tools write one, for a user of `account`: its JWT signed by
// `signer`, the account's own key or a signing key of it (then naming the account as its
// issuer_account), and the user's seed.
std::string creds_text(const TestKey& user, const TestKey& account, const TestKey& signer);
