// Fuzzes the check of an account's JWT, that --account reads. Each input is the claims' JSON
// (with @O, @A and @S for the keys),
// signed by the operator as a real account's JWT would be, so that the fuzzer gets past the
// signature to the claims and the signing key's scope. What the check accepts is held to a plain
// model: the claims as NATS's Go decoder reads them, with no key twice in any spelling it would
// merge; the seed's key is the account's own or one of its signing keys, each listed once; and
// a scope grants each node exactly its three patterns and limits nothing.

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>

#include "jwts/account_jwt.h"
#include "jwts/signing_key.h"
#include "support/test_jwt.h"
#include "system/logger.h"

namespace {

void check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

const TestKey& operator_key() {
  static const TestKey key = test_key(operator_type, 700);
  return key;
}

const TestKey& signer() {
  static const TestKey key = test_key(account_type, 702);
  return key;
}

using nlohmann::json;

// A key as Go's decoder matches it to a field, written out apart from the program's: ASCII case
// ignored, the Kelvin sign and the long s taken for k and s.
std::string go_folded(const std::string& key) {
  std::string folded;
  for (std::size_t at = 0; at < key.size(); ++at) {
    if (key.compare(at, 3, "\u212a") == 0) {
      folded += 'k';
      at += 2;
    } else if (key.compare(at, 2, "\u017f") == 0) {
      folded += 's';
      at += 1;
    } else {
      folded += static_cast<char>(std::tolower(static_cast<unsigned char>(key[at])));
    }
  }
  return folded;
}

// The field `name` of a struct that Go reads from `object`, whichever way the key is spelled;
// null if it has none.
json field(const json& object, const std::string& name) {
  for (const auto& [key, value] : object.items()) {
    if (go_folded(key) == name) return value;
  }
  return nullptr;
}

// Whether `object`, read as a struct, holds two keys that Go takes for one field.
bool folds_twice(const json& object) {
  std::set<std::string> seen;
  for (const auto& [key, value] : object.items()) {
    if (!seen.insert(go_folded(key)).second) return true;
  }
  return false;
}

// The keys in every object of `value`; a text that names more held a key twice, which the
// parse keeps once.
std::size_t keys_in(const json& value) {
  std::size_t keys = value.is_object() ? value.size() : 0;
  if (value.is_structured()) {
    for (const json& inner : value) keys += keys_in(inner);
  }
  return keys;
}
std::size_t keys_in(const std::string& text) {
  std::size_t keys = 0;
  static_cast<void>(json::parse(text, [&keys](int, json::parse_event_t event, json&) {
    keys += event == json::parse_event_t::key;
    return true;
  }));
  return keys;
}

// Whether an integer in `value` is past what Go's int64 holds.
bool too_large(const json& value) {
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>() > std::uint64_t{std::numeric_limits<std::int64_t>::max()};
  }
  if (!value.is_structured()) return false;
  for (const json& inner : value) {
    if (too_large(inner)) return true;
  }
  return false;
}

// Whether a scope's `pub` or `sub` grants exactly the three patterns and denies nothing.
bool grants_the_three(const json& part) {
  if (!part.is_object() || folds_twice(part)) return false;
  for (const auto& [key, value] : part.items()) {
    if (go_folded(key) != "allow" && go_folded(key) != "deny") return false;
  }
  const json allow = field(part, "allow"), deny = field(part, "deny");
  if (!allow.is_array() || !(deny.is_null() || deny == json::array())) return false;
  std::set<std::string> allowed;
  for (const json& subject : allow) {
    if (!subject.is_string()) return false;
    allowed.insert(subject.get<std::string>());
  }
  return allowed == std::set<std::string>{"central.>", "errorCentral.>", "{{name()}}.>"};
}

// Whether a scope's template grants each node exactly its three patterns and limits nothing.
bool serves(const json& scope) {
  if (!scope.is_object()) return false;
  for (const auto& [key, value] : scope.items()) {
    const std::string name = go_folded(key);
    if (name == "pub" || name == "sub") {
      if (!grants_the_three(value)) return false;
    } else if (name == "subs" || name == "data" || name == "payload") {
      if (!value.is_number_integer() || value.is_number_unsigned() || value != -1) return false;
    } else if (name == "resp") {
      if (!value.is_null()) return false;
    } else if (name == "bearer_token") {
      if (!value.is_null() && value != false) return false;
    } else if (name == "src" || name == "times" || name == "allowed_connection_types") {
      if (!value.is_null() && value != json::array()) return false;
    } else if (name == "locale" || name == "times_location") {
      if (!value.is_null() && value != "") return false;
    } else {
      return false;
    }
  }
  for (const char* name : {"pub", "sub", "subs", "data", "payload"}) {
    if (field(scope, name).is_null()) return false;
  }
  return true;
}

