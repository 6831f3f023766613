#include "user_entry.h"

#include <algorithm>

std::size_t user_entry_size(std::string_view name, std::string_view nkey) {
  return user_entry_template.size({name, nkey});
}

std::size_t render_user_entry(std::string_view name, std::string_view nkey, char* out) {
  return user_entry_template.render({name, nkey}, out);
}

bool is_safe_name(std::string_view name) {
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f || c == '"' || c == '\\' || c == '*' || c == '>';
  });
}

bool is_safe_nkey(std::string_view nkey) {
  return std::all_of(nkey.begin(), nkey.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}
