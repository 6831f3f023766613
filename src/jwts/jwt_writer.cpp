/*
 * Makes NKeys, signs claims into JWTs and lays out creds files, with seeds and secret keys held in
 * libsodium's guarded memory. NewKey::make() must have returned true before seed() or sign() is
 * used; signed_jwt() then signs through the key, and write_creds() copies its seed into a
 * SecretText sized for the whole file.
 */
#include "jwts/jwt_writer.h"

#include <sys/resource.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "lines/encodings.h"
#include "lines/nkey.h"

SecretText::~SecretText() { sodium_free(data_); }

bool SecretText::reserve(std::size_t size) {
  sodium_free(data_);
  // Zeroed before the allocation, so that a failure leaves an empty text with no room, not sizes
  // that describe freed memory.
  size_ = room_ = 0;
  data_ = static_cast<char*>(sodium_malloc(size));
  if (data_ == nullptr) return false;
  room_ = size;
  return true;
}

void SecretText::append(std::string_view text) {
  std::memcpy(grow(text.size()), text.data(), text.size());
}

char* SecretText::grow(std::size_t size) {
  // size_ never exceeds room_, so this subtraction cannot wrap, as size_ + size could: with room
  // 10 and 8 used, 3 more aborts.
  if (size > room_ - size_) std::abort();  // a caller's miscount: never write past the room
  char* at = data_ + size_;
  size_ += size;
  return at;
}

NewKey::~NewKey() { sodium_free(secret_); }

bool NewKey::make(std::uint8_t prefix) {
  sodium_free(secret_);
  secret_ = static_cast<unsigned char*>(sodium_malloc(crypto_sign_SECRETKEYBYTES));
  auto* seed = static_cast<unsigned char*>(sodium_malloc(crypto_sign_SEEDBYTES));
  // Every allocation is settled before a key is made. After a failure secret_ may be null, and
  // public_key_ keeps its earlier value.
  const bool room = secret_ != nullptr && seed != nullptr && seed_.reserve(nkey_seed_size);
  if (room) {
    randombytes_buf(seed, crypto_sign_SEEDBYTES);
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    crypto_sign_seed_keypair(public_key, secret_, seed);
    public_key_ = public_nkey(prefix, public_key);
    write_nkey_seed(prefix, seed, seed_.grow(nkey_seed_size));
  }
  // Reached on both paths: the raw seed is wiped here, and freeing null does nothing.
  sodium_free(seed);
  return room;
}

void NewKey::sign(std::string_view message, unsigned char* signature) const {
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), secret_);
}

std::string signed_jwt(nlohmann::json claims, const JwtSigner& sign) {
  // The hash needs a "jti" that is present but empty. nlohmann's default object sorts its keys, so
  // equal claims dump to equal text.
  claims["jti"] = "";
  const std::string unnamed = claims.dump();
  std::array<char, jti_size> jti;
  jti_of(unnamed, jti.data());
  claims["jti"] = std::string(jti.data(), jti.size());
  std::string jwt = base64url(jwt_header);
  jwt += '.';
  append_base64url(jwt, claims.dump());
  std::array<unsigned char, crypto_sign_BYTES> signature;
  // Signed before the second '.' is added, because the signature covers just the header, the first
  // '.' and the claims.
  sign(jwt, signature.data());
  jwt += '.';
  append_base64url(jwt, {reinterpret_cast<const char*>(signature.data()), signature.size()});
  return jwt;
}

std::string signed_jwt(const nlohmann::json& claims, const NewKey& signer) {
  // A lambda converts to JwtSigner and not to NewKey, so this calls the overload above, not
  // itself.
  return signed_jwt(claims, [&signer](std::string_view message, unsigned char* signature) {
    signer.sign(message, signature);
  });
}

bool write_creds(std::string_view jwt, const NewKey& user, SecretText& creds) {
  // Must sum the same pieces that the loop appends: one left out here would make grow() abort.
  if (!creds.reserve(creds_head.size() + jwt.size() + creds_middle.size() + user.seed().size() +
                     creds_tail.size())) {
    return false;
  }
  for (const std::string_view piece : {creds_head, jwt, creds_middle, user.seed(), creds_tail}) {
    creds.append(piece);
  }
  return true;
}

void keep_secrets_from_cores() {
  // The hard limit is zero too, so an unprivileged process cannot raise it again.
  const rlimit no_core{.rlim_cur = 0, .rlim_max = 0};
  setrlimit(RLIMIT_CORE, &no_core);
#ifdef __linux__
  // Linux does not apply the size limit to cores piped to a handler; a process that is not
  // dumpable makes none of those either.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}
