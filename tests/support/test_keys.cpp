/*
 * Turns raw bytes into NKey text and makes the repeatable keys the tests use. A number becomes 32
 * bytes in key_bytes, a public key or seed prefix goes in front, and `encode` appends the checksum
 * and hands the whole to base32. The last helpers spoil a finished key's text.
 */
#include "support/test_keys.h"

#include <cctype>
#include <vector>

namespace {

std::uint16_t crc16_xmodem(const std::vector<std::uint8_t>& bytes) {
  std::uint16_t crc = 0;
  for (std::uint8_t byte : bytes) {
    // The byte enters at the top of the register, and each shift that pushes out a 1 folds in the
    // polynomial 0x1021.
    crc ^= static_cast<std::uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

std::string encode(std::vector<std::uint8_t> head, const KeyBytes& bytes) {
  head.insert(head.end(), bytes.begin(), bytes.end());
  const std::uint16_t crc = crc16_xmodem(head);
  // The checksum covers the prefix too, so it is computed before these two bytes are appended.
  head.push_back(static_cast<std::uint8_t>(crc & 0xff));
  head.push_back(static_cast<std::uint8_t>(crc >> 8));
  return base32(head);
}

}  // namespace

std::string base32(const std::vector<std::uint8_t>& bytes) {
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string text;
  unsigned bits = 0;
  int held = 0;
  for (std::uint8_t byte : bytes) {
    // At most 4 bits are left over from the byte before, so 12 bits hold all that is pending.
    bits = (bits << 8 | byte) & 0xfff;
    held += 8;
    while (held >= 5) {
      held -= 5;
      text += alphabet[(bits >> held) & 31];
    }
  }
  // Leftover bits are filled with zeros on the right. A public key's 35 bytes are 280 bits,
  // exactly 56 characters; a seed's 36 are 288, leaving 3 bits for a 58th.
  if (held > 0) text += alphabet[(bits << (5 - held)) & 31];
  return text;
}

std::string encode_public_key(std::uint8_t type, const KeyBytes& bytes) {
  return encode({type}, bytes);
}

std::string encode_seed(std::uint8_t type, const KeyBytes& bytes) {
  constexpr std::uint8_t seed_type = 18 << 3;
  // The key type straddles two bytes after the 5 bits of the seed type. For a user, 160 gives 144
  // | 5 = 149 and then 0, whose first ten bits read 18 and 20: "SU".
  return encode({static_cast<std::uint8_t>(seed_type | type >> 5),
                 static_cast<std::uint8_t>((type & 31) << 3)},
                bytes);
}

KeyBytes key_bytes(std::uint64_t n) {
  KeyBytes bytes{};
  std::uint64_t state = n * 0x9e3779b97f4a7c15 + 1;
  for (std::uint8_t& byte : bytes) {
    state = state * 6364136223846793005 + 1442695040888963407;
    byte = static_cast<std::uint8_t>(state >> 56);
  }
  // The first eight bytes are n itself, so that no two numbers share bytes.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return bytes;
}

std::string user_key(std::uint64_t n) { return encode_public_key(user_type, key_bytes(n)); }

std::string with_char(std::string text, std::size_t at, char c) {
  text[at] = c;
  return text;
}

std::string lower_case(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string broken_checksum(const std::string& key) {
  // Character 20 lies within the key bytes, so prefix and stored checksum stay as they were.
  // Choosing between A and B ensures that the character really changes.
  return with_char(key, 20, key[20] == 'A' ? 'B' : 'A');
}
