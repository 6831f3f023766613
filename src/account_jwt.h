#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "logger.h"
#include "signing_key.h"

// The account's JWT, ACCOUNT_JWT, as far as the nodes' JWTs rest on it: an account's claims,
// signed by the operator they name and not expired, that list the key of SEED_FILE as one of
// the account's signing keys (or are that key's own account), perhaps with a scope whose
// template then grants each node its subjects (user_scope.h). Checked before any input is read.
class AccountJwt {
 public:
  // Reads the file at `path` and takes it, as take() does.
  bool load(const char* path, const SigningKey& signer, std::int64_t now, const Logger& log);
  // Takes `text`, named `name` in messages, as the account of `signer` at the time `now`
  // (seconds since 1970); false, having told `log` why, if it cannot serve.
  bool take(std::string text, std::string_view name, const SigningKey& signer, std::int64_t now,
            const Logger& log);

  // The account's public key.
  const std::string& key() const { return key_; }
  // Whether the account scopes the signing key with the nodes' template: then a JWT carries no
  // permissions of its own.
  bool scoped() const { return scoped_; }

 private:
  std::string key_;
  bool scoped_ = false;
};
