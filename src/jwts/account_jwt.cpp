/*
 * Decides whether an account's JWT can serve and keeps what callers ask of it later. Both load()
 * calls go through read(), which reads and measures the file, and then join the direct callers in
 * the private read_text(). That one splits and decodes the text, checks header, claims, signature,
 * expiry and revocations, and last looks for the signer among the account's signing keys; a null
 * signer skips that last search. revoked_until() answers from the map that read_text() filled, so
 * it and the accessors are meant for use after a call that returned true.
 */
#include "jwts/account_jwt.h"

#include <sodium.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "jwts/account_claims.h"
#include "jwts/user_scope.h"
#include "lines/encodings.h"
#include "lines/nkey.h"
#include "system/named_file.h"

using nlohmann::json;

// Adds the header room, then rounds up to a whole MiB: 1047552 bytes and 1024 make exactly
// 1048576, while one byte more gives 2097152. The cap matters near the top, where 67108864 bytes
// would otherwise round to 65 MiB.
std::size_t push_payload(std::size_t size) {
  constexpr std::size_t mib = std::size_t{1} << 20, header_room = 1024;
  return std::min((size + header_room + mib - 1) / mib * mib, most_account_jwt);
}

bool account_jwt_size_fits(std::size_t size, std::string_view name, std::string_view refused,
                           const Logger& log, bool warns) {
  // The messages spell these sizes out as digits, so a changed constant stops the build until the
  // texts are changed with it.
  static_assert(most_account_jwt == 67108864 && large_account_jwt == 786432,
                "the messages below name the sizes");
  // Both limits are inclusive: 67108864 bytes still pass here, and 786432 bytes bring no warning.
  if (size > most_account_jwt) {
    log.error({refused, " is longer than 67108864 bytes, more than a server can load"});
    return false;
  }
  if (size > large_account_jwt && warns) {
    const Decimal bytes(size), payload(push_payload(size));
    log.log(Logger::Level::warning,
            {name, ": the account's JWT is ", bytes.text(),
             " bytes, past 786432: a push of it to the servers needs max_payload: ", payload.text(),
             " or more: --renew-all, then --compact --revoke once every node has fetched its new "
             "JWT, shrinks it to one revocation"});
  }
  return true;
}

bool AccountJwt::load(const char* path, const SigningKey& signer, std::int64_t now,
                      const Logger& log) {
  return read(path, &signer, now, log);
}

bool AccountJwt::load(const char* path, std::int64_t now, const Logger& log) {
  return read(path, nullptr, now, log);
}

bool AccountJwt::read_text(std::string text, std::string_view name, const SigningKey& signer,
                           std::int64_t now, const Logger& log) {
  return read_text(std::move(text), name, &signer, now, log);
}

bool AccountJwt::read(const char* path, const SigningKey* signer, std::int64_t now,
                      const Logger& log) {
  const std::string name = printable(path);
  std::string text;
  if (!read_named_regular_file(path, most_account_jwt, text, "an account's JWT", log)) return false;
  // The JWT's own bytes, as a push would send them.
  std::size_t size = text.size();
  while (size > 0 && (text[size - 1] == '\n' || text[size - 1] == '\r')) --size;
  // Measured without line ends and before decoding. read_text() strips the line ends again for
  // itself and has no size check of its own.
  if (!account_jwt_size_fits(size, name, name + " is no account JWT that can serve: it", log,
                             warns_large_)) {
    return false;
  }
  return read_text(std::move(text), name, signer, now, log);
}

