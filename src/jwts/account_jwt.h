#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "jwts/signing_key.h"
#include "system/logger.h"

// The account's JWT, ACCOUNT_JWT, as far as the nodes' JWTs rest on it: an account's claims,
// signed by the operator they name and not expired, that list the key of SEED_FILE as one of
// the account's signing keys (or are that key's own account), perhaps with a scope whose
// template then grants each node its subjects (user_scope.h). Checked before any input is read.
// The largest account JWT that node-users reads or writes: NATS's largest max_payload, since a
// push of the JWT to the servers is one message; and the size past which it warns.
constexpr std::size_t most_account_jwt = std::size_t{64} << 20;
constexpr std::size_t large_account_jwt = std::size_t{768} << 10;

// Whether an account JWT of `size` bytes may serve: refused past most_account_jwt (told as
// `refused`, then " is longer than 67108864 bytes"), and, with `warns`, warned of past
// large_account_jwt, with `name` naming it: a run that shrinks it does not warn.
bool account_jwt_size_fits(std::size_t size, std::string_view name, std::string_view refused,
                           const Logger& log, bool warns = true);
// The max_payload that a push of an account JWT of `size` bytes needs: its size and room for a
// message's headers, in whole MiB.
std::size_t push_payload(std::size_t size);

class AccountJwt {
 public:
  // Before load(): the run shrinks the account's revocations (--compact, or --renew-all with
  // --revoke), and need not warn that it is large.
  void shrunk_by_this_run() { warns_large_ = false; }
  // Reads the file at `path` and takes it, as read_text() does.
  bool load(const char* path, const SigningKey& signer, std::int64_t now, const Logger& log);
  // Takes `text`, named `name` in messages, as the account of `signer` at the time `now`
  // (seconds since 1970); false, having told `log` why, if it cannot serve.
  bool read_text(std::string text, std::string_view name, const SigningKey& signer,
                 std::int64_t now, const Logger& log);
  // The same with no signing key: the account's JWT as it stands, to push it, or to tell an
  // earlier JWT of it.
  bool load(const char* path, std::int64_t now, const Logger& log);
  bool read_text(std::string text, std::string_view name, std::int64_t now, const Logger& log) {
    return read_text(std::move(text), name, nullptr, now, log);
  }

  // The account's public key; the operator's key that signed it, its own or one of its signing
  // keys.
  const std::string& key() const { return key_; }
  const std::string& issuer() const { return issuer_; }
  // The JWT as ACCOUNT_JWT holds it, line ends dropped; its claims' text; its iat, 0 for none.
  const std::string& text() const { return text_; }
  const std::string& claims() const { return claims_; }
  std::int64_t issued() const { return issued_; }
  // Whether the account scopes the signing key with the nodes' template: then a JWT carries no
  // permissions of its own.
  bool scoped() const { return scoped_; }
  // The time at or before which the account revokes the JWTs of user key `key`, by its own
  // revocation or that of every key ("*"), the later of the two; none if neither stands. A JWT
  // issued at I is revoked when that time is at or after I.
  std::optional<std::int64_t> revoked_until(std::string_view key) const;

 private:
  bool read(const char* path, const SigningKey* signer, std::int64_t now, const Logger& log);
  bool warns_large_ = true;
  bool read_text(std::string text, std::string_view name, const SigningKey* signer,
                 std::int64_t now, const Logger& log);

  std::string key_, issuer_, text_, claims_;
  std::int64_t issued_ = 0;
  bool scoped_ = false;
  // Looked up by a view, so that a node's lookup allocates nothing.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>()(text);
    }
  };
  // By user key, "*" for every key.
  std::unordered_map<std::string, std::int64_t, TextHash, std::equal_to<>> revocations_;
};
