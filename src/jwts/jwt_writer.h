#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

// What makes the JWTs of an operator and its accounts: new keys, text kept secret, and JWTs
// signed from claims built as JSON. Setup work, done a few times a run, not a node's.

// Text in memory that the crypto library guards and wipes when it goes: a seed, a creds file.
class SecretText {
 public:
  SecretText() = default;
  ~SecretText();
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  // Room for `size` characters; false if the memory cannot be had. Drops what it held.
  bool reserve(std::size_t size);
  // Appends `text`, which must fit in the room reserved.
  void append(std::string_view text);
  std::string_view text() const { return {data_, size_}; }
  // For a writer of exactly `size` characters at once, which must fit: what it writes is kept.
  char* grow(std::size_t size);

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0, room_ = 0;
};

// A new Ed25519 key of one kind of NKey, from the crypto library's random bytes: its public
// NKey, and its seed's text, which stays in guarded memory.
class NewKey {
 public:
  NewKey() = default;
  ~NewKey();
  NewKey(const NewKey&) = delete;
  NewKey& operator=(const NewKey&) = delete;

  // Makes a key of kind `prefix` (nkey.h); false if guarded memory cannot be had. The crypto
  // library must have started (sodium_init).
  bool make(std::uint8_t prefix);
  const std::string& public_key() const { return public_key_; }
  std::string_view seed() const { return seed_.text(); }
  // The Ed25519 signature of `message`, 64 bytes, into `signature`.
  void sign(std::string_view message, unsigned char* signature) const;

 private:
  unsigned char* secret_ = nullptr;  // crypto_sign's secret key, in guarded memory
  SecretText seed_;
  std::string public_key_;
};

// What signs a JWT: the 64 bytes of the signature of `message` into `signature`.
using JwtSigner = std::function<void(std::string_view message, unsigned char* signature)>;

// The JWT of `claims`, signed by `sign`: the header {"typ":"JWT","alg":"ed25519-nkey"}, and the
// claims with their "jti" set to the base32 of the SHA-256 of the claims with an empty jti, so
// that the same claims give the same jti, and any other claims another.
std::string signed_jwt(nlohmann::json claims, const JwtSigner& sign);
std::string signed_jwt(const nlohmann::json& claims, const NewKey& signer);

// The creds file's layout, as NATS's tools write it and its clients look for it: the head, the
// JWT, the middle, the user's seed and the tail. Written by write_creds and read by CredsFile.
inline constexpr std::string_view creds_head = "-----BEGIN NATS USER JWT-----\n";
inline constexpr std::string_view creds_middle =
    "\n------END NATS USER JWT------\n"
    "\n"
    "************************* IMPORTANT *************************\n"
    "NKEY Seed printed below can be used to sign and prove identity.\n"
    "NKEYs are sensitive and should be treated as secrets.\n"
    "\n"
    "-----BEGIN USER NKEY SEED-----\n";
inline constexpr std::string_view creds_tail =
    "\n------END USER NKEY SEED------\n"
    "\n"
    "*************************************************************\n";

// A creds file, as NATS's clients read it: the user's JWT and its seed, each between its
// header and footer lines, into `creds`; false if guarded memory cannot be had.
bool write_creds(std::string_view jwt, const NewKey& user, SecretText& creds);

// No core file may hold a secret key: SIGQUIT and SIGXCPU would write one.
void keep_secrets_from_cores();
