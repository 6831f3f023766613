#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A user JWT as UserJwts lays it out, read back: by the writer, which keeps an old line only where
// it is laid out byte for byte as this run would sign it, and by the reader of an old output,
// which takes only such a line for a node. Nothing past the node's key is read, so a parser of
// JSON is not needed, nor the time it would take.

// The header of every user JWT, in base64url; and the start of its claims.
const std::string& user_header_part();
inline constexpr std::string_view user_claims_start = R"({"jti":")";

// Drops the header that UserJwts writes, and the '.' after it, from the start of `jwt`; false if
// `jwt` does not start so.
bool drop_user_header(std::string_view& jwt);

// The start of a JWT's claims, as UserJwts lays them out.
struct UserClaimsHead {
  std::int64_t issued = 0, expiry = 0;  // expiry 0 for none
  std::string_view key;
};

// Reads the start of `claims` for the node named `name`, which holds no quote or backslash;
// false if they are not laid out as UserJwts lays them out. Past the node's key nothing is read.
bool read_user_claims_head(std::string_view claims, std::string_view name, UserClaimsHead& head);
