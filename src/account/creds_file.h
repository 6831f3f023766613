#pragma once

#include <string>
#include <string_view>

#include "system/logger.h"

// A user's creds file, as NATS's tools write it (write_creds, jwt_writer.h, writes it so too):
// its JWT, public, and its seed, read into memory that the crypto library locks and wipes and
// kept there as the secret key that signs a server's nonce. Nothing of the seed is written
// anywhere else, and no message shows it.
class CredsFile {
 public:
  CredsFile() = default;
  // Wipes the key.
  ~CredsFile();
  CredsFile(const CredsFile&) = delete;
  CredsFile& operator=(const CredsFile&) = delete;

  // Reads the creds file at `path`: a regular file, its owner's alone, laid out exactly as NATS
  // writes one, with a user's seed whose key the JWT is for. False, having told `log` why, if
  // it cannot serve.
  bool load(const char* path, const Logger& log);

  const std::string& jwt() const { return jwt_; }
  // The user's public NKey, and the file as messages name it.
  const std::string& user() const { return user_; }
  // The account the user belongs to, as its JWT names it: its issuer_account, or its iss.
  const std::string& account() const { return account_; }
  std::string_view name() const { return name_; }

  // The Ed25519 signature of `message`, 64 bytes, into `signature`.
  void sign(std::string_view message, unsigned char* signature) const;

 private:
  unsigned char* secret_ = nullptr;  // crypto_sign's secret key, in guarded memory
  std::string jwt_, user_, account_, name_;
};
