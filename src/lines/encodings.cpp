#include "lines/encodings.h"

#include <nettle/sha2.h>

#include <array>

namespace {

constexpr std::string_view base64url_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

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
  // One character alone makes no byte.
  const std::size_t rest = text.size() % 4, whole = text.size() - rest;
  if (rest == 1) return false;
  bytes.resize(whole / 4 * 3 + (rest == 0 ? 0 : rest - 1));
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  char* out = bytes.data();
  auto value = [&](std::size_t at) { return static_cast<int>(values[in[at]]); };
  // Four characters into three bytes at a time, with no branch: a character outside the alphabet
  // has a value below 0, and so has the OR of them all. A character at a time took 15% of the
  // reading of an old list's JWTs back.
  int all = 0;
  for (std::size_t at = 0; at < whole; at += 4) {
    const int a = value(at), b = value(at + 1), c = value(at + 2), d = value(at + 3);
    all |= a | b | c | d;
    const auto bits = static_cast<unsigned>(a) << 18 | static_cast<unsigned>(b) << 12 |
                      static_cast<unsigned>(c) << 6 | static_cast<unsigned>(d);
    out[0] = static_cast<char>(bits >> 16);
    out[1] = static_cast<char>(bits >> 8);
    out[2] = static_cast<char>(bits);
    out += 3;
  }
  // The last two or three characters make one or two bytes; their unused bits are 0.
  unsigned unused = 0;
  if (rest == 2) {
    const int a = value(whole), b = value(whole + 1);
    all |= a | b;
    const auto bits = static_cast<unsigned>(a) << 6 | static_cast<unsigned>(b);
    out[0] = static_cast<char>(bits >> 4);
    unused = bits & 0xf;
  } else if (rest == 3) {
    const int a = value(whole), b = value(whole + 1), c = value(whole + 2);
    all |= a | b | c;
    const auto bits =
        static_cast<unsigned>(a) << 12 | static_cast<unsigned>(b) << 6 | static_cast<unsigned>(c);
    out[0] = static_cast<char>(bits >> 10);
    out[1] = static_cast<char>(bits >> 2);
    unused = bits & 3;
  }
  return all >= 0 && unused == 0;
}

void jti_of(std::string_view unnamed, char* text) {
  // Nettle's SHA-256, not libsodium's: a rerun hashes the claims of every JWT it keeps, and
  // Nettle's takes the processor's SHA instructions where there are any, a sixth of the time.
  // Its state lies on the stack: nothing is allocated.
  sha256_ctx state;
  sha256_init(&state);
  sha256_update(&state, unnamed.size(), reinterpret_cast<const std::uint8_t*>(unnamed.data()));
  std::array<std::uint8_t, SHA256_DIGEST_SIZE> hash;
  sha256_digest(&state, hash.size(), hash.data());
  base32(hash.data(), hash.size(), text);
}