// Whether the check may accept these claims, parsed from `text`: a plain reading of the rules.
bool acceptable(const json& claims, const std::string& text, bool& scoped) {
  scoped = false;
  if (keys_in(text) != keys_in(claims) || too_large(claims)) return false;
  if (!claims.is_object() || folds_twice(claims)) return false;
  const json nats = field(claims, "nats");
  if (!nats.is_object() || folds_twice(nats)) return false;
  if (field(nats, "type") != "account" || !field(nats, "version").is_number_integer() ||
      field(nats, "version") != 2) {
    return false;
  }
  if (field(claims, "iss") != operator_key().public_key) return false;
  if (const json exp = field(claims, "exp");
      !exp.is_null() && !(exp.is_number_integer() && exp > 1766188800)) {
    return false;
  }
  // The revocations' keys are a map's, which Go does not fold; a user's key is 56 characters.
  if (const json revocations = field(nats, "revocations"); !revocations.is_null()) {
    if (!revocations.is_object()) return false;
    for (const auto& [key, time] : revocations.items()) {
      if (key != "*" && (key.size() != 56 || key[0] != 'U')) return false;
      if (!time.is_number_integer()) return false;
    }
  }
  // Every signing key is listed once, and every object of one is read as a struct, its scope too.
  std::set<std::string> listed;
  json listing;
  if (const json keys = field(nats, "signing_keys"); keys.is_array()) {
    for (const json& key : keys) {
      if (key.is_object()) {
        if (folds_twice(key)) return false;
        if (const json scope = field(key, "template"); scope.is_object()) {
          if (folds_twice(scope)) return false;
          for (const char* part : {"pub", "sub"}) {
            if (field(scope, part).is_object() && folds_twice(field(scope, part))) return false;
          }
        }
      }
      const json id = key.is_object() ? field(key, "key") : key;
      if (!id.is_string()) continue;
      if (!listed.insert(id.get<std::string>()).second) return false;
      if (id == signer().public_key) listing = key;
    }
  }
  if (field(claims, "sub") == signer().public_key) return true;
  if (listing.is_string()) return true;
  // NATS's library looks the kind up as written.
  if (!listing.is_object() || listing.value("kind", json()) != "user_scope" ||
      !serves(field(listing, "template"))) {
    return false;
  }
  scoped = true;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static SigningKey* key = [] {
    auto* made = new SigningKey;
    char path[] = "/tmp/account-jwt-fuzz-XXXXXX";
    const int fd = mkstemp(path);
    const std::string seed = signer().seed + "\n";
    check(fd >= 0 && write(fd, seed.data(), seed.size()) == static_cast<ssize_t>(seed.size()),
          "the seed file written");
    close(fd);
    const Logger quiet(-1);
    check(made->load(path, quiet), "the seed read");
    unlink(path);
    return made;
  }();
  // The operator's, the account's and the signing key's public keys, for @O, @A and @S, which
  // no fuzzer would find.
  std::string claims_text(reinterpret_cast<const char*>(data), size);
  static const TestKey account_key = test_key(account_type, 701);
  for (const auto& [mark, key_text] :
       {std::pair<std::string, std::string>{"@O", operator_key().public_key},
        {"@A", account_key.public_key},
        {"@S", signer().public_key}}) {
    for (std::size_t at; (at = claims_text.find(mark)) != std::string::npos;) {
      claims_text.replace(at, mark.size(), key_text);
    }
  }
  const nlohmann::json claims = nlohmann::json::parse(claims_text, nullptr, false);
  if (claims.is_discarded()) return 0;
  // The text itself, signed: a key twice or in two spellings reaches the check as written.
  const std::string jwt = sign_jwt(claims_text, operator_key());
  const Logger quiet(-1);
  AccountJwt account;
  const bool accepted = account.read_text(jwt, "account.jwt", *key, 1766188800, quiet);
  bool scoped = false;
  const bool may = acceptable(claims, claims_text, scoped);
  if (accepted) {
    check(may, "what is accepted, the rules accept");
    check(account.scoped() == scoped, "a scope is told as it is");
    check(account.key() == field(claims, "sub"), "the account is the claims' subject");
  }
  return 0;
}
