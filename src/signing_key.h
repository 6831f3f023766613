#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "logger.h"

// The account's key that signs the nodes' user JWTs: its seed, read from SEED_FILE into memory
// that the crypto library locks and wipes, and what the account's own JWT, ACCOUNT_JWT, says of
// it: the account's key, and whether the signing key is scoped, its template then granting each
// node exactly central.>, errorCentral.> and its own subjects. Both files are checked before
// any input is read, and the seed is written nowhere.
class SigningKey {
 public:
  SigningKey() = default;
  // Wipes the key.
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // Reads and checks both files at the time `now` (seconds since 1970); false, having told
  // `log` why, if either cannot serve.
  bool load(const char* seed_file, const char* account_file, std::int64_t now, const Logger& log);

  // The signing key's public key, the account's, and whether they are one.
  const std::string& issuer() const { return issuer_; }
  const std::string& account() const { return account_; }
  // Whether the account scopes the key with the nodes' template: then a JWT carries no
  // permissions of its own.
  bool scoped() const { return scoped_; }

  // The Ed25519 signature of `message`, 64 bytes, into `signature`.
  void sign(std::string_view message, unsigned char* signature) const;

  // The steps of load(); take_account checks the account's JWT `text`, named `name`.
  bool load_seed(const char* seed_file, const Logger& log);
  bool check_account(const char* account_file, std::int64_t now, const Logger& log);
  bool take_account(std::string text, std::string_view name, std::int64_t now, const Logger& log);

 private:
  unsigned char* secret_ = nullptr;  // crypto_sign's secret key, in guarded memory
  std::string issuer_;
  std::string account_;
  std::string seed_name_;  // SEED_FILE, for messages
  bool scoped_ = false;
};

// base64url without padding, as JWTs use it; appended to `text`.
void append_base64url(std::string& text, std::string_view bytes);
std::string base64url(std::string_view bytes);
// The bytes of base64url text without padding; false if it is none.
bool from_base64url(std::string_view text, std::string& bytes);
