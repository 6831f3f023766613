/*
 * Turns the seed in a file into an Ed25519 key pair and signs messages with the secret half.
 * load() must succeed before sign() is called, since it fills the secret that sign() reads and the
 * destructor frees. The file's text and the seed are freed before load() returns, while the secret
 * stays registered for wiping on an ending signal until the object is destroyed.
 */
#include "jwts/signing_key.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lines/nkey.h"
#include "system/ending_signals.h"
#include "system/io.h"
#include "system/named_file.h"

namespace {

// A seed file holds a seed of 58 characters and a line end; room for a little more, to tell.
constexpr std::size_t seed_file_room = 256;

}  // namespace

SigningKey::~SigningKey() {
  if (secret_ == nullptr) return;
  // Unregistered before it is freed, or an ending signal in between would wipe memory already
  // released.
  ending_signals::wipe_no_more(secret_);
  sodium_free(secret_);
}

bool SigningKey::load(const char* seed_file, const Logger& log, Kind kind) {
  // Must come before the sodium_malloc() calls below; a repeated call returns 1, so only a
  // negative result is a failure.
  if (sodium_init() < 0) {
    log.error({"the crypto library cannot start"});
    return false;
  }
  seed_name_ = printable(seed_file);
  const std::string& name = seed_name_;
  const int fd = open_secret_file(seed_file, name, "a seed", log);
  if (fd < 0) return false;
  // The seed's text and its bytes lie in guarded memory only, wiped when freed.
  auto* text = static_cast<char*>(sodium_malloc(seed_file_room));
  auto* seed = static_cast<unsigned char*>(sodium_malloc(crypto_sign_SEEDBYTES));
  secret_ = static_cast<unsigned char*>(sodium_malloc(crypto_sign_SECRETKEYBYTES));
  // Registered while still empty, so that the key is covered from the moment it is written.
  if (secret_ != nullptr) ending_signals::wipe_on_end(secret_, crypto_sign_SECRETKEYBYTES);
  if (text == nullptr || seed == nullptr || secret_ == nullptr) {
    close(fd);
    sodium_free(text);
    sodium_free(seed);
    log.error({"keeping the seed of ", name, ": out of memory"});
    return false;
  }
  std::size_t size = 0;
  ssize_t got;
  while (size < seed_file_room && (got = read_some(fd, text + size, seed_file_room - size)) > 0) {
    size += static_cast<std::size_t>(got);
  }
  // Saved before close() and the calls after it can change errno; it is used only if the last read
  // failed.
  const int error = errno;
  close(fd);
  std::string_view held(text, size);
  // One line end at most is dropped, "\n" or "\r\n"; anything else left over stays part of the
  // seed's text.
  if (held.ends_with('\n')) held.remove_suffix(1);
  if (held.ends_with('\r')) held.remove_suffix(1);
  const bool for_account = kind == Kind::account;
  const std::uint8_t prefix = for_account ? account_prefix : operator_prefix;
  std::string_view fault;
  // A full buffer cannot tell whether more follows, so a file of exactly 256 bytes is refused too.
  if (size == seed_file_room) {
    fault = " holds more than a seed";
  } else if (read_nkey_seed(held, prefix, seed)) {
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    crypto_sign_seed_keypair(public_key, secret_, seed);
    issuer_ = public_nkey(prefix, public_key);
  } else if (!for_account) {
    // The other prefixes are tried only to word the refusal: no key pair is derived from what they
    // read.
    fault = read_nkey_seed(held, account_prefix, seed) || read_nkey_seed(held, user_prefix, seed)
                ? " holds no operator's seed: --revoke takes the seed of the key that signed the "
                  "account's JWT, SO..."
                : " holds no operator seed with a valid checksum";
  } else if (read_nkey_seed(held, user_prefix, seed)) {
    fault = " holds a user's seed: the JWTs are signed by an account's signing key";
  } else if (read_nkey_seed(held, operator_prefix, seed)) {
    fault = " holds an operator's seed: the JWTs are signed by an account's signing key";
  } else if (PublicKey key; read_public_nkey(held, account_prefix, key)) {
    fault = " holds a public key: the JWTs are signed with the key's seed, SA...";
  } else {
    fault = " holds no account seed with a valid checksum";
  }
  sodium_free(text);
  sodium_free(seed);
  // A failed read is told ahead of any fault, which may come only from the text being cut short.
  if (got < 0) {
    log.error({"reading ", name, ": ", std::strerror(error)});
    return false;
  }
  if (!fault.empty()) {
    log.error({name, fault});
    return false;
  }
  return true;
}

void SigningKey::sign(std::string_view message, unsigned char* signature) const {
  // The length is not asked for, as a detached signature is always crypto_sign_BYTES long. The
  // secret is only read, so the pool's threads can sign at once.
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), secret_);
}
