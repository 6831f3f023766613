#include "nkey.h"

#include <algorithm>
#include <cstddef>

namespace {

constexpr std::size_t encoded_size = 56;  // 35 bytes in 5-bit characters
constexpr std::uint8_t user_prefix = 20 << 3;

// Each byte's base32 value (0 to 31), or one of these flags; the flags of a text are the bitwise
// or of its bytes' entries, so one pass tells its alphabet and decodes it.
constexpr std::uint8_t not_base32 = 0x20;  // an ASCII letter or digit outside the alphabet
constexpr std::uint8_t unsafe = 0x40;      // any other byte

constexpr std::array<std::uint8_t, 256> base32_values = [] {
  std::array<std::uint8_t, 256> values{};
  for (unsigned byte = 0; byte < values.size(); ++byte) {
    if (byte >= 'A' && byte <= 'Z') {
      values[byte] = static_cast<std::uint8_t>(byte - 'A');
    } else if (byte >= '2' && byte <= '7') {
      values[byte] = static_cast<std::uint8_t>(byte - '2' + 26);
    } else if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')) {
      values[byte] = not_base32;
    } else {
      values[byte] = unsafe;
    }
  }
  return values;
}();

// CRC-16/XMODEM: polynomial 0x1021, initial value 0, no reflection, no final xor; a byte a step.
constexpr std::array<std::uint16_t, 256> crc16_steps = [] {
  std::array<std::uint16_t, 256> steps{};
  for (unsigned byte = 0; byte < steps.size(); ++byte) {
    unsigned crc = byte << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1;
    steps[byte] = static_cast<std::uint16_t>(crc);
  }
  return steps;
}();

std::uint8_t byte_flags(std::string_view text) {
  std::uint8_t flags = 0;
  for (char c : text) flags |= base32_values[static_cast<unsigned char>(c)];
  return flags;
}

}  // namespace

NkeyForm read_user_nkey(std::string_view text, PublicKey& key) {
  std::array<std::uint8_t, encoded_size * 5 / 8> raw;
  std::uint8_t flags = 0;
  if (text.size() == encoded_size) {
    // Eight characters make five bytes.
    for (std::size_t block = 0; block < encoded_size / 8; ++block) {
      std::uint64_t bits = 0;
      for (std::size_t i = 0; i < 8; ++i) {
        const std::uint8_t value = base32_values[static_cast<unsigned char>(text[block * 8 + i])];
        flags |= value;
        bits = bits << 5 | (value & 31U);
      }
      for (std::size_t i = 0; i < 5; ++i) {
        raw[block * 5 + i] = static_cast<std::uint8_t>(bits >> (32 - 8 * i));
      }
    }
  } else {
    flags = byte_flags(text) | not_base32;
  }
  if ((flags & unsafe) != 0) return NkeyForm::unsafe_bytes;
  if (text.starts_with('S')) return NkeyForm::seed;
  if ((flags & not_base32) != 0 || raw[0] != user_prefix) return NkeyForm::not_user_key;

  unsigned crc = 0;
  for (std::size_t i = 0; i < 1 + key.size(); ++i) {
    crc = (crc << 8 & 0xffff) ^ crc16_steps[(crc >> 8) ^ raw[i]];
  }
  if (crc != (raw[33] | static_cast<unsigned>(raw[34]) << 8)) return NkeyForm::not_user_key;
  std::copy_n(raw.begin() + 1, key.size(), key.begin());
  return NkeyForm::user_key;
}
