#include "lines/node_name.h"

#include <array>
#include <cstdint>
#include <utility>

namespace {

// What each byte can mean in a name, as a table indexed by the byte: one load per byte, and the
// bitwise or of a name's entries tells which of the slower checks it needs.
constexpr std::uint8_t unsafe = 1;
constexpr std::uint8_t blank = 2;
constexpr std::uint8_t dot = 4;
constexpr std::uint8_t space_lead = 8;  // may begin the UTF-8 form of a white space character
constexpr std::uint8_t high = 16;       // above ASCII

constexpr std::array<std::uint8_t, 256> name_byte_kinds = [] {
  std::array<std::uint8_t, 256> kinds{};
  for (unsigned byte = 0; byte < 0x20; ++byte) kinds[byte] = unsafe;
  for (unsigned char byte : {'"', '\\', '*', '>', '\x7f'}) kinds[byte] = unsafe;
  kinds[' '] = blank;
  kinds['.'] = dot;
  for (unsigned byte = 0x80; byte < 0x100; ++byte) kinds[byte] = high;
  for (unsigned byte : {0xc2, 0xe1, 0xe2, 0xe3}) kinds[byte] |= space_lead;
  return kinds;
}();

// Whether `text` holds the UTF-8 form of a Unicode White_Space character above ASCII: U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F or U+3000. Their lead bytes
// are never continuation bytes, so a match anywhere is where a UTF-8 decoder sees the character.
bool holds_unicode_space(std::string_view text) {
  auto byte = [text](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  for (std::size_t at = 0; at + 1 < text.size(); ++at) {
    const unsigned lead = byte(at);
    const unsigned second = byte(at + 1);
    if (lead == 0xc2 && (second == 0x85 || second == 0xa0)) return true;
    if (at + 2 == text.size()) break;
    const unsigned third = byte(at + 2);
    if ((lead == 0xe1 && second == 0x9a && third == 0x80) ||
        (lead == 0xe2 && second == 0x80 &&
         ((third >= 0x80 && third <= 0x8a) || third == 0xa8 || third == 0xa9 || third == 0xaf)) ||
        (lead == 0xe2 && second == 0x81 && third == 0x9f) ||
        (lead == 0xe3 && second == 0x80 && third == 0x80)) {
      return true;
    }
  }
  return false;
}

// The faults that only names with bytes of these kinds can have, in the order of NameFault.
NameFault fault_of_kinds(std::string_view name, unsigned kinds) {
  if ((kinds & unsafe) != 0) {
    const bool quoted = name.size() >= 2 && name.front() == '"' && name.back() == '"';
    return quoted ? NameFault::quoted : NameFault::unsafe_byte;
  }
  if ((kinds & blank) != 0 || ((kinds & space_lead) != 0 && holds_unicode_space(name))) {
    return NameFault::white_space;
  }
  if ((kinds & dot) != 0 &&
      (name.front() == '.' || name.back() == '.' || name.find("..") != std::string_view::npos)) {
    return NameFault::empty_token;
  }
  return NameFault::none;
}

}  // namespace

NameFault name_fault(std::string_view name, bool* beyond_ascii) {
  std::uint8_t kinds = 0;
  for (char c : name) kinds |= name_byte_kinds[static_cast<unsigned char>(c)];
  if (beyond_ascii != nullptr) *beyond_ascii = (kinds & high) != 0;
  if (name.empty()) return NameFault::empty;
  if (kinds != 0) {
    if (const NameFault fault = fault_of_kinds(name, kinds); fault != NameFault::none) return fault;
  }
  if (name.front() == '$' || name.front() == '_') return NameFault::reserved;
  if (name.size() > max_name_size) return NameFault::too_long;
  return NameFault::none;
}

namespace {

// Unicode 15's format characters (General_Category Cf), as ranges of code points.
constexpr std::pair<char32_t, char32_t> format_characters[] = {
    {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},   {0x06dd, 0x06dd},
    {0x070f, 0x070f},   {0x0890, 0x0891},   {0x08e2, 0x08e2},   {0x180e, 0x180e},
    {0x200b, 0x200f},   {0x202a, 0x202e},   {0x2060, 0x2064},   {0x2066, 0x206f},
    {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd}, {0x110cd, 0x110cd},
    {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
    {0xe0020, 0xe007f},
};

// The character that the UTF-8 sequence at the start of `text` stands for, and its length; a
// byte that starts no well-formed sequence stands for nothing (0), one byte long.
std::pair<char32_t, std::size_t> decode(std::string_view text) {
  const auto byte = [text](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned lead = byte(0);
  std::size_t size = 0;
  char32_t point = 0, least = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    size = 2, point = lead & 0x1f, least = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    size = 3, point = lead & 0x0f, least = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    size = 4, point = lead & 0x07, least = 0x10000;
  } else {
    return {lead < 0x80 ? lead : 0, 1};
  }
  if (text.size() < size) return {0, 1};
  for (std::size_t at = 1; at < size; ++at) {
    if ((byte(at) & 0xc0) != 0x80) return {0, 1};
    point = point << 6 | (byte(at) & 0x3f);
  }
  if (point < least || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return {0, 1};
  return {point, size};
}

}  // namespace

bool is_utf8(std::string_view name) {
  while (!name.empty()) {
    const auto [point, size] = decode(name);
    if (point == 0 && name.front() != '\0') return false;
    name.remove_prefix(size);
  }
  return true;
}

char32_t invisible_character(std::string_view name) {
  while (!name.empty()) {
    const auto [point, size] = decode(name);
    for (const auto& [first, last] : format_characters) {
      if (point >= first && point <= last) return point;
    }
    name.remove_prefix(size);
  }
  return 0;
}

static_assert(max_name_size == 255, "the reason below names the longest name");

std::string_view name_fault_reason(NameFault fault) {
  switch (fault) {
    case NameFault::quoted:
      return "name is in double quotes: node lines take no quoting";
    case NameFault::unsafe_byte:
      return "name holds '\"', '\\', '*', '>' or a control byte";
    case NameFault::empty:
      return "name is empty";
    case NameFault::white_space:
      return "name holds white space";
    case NameFault::empty_token:
      return "name starts or ends with '.' or holds '..'";
    case NameFault::reserved:
      return "name starts with '$' or '_', which begin NATS's own subjects";
    case NameFault::too_long:
      return "name is longer than 255 bytes";
    case NameFault::none:
      break;
  }
  return {};
}
