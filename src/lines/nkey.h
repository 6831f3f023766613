#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "system/logger.h"

// The characters of a user's public NKey.
inline constexpr std::size_t user_nkey_size = 56;

// The 32 bytes of an Ed25519 public key, as a user's NKey carries them.
using PublicKey = std::array<std::uint8_t, 32>;

enum class NkeyForm {
  user_key,      // a user's public NKey
  unsafe_bytes,  // holds a byte other than an ASCII letter or digit
  seed,          // starts with 'S', as a private seed does
  empty,         // no characters at all
  wrong_length,  // not 56 characters
  lower_case,    // 56 characters, some of them lower-case letters
  bad_checksum,  // a user's public NKey but for its checksum: a character mistyped
  not_user_key,  // anything else: alphabet or key type
};

// Reads `text` as a user's public NKey: 56 characters of base32 (RFC 4648: A-Z and 2-7, no
// padding) that decode to 35 bytes: the prefix byte 20 << 3, which shows as the leading 'U', the
// 32 bytes of the public key, and the CRC-16/XMODEM of those 33 bytes, low byte first. On
// NkeyForm::user_key, `key` holds the 32 bytes; otherwise the result says what `text` is instead,
// in the order above: the first that applies.
NkeyForm read_user_nkey(std::string_view text, PublicKey& key);

// The prefix bytes of the kinds of NKey, as the first character shows them.
inline constexpr std::uint8_t operator_prefix = 14 << 3;  // O...
inline constexpr std::uint8_t account_prefix = 0;         // A...
inline constexpr std::uint8_t user_prefix = 20 << 3;      // U...

// Reads `text` as the public NKey of kind `prefix`, as read_user_nkey reads a user's, but
// slowly, for the few keys that are not the nodes'; false if it is none.
bool read_public_nkey(std::string_view text, std::uint8_t prefix, PublicKey& key);

// Reads `text` as the private seed of a key of kind `prefix`: 58 characters of base32 that
// decode to two bytes that say "seed of that kind", the 32 bytes of the Ed25519 seed, and the
// CRC-16/XMODEM of those 34, low byte first. False if it is none. Nothing of it is left but in
// `seed`.
bool read_nkey_seed(std::string_view text, std::uint8_t prefix, std::uint8_t* seed);

// The public NKey of kind `prefix` for these bytes.
std::string public_nkey(std::uint8_t prefix, const std::uint8_t* key);

// The characters of a private seed.
inline constexpr std::size_t nkey_seed_size = 58;

// Writes the private seed of kind `prefix` for the 32 bytes of `seed`, as read_nkey_seed reads
// it, into `text`, which holds nkey_seed_size characters: memory the caller keeps and wipes.
// Nothing of it is left elsewhere.
void write_nkey_seed(std::uint8_t prefix, const std::uint8_t* seed, char* text);

// What a message says of a key of `form`, other than NkeyForm::user_key, that is `size`
// characters long: the parts of the reason, one after the other.
class NkeyFaultReason {
 public:
  NkeyFaultReason(NkeyForm form, std::size_t size);
  // Its parts point into it.
  NkeyFaultReason(const NkeyFaultReason&) = delete;
  NkeyFaultReason& operator=(const NkeyFaultReason&) = delete;

  std::span<const std::string_view> parts() const { return {parts_.data(), count_}; }

 private:
  Decimal size_;
  std::array<std::string_view, 3> parts_{};
  std::size_t count_ = 0;
};
