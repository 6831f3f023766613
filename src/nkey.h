#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "logger.h"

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
