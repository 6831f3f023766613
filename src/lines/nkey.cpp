#include "lines/nkey.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <utility>

#include "lines/encodings.h"

namespace {

constexpr std::size_t encoded_size = user_nkey_size;  // 35 bytes in 5-bit characters
constexpr std::size_t decoded_size = encoded_size * 5 / 8;

// Two characters at once: for the two bytes of a pair, read as a little-endian 16-bit number,
// the ten bits they stand for in base32 (RFC 4648: A-Z, 2-7), the first character's at the top;
// or a flag that one of them is not base32 at all. One load decodes two characters and checks
// them. Built with plain arrays, within the steps that compilers allow a constant expression.
// The table is 128 KiB, about two thirds of the program's 199 KiB of text, and buys half the
// time of a key: reading a million user keys, alone, took 31-34 ns a key with it and 54-65 ns
// with a table of single characters.
constexpr unsigned not_base32 = 1 << 10;

struct PairValues {
  std::uint16_t of[1 << 16];
};

constexpr PairValues pair_values = [] {
  unsigned single[256] = {};
  for (unsigned c = 0; c < 256; ++c) {
    single[c] = c >= 'A' && c <= 'Z' ? c - 'A' : c >= '2' && c <= '7' ? c - '2' + 26 : not_base32;
  }
  PairValues values{};
  for (unsigned pair = 0; pair < (1 << 16); ++pair) {
    const unsigned first = single[pair & 0xff], second = single[pair >> 8];
    values.of[pair] = static_cast<std::uint16_t>(
        (first | second) >= not_base32 ? not_base32 : first << 5 | second);
  }
  return values;
}();

void store_big_endian_word(std::uint64_t word, std::uint8_t* bytes) {
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  std::memcpy(bytes, &word, sizeof word);
}

// The characters chars[2 * pair] and chars[2 * pair + 1], as pair_values reads them.
unsigned pair_value(const char* chars, std::size_t pair) {
  std::uint16_t bytes;
  std::memcpy(&bytes, chars + 2 * pair, sizeof bytes);
  if constexpr (std::endian::native == std::endian::big) bytes = __builtin_bswap16(bytes);
  return pair_values.of[bytes];
}

// The eight characters of a block, five bytes' worth, in the low 40 bits, the first
// character's at the top; false if one of them is not base32.
bool decode_block(const char* chars, std::uint64_t& bits) {
  const unsigned first = pair_value(chars, 0), second = pair_value(chars, 1),
                 third = pair_value(chars, 2), fourth = pair_value(chars, 3);
  if ((first | second | third | fourth) >= not_base32) return false;
  bits = ((std::uint64_t{first} << 10 | second) << 10 | third) << 10 | fourth;
  return true;
}

// CRC-16/XMODEM (polynomial 0x1021, no initial value, no final xor) is linear in its input
// bits: the checksum of the prefix and the 32 key bytes is the xor of each byte's share at its
// place, which these tables give: shares[i][b] for key byte i holding b. The prefix, the same
// for every user key, comes in as one constant.
struct CrcShares {
  std::array<std::array<std::uint16_t, 256>, 32> of_key_byte{};
  std::uint16_t of_prefix = 0;
};

constexpr CrcShares crc_shares = [] {
  // Each byte's step: the checksum of that byte alone.
  std::array<std::uint16_t, 256> steps{};
  for (unsigned byte = 0; byte < 256; ++byte) {
    unsigned crc = byte << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) != 0 ? crc << 1 ^ 0x1021 : crc << 1;
    steps[byte] = static_cast<std::uint16_t>(crc);
  }
  // The checksum of a message, a zero byte added to it.
  auto then_zero = [&steps](unsigned crc) { return (crc << 8 & 0xffff) ^ steps[crc >> 8]; };
  CrcShares shares;
  for (unsigned byte = 0; byte < 256; ++byte) {
    unsigned crc = steps[byte];
    for (std::size_t at = 32; at-- > 0; crc = then_zero(crc)) {
      shares.of_key_byte[at][byte] = static_cast<std::uint16_t>(crc);
    }
  }
  unsigned crc = steps[user_prefix];
  for (int zeros = 0; zeros < 32; ++zeros) crc = then_zero(crc);
  shares.of_prefix = static_cast<std::uint16_t>(crc);
  return shares;
}();

// The xor of the shares of the 32 key bytes, one term a byte, each at a place known in advance.
template <std::size_t... At>
unsigned crc_of_key_bytes(const std::uint8_t* bytes, std::index_sequence<At...>) {
  return (crc_shares.of_key_byte[At][bytes[At]] ^ ...);
}

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// What `text`, which is not 56 characters of base32, is instead: the first that applies, in the
// order of NkeyForm.
NkeyForm form_of_other_text(std::string_view text) {
  bool lower = false;
  for (const char c : text) {
    if (!((c >= 'A' && c <= 'Z') || is_lower(c) || (c >= '0' && c <= '9'))) {
      return NkeyForm::unsafe_bytes;
    }
    lower = lower || is_lower(c);
  }
  if (text.starts_with('S')) return NkeyForm::seed;
  if (text.empty()) return NkeyForm::empty;
  if (text.size() != encoded_size) return NkeyForm::wrong_length;
  return lower ? NkeyForm::lower_case : NkeyForm::not_user_key;
}

}  // namespace

