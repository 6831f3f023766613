#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// NKeys for the tests, encoded from raw bytes by the rules that nats-server uses, written out
// bit by bit and apart from the program's own tables: a prefix, the 32 bytes, their
// CRC-16/XMODEM low byte first, all in base32 without padding.

using KeyBytes = std::array<std::uint8_t, 32>;

// `bytes` in base32 without padding.
std::string base32(const std::vector<std::uint8_t>& bytes);

// Key types, as the prefix byte of a public key.
constexpr std::uint8_t user_type = 20 << 3;      // U...
constexpr std::uint8_t account_type = 0;         // A...
constexpr std::uint8_t server_type = 13 << 3;    // N...
constexpr std::uint8_t operator_type = 14 << 3;  // O...

// The public key of this type for these bytes: 56 characters.
std::string encode_public_key(std::uint8_t type, const KeyBytes& bytes);

// The private seed of this type for these bytes: 58 characters, "SU..." for a user.
std::string encode_seed(std::uint8_t type, const KeyBytes& bytes);

// Bytes made from `n` alone: different numbers give different bytes.
KeyBytes key_bytes(std::uint64_t n);

// A user's public key, the same for the same `n`, different for another.
std::string user_key(std::uint64_t n);

// For spoiled keys: `text` with the byte at `at` made `c`.
std::string with_char(std::string text, std::size_t at, char c);
// `text` in ASCII lower case.
std::string lower_case(std::string text);
// `key` with one of its key characters changed, so that its checksum no longer holds.
std::string broken_checksum(const std::string& key);
