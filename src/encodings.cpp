/*
 * Turns bytes into base32 or base64url text without padding, and base64url back into bytes. Each
 * loop shifts its input into `held`, takes whole groups off the top and masks them away, so that
 * only a few leftover bits are carried on.
 */
#include "encodings.h"

#include <array>

namespace {

constexpr std::string_view base64url_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

// `text` needs room for size * 8 / 5 characters, rounded up: 52 for 32 bytes. No terminating NUL
// is written.
std::size_t base32(const std::uint8_t* bytes, std::size_t size, char* text) {
  std::size_t at = 0;
  unsigned held = 0, bits = 0;
  for (std::size_t i = 0; i < size; ++i) {
    held = held << 8 | bytes[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      text[at++] = base32_alphabet[held >> bits & 31];
    }
    held &= (1u << bits) - 1;
  }
  if (bits > 0) text[at++] = base32_alphabet[held << (5 - bits) & 31];
  return at;
}

std::string base64url(std::string_view bytes) {
  std::string text;
  append_base64url(text, bytes);
  return text;
}

void append_base64url(std::string& text, std::string_view bytes) {
  unsigned held = 0, bits = 0;
  for (const char c : bytes) {
    held = held << 8 | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      text += base64url_alphabet[held >> bits & 63];
    }
    held &= (1u << bits) - 1;
  }
  // Leftover bits are filled up with zeros on the right: the byte 0x61 gives 24, "Y", then its
  // last bits 01 become 16, "Q".
  if (bits > 0) text += base64url_alphabet[held << (6 - bits) & 63];
}

bool from_base64url(std::string_view text, std::string& bytes) {
  // Each character's value, by a table: -o reads back a JWT for every node of an old list.
  static constexpr std::array<std::int8_t, 256> values = [] {
    std::array<std::int8_t, 256> table;
    table.fill(-1);
    for (std::size_t at = 0; at < base64url_alphabet.size(); ++at) {
      table[static_cast<unsigned char>(base64url_alphabet[at])] = static_cast<std::int8_t>(at);
    }
    return table;
  }();
  bytes.resize(text.size() * 3 / 4);
  char* out = bytes.data();
  unsigned held = 0, bits = 0;
  for (const char c : text) {
    const int value = values[static_cast<unsigned char>(c)];
    // `bytes` is then left at its full size and only partly filled, so it counts only on true.
    // Padding with "=" ends here too.
    if (value < 0) return false;
    held = held << 6 | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *out++ = static_cast<char>(held >> bits);
      // What stays in `held` is tested at the end: "YR" gives 0x61 but leaves 0001, and is
      // refused.
      held &= (1u << bits) - 1;
    }
  }
  bytes.resize(static_cast<std::size_t>(out - bytes.data()));
  // A last character's unused bits are 0, and one character alone makes no byte.
  return held == 0 && text.size() % 4 != 1;
}