NkeyForm read_user_nkey(std::string_view text, PublicKey& key) {
  std::array<std::uint8_t, decoded_size + 3> raw;  // room for the last block's whole word
  bool base32 = text.size() == encoded_size;
  for (std::size_t block = 0; base32 && block < encoded_size / 8; ++block) {
    std::uint64_t bits = 0;
    base32 = decode_block(text.data() + 8 * block, bits);
    store_big_endian_word(bits << 24, raw.data() + 5 * block);
  }
  if (!base32) return form_of_other_text(text);
  if (text.front() == 'S') return NkeyForm::seed;
  if (raw[0] != user_prefix) return NkeyForm::not_user_key;
  const unsigned crc =
      crc_shares.of_prefix ^ crc_of_key_bytes(&raw[1], std::make_index_sequence<32>());
  if (crc != (raw[33] | static_cast<unsigned>(raw[34]) << 8)) return NkeyForm::bad_checksum;
  std::memcpy(key.data(), raw.data() + 1, key.size());
  return NkeyForm::user_key;
}

static_assert(user_nkey_size == 56, "the reason of a key's length names a key's");

NkeyFaultReason::NkeyFaultReason(NkeyForm form, std::size_t size) : size_(size) {
  std::string_view reason;
  switch (form) {
    case NkeyForm::unsafe_bytes:
      reason = "key holds a byte other than an ASCII letter or digit";
      break;
    case NkeyForm::seed:
      reason = "key is a private seed: put the seed's public key there, and keep the seed secret";
      break;
    case NkeyForm::empty:
      reason = "key is empty";
      break;
    case NkeyForm::lower_case:
      reason = "key holds lower-case letters: NKeys are upper case";
      break;
    case NkeyForm::bad_checksum:
      reason = "key's checksum does not match: a character is mistyped";
      break;
    case NkeyForm::not_user_key:
      reason = "key is not a user's public NKey";
      break;
    case NkeyForm::wrong_length:
      parts_ = {"key is ", size_.text(),
                size == 1 ? " character long, not 56" : " characters long, not 56"};
      count_ = 3;
      return;
    case NkeyForm::user_key:
      return;
  }
  parts_[0] = reason;
  count_ = 1;
}

namespace {

// CRC-16/XMODEM of `bytes`, bit by bit: for the few keys other than the nodes'.
unsigned crc16(const std::uint8_t* bytes, std::size_t size) {
  unsigned crc = 0;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= static_cast<unsigned>(bytes[i]) << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) != 0 ? (crc << 1 ^ 0x1021) : crc << 1;
    crc &= 0xffff;
  }
  return crc;
}

// Decodes `text`, base32 without padding, into exactly `size` bytes at `out`, whose last two
// are the checksum of the others; false if it is not that.
bool decode_checked(std::string_view text, std::uint8_t* out, std::size_t size) {
  if (text.size() != (size * 8 + 4) / 5) return false;
  unsigned held = 0, bits = 0;
  std::size_t at = 0;
  for (const char c : text) {
    const std::size_t value = base32_alphabet.find(c);
    if (value == std::string_view::npos) return false;
    held = held << 5 | static_cast<unsigned>(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      if (at == size) return false;
      out[at++] = static_cast<std::uint8_t>(held >> bits);
      held &= (1u << bits) - 1;
    }
  }
  return at == size && held == 0 &&
         crc16(out, size - 2) == (out[size - 2] | static_cast<unsigned>(out[size - 1]) << 8);
}

}  // namespace

bool read_public_nkey(std::string_view text, std::uint8_t prefix, PublicKey& key) {
  std::array<std::uint8_t, 35> raw;
  if (!decode_checked(text, raw.data(), raw.size()) || raw[0] != prefix) return false;
  std::memcpy(key.data(), raw.data() + 1, key.size());
  return true;
}

namespace {

constexpr std::uint8_t seed_prefix = 18 << 3;  // S...

// The seed's bytes stay nowhere but where the caller keeps them.
void wipe(std::array<std::uint8_t, 36>& raw) {
  volatile std::uint8_t* bytes = raw.data();
  for (std::size_t i = 0; i < raw.size(); ++i) bytes[i] = 0;
}

}  // namespace

bool read_nkey_seed(std::string_view text, std::uint8_t prefix, std::uint8_t* seed) {
  std::array<std::uint8_t, 36> raw;
  const bool read = decode_checked(text, raw.data(), raw.size()) &&
                    raw[0] == (seed_prefix | prefix >> 5) && raw[1] == ((prefix & 31) << 3);
  if (read) std::memcpy(seed, raw.data() + 2, 32);
  wipe(raw);
  return read;
}

void write_nkey_seed(std::uint8_t prefix, const std::uint8_t* seed, char* text) {
  std::array<std::uint8_t, 36> raw;
  raw[0] = static_cast<std::uint8_t>(seed_prefix | prefix >> 5);
  raw[1] = static_cast<std::uint8_t>((prefix & 31) << 3);
  std::memcpy(raw.data() + 2, seed, 32);
  const unsigned crc = crc16(raw.data(), 34);
  raw[34] = static_cast<std::uint8_t>(crc & 0xff);
  raw[35] = static_cast<std::uint8_t>(crc >> 8);
  static_assert(nkey_seed_size == (36 * 8 + 4) / 5);
  base32(raw.data(), raw.size(), text);
  wipe(raw);
}

std::string public_nkey(std::uint8_t prefix, const std::uint8_t* key) {
  std::array<std::uint8_t, 35> raw;
  raw[0] = prefix;
  std::memcpy(raw.data() + 1, key, 32);
  const unsigned crc = crc16(raw.data(), 33);
  raw[33] = static_cast<std::uint8_t>(crc & 0xff);
  raw[34] = static_cast<std::uint8_t>(crc >> 8);
  std::string text(user_nkey_size, '\0');
  text.resize(base32(raw.data(), raw.size(), text.data()));
  return text;
}
