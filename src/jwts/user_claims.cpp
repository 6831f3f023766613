#include "jwts/user_claims.h"

#include <charconv>

#include "lines/encodings.h"
#include "lines/nkey.h"

namespace {

// Reads the number that `text` starts with, after `label`, and drops both; false if it does not
// start so.
bool take_number(std::string_view& text, std::string_view label, std::int64_t& number) {
  if (!text.starts_with(label)) return false;
  text.remove_prefix(label.size());
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

// Drops `label` from the start of `text`, and the `size` bytes after it into `taken`; false if
// `text` does not start so.
bool take_text(std::string_view& text, std::string_view label, std::size_t size,
               std::string_view& taken) {
  if (!text.starts_with(label) || text.size() - label.size() < size) return false;
  taken = text.substr(label.size(), size);
  text.remove_prefix(label.size() + size);
  return true;
}

}  // namespace

const std::string& user_header_part() {
  static const std::string part = base64url(jwt_header);
  return part;
}

bool drop_user_header(std::string_view& jwt) {
  const std::string& header = user_header_part();
  if (!jwt.starts_with(header) || jwt.substr(header.size(), 1) != ".") return false;
  jwt.remove_prefix(header.size() + 1);
  return true;
}

bool read_user_claims_head(std::string_view claims, std::string_view name, UserClaimsHead& head) {
  std::string_view jti, issuer, same_name;
  head.expiry = 0;
  return take_text(claims, user_claims_start, jti_size, jti) &&
         take_number(claims, "\",\"iat\":", head.issued) && head.issued >= 0 &&
         (!claims.starts_with(",\"exp\":") || take_number(claims, ",\"exp\":", head.expiry)) &&
         take_text(claims, ",\"iss\":\"", user_nkey_size, issuer) &&
         take_text(claims, "\",\"name\":\"", name.size(), same_name) && same_name == name &&
         take_text(claims, "\",\"sub\":\"", user_nkey_size, head.key) && claims.starts_with("\",");
}
