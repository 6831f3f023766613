/*
 * Builds and takes apart signed tokens for the tests. The makers of operator, account and user
 * claims all end in the text overload of sign_jwt, which encodes header and claims, joins them
 * with a dot and signs that. The readers go the other way: they cut the token at its dots, decode
 * a part, and parse it or check it against a public key. Keys come from test_key, which also
 * initialises libsodium, so it belongs before the rest.
 */
#include "support/test_jwt.h"

#include <sodium.h>

#include <stdexcept>
#include <vector>

#include "jwts/jwt_writer.h"

namespace {

std::string base64url_of(const std::string& bytes) {
  // The length libsodium gives includes a terminating NUL: 3 bytes need 4 characters but reserve
  // 5. The resize below cuts the text at that NUL, which would otherwise end up inside the token.
  std::string text(
      sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  text.resize(text.find('\0'));
  return text;
}

std::string bytes_of(const std::string& text) {
  // Four characters decode to at most three bytes, so a buffer as long as the text is large
  // enough; `size` then gives the true length.
  std::string bytes(text.size(), '\0');
  std::size_t size = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), nullptr, &size, nullptr,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    throw std::runtime_error("not base64url: " + text);
  }
  bytes.resize(size);
  return bytes;
}

// The public key bytes of a public NKey's text, by decoding base32 plainly.
KeyBytes public_bytes(const std::string& text) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string bytes;
  unsigned held = 0, bits = 0;
  for (const char c : text) {
    // Each character adds 5 bits at the low end, and a byte is taken once 8 are held. For "UA", 20
    // then 0 make 640 in 10 bits; 640 >> 2 is 160, the user prefix, and 2 bits wait for the next
    // character. Older bits run off the top of `held` harmlessly, since the mask keeps just the
    // byte wanted.
    held = held << 5 | static_cast<unsigned>(alphabet.find(c));
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>(held >> bits & 0xff);
    }
  }
  KeyBytes key;
  // Byte 0 is the type prefix, so the key starts at 1. The two checksum bytes after it are not
  // checked here, and the text must decode to at least 33 bytes.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(bytes[1 + i]);
  return key;
}

}  // namespace

TestKey test_key(std::uint8_t type, std::uint64_t n) {
  // sodium_init returns 1 when it has run before, so calling this for many keys is fine; a
  // negative result alone means failure.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  TestKey key;
  key.seed_bytes = key_bytes(n);
  unsigned char public_key[32], secret[64];
  // The pair follows from the seed alone, so the same `type` and `n` give the same key in any run.
  // The secret is not kept: sign_jwt derives it again from seed_bytes.
  crypto_sign_seed_keypair(public_key, secret, key.seed_bytes.data());
  KeyBytes bytes;
  std::copy(public_key, public_key + 32, bytes.begin());
  key.public_key = encode_public_key(type, bytes);
  key.seed = encode_seed(type, key.seed_bytes);
  return key;
}

std::string sign_jwt(const nlohmann::json& claims, const TestKey& signer) {
  // dump() writes compact JSON with object keys in sorted order, whatever order the claims were
  // given in. A test that needs another order or spacing passes the text itself.
  return sign_jwt(claims.dump(), signer);
}

std::string sign_jwt(const std::string& claims_text, const TestKey& signer) {
  // The signature covers the encoded text, dot included, not the JSON. Changing a character of
  // either part afterwards therefore breaks it.
  const std::string signed_part =
      base64url_of(R"({"typ":"JWT","alg":"ed25519-nkey"})") + "." + base64url_of(claims_text);
  unsigned char public_key[32], secret[64], signature[64];
  crypto_sign_seed_keypair(public_key, secret, signer.seed_bytes.data());
  crypto_sign_detached(signature, nullptr,
                       reinterpret_cast<const unsigned char*>(signed_part.data()),
                       signed_part.size(), secret);
  return signed_part + "." + base64url_of(std::string(reinterpret_cast<char*>(signature), 64));
}

std::string operator_jwt(const TestKey& operator_key) {
  return sign_jwt({{"jti", "OPERATOR"},
                   {"iat", 1700000000},
                   {"iss", operator_key.public_key},
                   {"sub", operator_key.public_key},
                   {"name", "test operator"},
                   {"nats", {{"type", "operator"}, {"version", 2}}}},
                  operator_key);
}

