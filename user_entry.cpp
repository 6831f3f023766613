/*
 * Fills the entry template and, separately, tests values byte by byte against tables built at
 * compile time. Neither half calls the other, so rendering does not check its values.
 */
#include "user_entry.h"

#include <algorithm>
#include <array>

std::size_t user_entry_size(std::string_view name, std::string_view nkey) {
  return user_entry_template.size({name, nkey});
}

std::size_t render_user_entry(std::string_view name, std::string_view nkey, char* out) {
  return user_entry_template.render({name, nkey}, out);
}

namespace {

// Which bytes a value may hold, as a table indexed by the byte: one load per byte.
using ByteSet = std::array<bool, 256>;

constexpr ByteSet bytes_where(bool (*allowed)(unsigned char)) {
  ByteSet set{};
  // The counter is wider than a byte: an unsigned char would wrap from 255 to 0 and never end the
  // loop.
  for (unsigned byte = 0; byte < set.size(); ++byte) {
    set[byte] = allowed(static_cast<unsigned char>(byte));
  }
  return set;
}

constexpr ByteSet name_bytes = bytes_where([](unsigned char byte) {
  return byte >= 0x20 && byte != 0x7f && byte != '"' && byte != '\\' && byte != '*' && byte != '>';
});

constexpr ByteSet nkey_bytes = bytes_where([](unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9');
});

bool all_in(std::string_view value, const ByteSet& allowed) {
  // An empty value passes. Without the cast, a signed char such as 0x80 would index the table at
  // -128.
  return std::all_of(value.begin(), value.end(),
                     [&allowed](char c) { return allowed[static_cast<unsigned char>(c)]; });
}

}  // namespace

bool is_safe_name(std::string_view name) { return all_in(name, name_bytes); }

bool is_safe_nkey(std::string_view nkey) { return all_in(nkey, nkey_bytes); }
