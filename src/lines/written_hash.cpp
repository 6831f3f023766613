/*
 * Keeps a running BLAKE2b hash in raw storage viewed as libsodium's state: the constructor starts
 * it with no key and a 32-byte result, and each add extends it.
 */
#include "lines/written_hash.h"

#include <sodium.h>

#include <cstring>

static_assert(sizeof(crypto_generichash_state) <= WrittenHash::state_size &&
                  alignof(crypto_generichash_state) <= 64,
              "the state fits the storage kept for it");

namespace {

crypto_generichash_state* state_of(unsigned char* storage) {
  return reinterpret_cast<crypto_generichash_state*>(storage);
}

}  // namespace

WrittenHash::WrittenHash() {
  // sodium_init only picks the fastest code for this CPU; without it the hash is the same.
  if (sodium_init() < 0) {
  }
  crypto_generichash_init(state_of(state_), nullptr, 0, Digest{}.size());
}

void WrittenHash::add(std::string_view bytes) {
  crypto_generichash_update(state_of(state_), reinterpret_cast<const unsigned char*>(bytes.data()),
                            bytes.size());
  size_ += bytes.size();
}

WrittenHash::Digest WrittenHash::digest() const {
  // Finalising uses a state up, so it runs on a copy, aligned like the original, and state_ can
  // still take more bytes.
  alignas(64) unsigned char copy[sizeof state_];
  std::memcpy(copy, state_, sizeof state_);
  Digest digest{};
  crypto_generichash_final(state_of(copy), digest.data(), digest.size());
  return digest;
}
