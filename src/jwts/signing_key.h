#pragma once

#include <string>
#include <string_view>

#include "system/logger.h"

// The account's key that signs the nodes' user JWTs: its seed, read from SEED_FILE into memory
// that the crypto library locks and wipes, before any input is read. The seed is written
// nowhere, and an ending signal wipes it too (ending_signals.h).
class SigningKey {
 public:
  SigningKey() = default;
  // Wipes the key.
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // Whose key it is: an account's, that signs the nodes' JWTs (--jwt), or an operator's, its own
  // or one of its signing keys, that signs the account's JWT (--revoke).
  enum class Kind { account, operator_key };
  // Reads and checks the seed in `seed_file`: one of `kind`, with a valid checksum, in a file
  // that only its owner may read. False, having told `log` why, if it cannot serve.
  bool load(const char* seed_file, const Logger& log, Kind kind = Kind::account);

  // The signing key's public key, and SEED_FILE as messages name it.
  const std::string& issuer() const { return issuer_; }
  std::string_view name() const { return seed_name_; }

  // The Ed25519 signature of `message`, 64 bytes, into `signature`.
  void sign(std::string_view message, unsigned char* signature) const;

 private:
  unsigned char* secret_ = nullptr;  // crypto_sign's secret key, in guarded memory
  std::string issuer_;
  std::string seed_name_;
};
