#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "jwts/jwt_writer.h"

// What --revoke adds to the account's revocations: each key's JWTs issued until `until`, and every
// key's ("*") until `all_until` (-1 for none), which makes each key's own revocation until then
// needless. With `compact` (--compact), "*" is moved on only where that drops a key's revocation.
struct AddedRevocations {
  std::vector<std::string> keys;
  std::int64_t until = 0;
  std::int64_t all_until = -1;
  bool compact = false;
};

// The account's new JWT, or why there is none.
struct RevokedAccount {
  std::size_t added = 0;    // the revocations that revoke more than the old ones did
  bool every = false;       // "*" among them
  std::size_t dropped = 0;  // the keys' revocations that "*" makes needless, dropped
  std::size_t in_all = 0;   // the new JWT's revocations
  std::string jwt;          // empty where nothing changed
  std::string fault;        // why the claims could not be read, or empty
};

// The JWT of the account whose claims' text is `claims` (as AccountJwt read them), with the
// revocations of `asked` merged in: a key's later time kept, every key's revocation at or before
// the time of "*" dropped. Its iat is `issued`, its jti new, and it is signed by `sign`, the
// key that signed the old one. Other claims stay as the server reads them. No JWT where nothing is
// added or dropped.
RevokedAccount revoked_account(std::string_view claims, const AddedRevocations& asked,
                               std::int64_t issued, const JwtSigner& sign);
