#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

// Reads `text`, the claims of an account's JWT, into `claims` as the server's decoder (Go's
// encoding/json) reads them, so that what node-users checks is what the server uses. Go matches
// a key to a struct's field without regard to case, and decodes every key that matches into the
// field, in turn, merging objects: so in the objects that node-users reads, the structs of the
// claims, `nats`, each signing key, its template and the template's `pub` and `sub`, each key
// is kept as it folds (folded_key), and two keys that fold alike are refused; but for a signing
// key's "kind", which NATS's library looks up as written. A key twice in any object is refused,
// and so is an integer past what Go's int64 holds, which the server cannot load. Returns why,
// in words that follow "ACCOUNT is no account JWT that can serve: ", or empty; when the text is
// no JSON, empty with `claims` discarded.
std::string read_account_claims(std::string_view text, nlohmann::json& claims);

// `key` as Go's decoder matches it to a field: ASCII letters in lower case, and the Kelvin sign
// (U+212A) and the long s (U+017F) as k and s, which Unicode folds them to. Go folds other
// letters too, but no field's name holds them.
std::string folded_key(std::string_view key);

// `text` quoted as JSON, every byte past ASCII escaped (a Kelvin sign shows as \u212a, not as a
// K), and cut if it is longer than a message holds: a key or a value in a message.
std::string quoted_json(std::string_view text);