// The try spans the whole body, so a JSON exception from a value of the wrong type becomes a
// logged refusal; `name` and `log`, being parameters, are still usable in the handler.
bool AccountJwt::read_text(std::string text, std::string_view name, const SigningKey* signer,
                           std::int64_t now, const Logger& log) try {
  // Cleared so that nothing of an earlier JWT mixes with this one. A refusal further down can
  // still leave some fields set, so a false return means that none of them should be relied on.
  scoped_ = false;
  key_.clear();
  issuer_.clear();
  issued_ = 0;
  revocations_.clear();
  auto refuse = [&log, &name](std::string_view why) {
    log.error({name, " is no account JWT that can serve: ", why});
    return false;
  };
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // In "a.b.c" these are 1 and 3. With no '.' at all, first + 1 wraps to 0 and the second search
  // finds nothing either.
  const std::size_t first = text.find('.'), second = text.find('.', first + 1);
  if (first == std::string::npos || second == std::string::npos ||
      text.find('.', second + 1) != std::string::npos) {
    return refuse("not three parts joined by '.'");
  }
  std::string header_bytes, claims_bytes, signature;
  if (!from_base64url(std::string_view(text).substr(0, first), header_bytes) ||
      !from_base64url(std::string_view(text).substr(first + 1, second - first - 1), claims_bytes) ||
      !from_base64url(std::string_view(text).substr(second + 1), signature)) {
    return refuse("a part is not base64url");
  }
  const json header = json::parse(header_bytes, nullptr, false);
  // Compared as a JSON value: spacing and the order of the members do not matter, but an extra
  // member refuses it.
  if (header != json{{"typ", "JWT"}, {"alg", "ed25519-nkey"}}) {
    return refuse("its header is not {\"typ\":\"JWT\",\"alg\":\"ed25519-nkey\"}");
  }
  json claims;
  if (const std::string fault = read_account_claims(claims_bytes, claims); !fault.empty()) {
    return refuse(fault);
  }
  // Claims that are no JSON come back from read_account_claims() with no fault told, and it is
  // this test that refuses them.
  if (!claims.is_object() || !claims.contains("nats") || !claims["nats"].is_object()) {
    return refuse("its claims are no JSON object with \"nats\"");
  }
  const json& nats = claims["nats"];
  // A missing member reads as null here and below, which equals none of the expected values, so
  // absent and wrong are refused alike.
  if (nats.value("type", json()) != "account") return refuse("its type is not account");
  // 2.0 equals 2 in nlohmann's comparison; NATS reads no float as the version.
  if (const json version = nats.value("version", json());
      !version.is_number_integer() || version != 2) {
    return refuse("its version is not 2");
  }
  PublicKey account, operator_key;
  const json sub = claims.value("sub", json()), iss = claims.value("iss", json());
  if (!sub.is_string() || !read_public_nkey(sub.get<std::string>(), account_prefix, account)) {
    return refuse("its sub is not an account's public key");
  }
  if (!iss.is_string() ||
      !read_public_nkey(iss.get<std::string>(), operator_prefix, operator_key)) {
    return refuse("its iss is not an operator's public key");
  }
  // The size goes first, because the verification reads 64 bytes whatever the string holds. The
  // signed message is the text before the second '.', still encoded, checked with the key that the
  // claims name as issuer.
  if (signature.size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), second,
                                  operator_key.data()) != 0) {
    return refuse("its signature is not its issuer's");
  }
  // contains() comes before each [] because on a non-const object [] would insert a null member.
  if (claims.contains("exp")) {
    const json& exp = claims["exp"];
    if (!exp.is_number_integer()) return refuse("its exp is no time");
    // Expired from the very second of exp: with exp 1000, a `now` of 999 passes and 1000 is
    // refused. Without exp it does not expire.
    if (exp.get<std::int64_t>() <= now) return refuse("it has expired");
  }
  if (nats.contains("revocations")) {
    const json& revocations = nats["revocations"];
    if (!revocations.is_object()) return refuse("its revocations are no object");
    for (const auto& [revoked, time] : revocations.items()) {
      PublicKey user;
      if (revoked != "*" && !read_public_nkey(revoked, user_prefix, user)) {
        return refuse("a revocation is for " + quoted_json(revoked) +
                      ", which is neither a user's public key nor *");
      }
      if (!time.is_number_integer()) return refuse("a revocation's time is no number of seconds");
      revocations_[revoked] = time.get<std::int64_t>();
    }
  }
  if (claims.contains("iat")) {
    const json& iat = claims["iat"];
    if (!iat.is_number_integer()) return refuse("its iat is no time");
    issued_ = iat.get<std::int64_t>();
  }
  // Set before the signing keys are looked at, since the checks below compare with key_ and name
  // it. `text` and `claims_bytes` are empty or unspecified after the moves, but the parsed JSON
  // owns its strings, so `nats` and `sub` stay valid.
  key_ = sub.get<std::string>();
  issuer_ = iss.get<std::string>();
  claims_ = std::move(claims_bytes);
  text_ = std::move(text);
  // NATS's library keeps the signing keys by key, the last listing of each: a key listed plain
  // after its scope would sign without the scope.
  const json* listing = nullptr;
  if (nats.contains("signing_keys") && nats["signing_keys"].is_array()) {
    std::set<std::string> listed;
    for (const json& key : nats["signing_keys"]) {
      // An entry is either the key itself as a string or an object with the key under "key"; one
      // that yields no string is passed over.
      const json listed_key = key.is_object() ? key.value("key", json()) : key;
      if (!listed_key.is_string()) continue;
      if (!listed.insert(listed_key.get<std::string>()).second) {
        return refuse("it lists " + quoted_json(listed_key.get<std::string>()) +
                      " twice as a signing key, and NATS keeps only the last");
      }
      // Points into `claims`, which is not changed from here on, so it stays valid to the end of
      // the function.
      if (signer != nullptr && listed_key == signer->issuer()) listing = &key;
    }
  }
  // The account's own key needs no listing and has no scope, so scoped_ stays false, as it does
  // for a key listed as a plain string.
  if (signer == nullptr || signer->issuer() == key_) return true;
  if (listing == nullptr) {
    log.error({signer->name(), "'s key is not a signing key of account ", key_});
    return false;
  }
  if (listing->is_string()) return true;
  if (listing->value("kind", json()) != "user_scope") {
    return refuse("the signing key of " + std::string(signer->name()) +
                  " is of a kind node-users does not know");
  }
  // A missing template goes to scope_fault() as null; an empty answer means no fault.
  const std::string fault = scope_fault(listing->value("template", json()));
  if (!fault.empty()) {
    return refuse("the scope of " + std::string(signer->name()) + "'s key " + fault +
                  ": each node must get exactly its own subjects");
  }
  scoped_ = true;
  return true;
} catch (const nlohmann::json::exception&) {
  log.error({name,
             " is no account JWT that can serve: its claims are not of the form of an "
             "account's"});
  return false;
}

// Looks up the key, then "*", and keeps the later time: 100 for the key and 200 for "*" give 200.
// An entry with time 0 still counts as one, which is why `until` is optional rather than starting
// at 0.
std::optional<std::int64_t> AccountJwt::revoked_until(std::string_view key) const {
  std::optional<std::int64_t> until;
  if (revocations_.empty()) return until;  // most accounts: no key's text hashed for each node
  for (const std::string_view revoked : {key, std::string_view("*")}) {
    const auto found = revocations_.find(revoked);
    if (found != revocations_.end() && (!until || found->second > *until)) until = found->second;
  }
  return until;
}