nlohmann::json node_scope() {
  // The same three patterns serve for pub and sub. nats-server puts the user's own name in place
  // of {{name()}}, so one template fits all nodes.
  const nlohmann::json allow = {"central.>", "errorCentral.>", "{{name()}}.>"};
  return {{"pub", {{"allow", allow}}},
          {"sub", {{"allow", allow}}},
          {"subs", -1},
          {"data", -1},
          {"payload", -1}};
}

nlohmann::json scoped_signing_keys(const TestKey& signer, const nlohmann::json& scope) {
  return nlohmann::json::array({{{"kind", "user_scope"},
                                 {"key", signer.public_key},
                                 {"role", "nodes"},
                                 {"template", scope.is_null() ? node_scope() : scope}}});
}

nlohmann::json javascript_scope() {
  // In the order it writes them: its defaults, then the fields given.
  return nlohmann::json::parse(R"({"data":-1,"payload":-1,"subs":-1,"src":[],"times":[],
    "locale":"","pub":{"allow":["central.>","errorCentral.>","{{name()}}.>"]},
    "sub":{"allow":["central.>","errorCentral.>","{{name()}}.>"]},"bearer_token":false,
    "allowed_connection_types":[]})");
}

std::string account_jwt(const TestKey& operator_key, const TestKey& account,
                        const nlohmann::json& signing_keys, std::int64_t expires) {
  nlohmann::json claims = {{"jti", "ACCOUNT"},
                           {"iat", 1700000000},
                           {"iss", operator_key.public_key},
                           {"sub", account.public_key},
                           {"name", "nodes"},
                           {"nats",
                            {{"signing_keys", signing_keys},
                             {"limits",
                              {{"subs", -1},
                               {"conn", -1},
                               {"leaf", -1},
                               {"imports", -1},
                               {"exports", -1},
                               {"data", -1},
                               {"payload", -1},
                               {"wildcards", true}}},
                             {"type", "account"},
                             {"version", 2}}}};
  // Zero stands for no expiry: the claim is then left out rather than written as 0.
  if (expires != 0) claims["exp"] = expires;
  return sign_jwt(claims, operator_key);
}

nlohmann::json claims_of(const std::string& jwt) {
  return nlohmann::json::parse(claims_text_of(jwt));
}

std::string claims_text_of(const std::string& jwt) {
  // The claims lie between the first two dots: with dots at 3 and 10, substr(4, 6) takes
  // characters 4 to 9.
  const std::size_t first = jwt.find('.'), second = jwt.find('.', first + 1);
  return bytes_of(jwt.substr(first + 1, second - first - 1));
}

bool signed_by(const std::string& jwt, const std::string& signer) {
  // The signed text is all that precedes the last dot, so `second` serves both as the place to cut
  // and as the length to verify.
  const std::size_t second = jwt.rfind('.');
  const std::string signature = bytes_of(jwt.substr(second + 1));
  const KeyBytes key = public_bytes(signer);
  // The size is checked first because the verify call reads 64 bytes from the pointer whatever the
  // string holds.
  return signature.size() == 64 &&
         crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(jwt.data()), second,
                                     key.data()) == 0;
}

std::string jti_for(const std::string& claims_text) {
  std::string unnamed = claims_text;
  const std::string head = R"("jti":")";
  const std::size_t from = unnamed.find(head);
  if (from == std::string::npos) return "";
  const std::size_t value = from + head.size();
  // Only the value between the quotes goes: {"jti":"ABC","iat":1} becomes {"jti":"","iat":1}. The
  // rest must stay byte for byte, as the hash is of the text and not of the parsed claims. The
  // search expects no space after the colon.
  unnamed.erase(value, unnamed.find('"', value) - value);
  std::vector<std::uint8_t> hash(crypto_hash_sha256_BYTES);
  crypto_hash_sha256(hash.data(), reinterpret_cast<const unsigned char*>(unnamed.data()),
                     unnamed.size());
  return base32(hash);
}

std::string creds_text(const TestKey& user, const TestKey& account, const TestKey& signer) {
  nlohmann::json claims = {
      {"jti", "USER"},          {"iat", 1700000000}, {"iss", signer.public_key},
      {"sub", user.public_key}, {"name", "pusher"},  {"nats", {{"type", "user"}, {"version", 2}}}};
  // A signing key's public key does not tell which account it belongs to, so the claims name the
  // account; when the account signs itself, `iss` already does.
  if (signer.public_key != account.public_key) {
    claims["nats"]["issuer_account"] = account.public_key;
  }
  return std::string(creds_head) + sign_jwt(claims, signer) + std::string(creds_middle) +
         user.seed + std::string(creds_tail);
}
