/*
 * Merges new revocation times into the account's claims and signs the result again. The map of
 * keys to times is copied out of the claims and settled for "*" first, as that time then decides
 * which keys still need an entry. Only a map that changed is put back and signed.
 */
#include "account/revoked_account.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "jwts/account_claims.h"

using nlohmann::json;

RevokedAccount revoked_account(std::string_view claims_text, const AddedRevocations& asked,
                               std::int64_t issued, const JwtSigner& sign) try {
  RevokedAccount made;
  json claims;
  made.fault = read_account_claims(claims_text, claims);
  if (made.fault.empty() && (!claims.is_object() || !claims["nats"].is_object())) {
    made.fault = "its claims are no JSON object with \"nats\"";
  }
  if (!made.fault.empty()) return made;
  json& nats = claims["nats"];
  json revocations = nats.contains("revocations") ? nats["revocations"] : json::object();
  const auto time_of = [&revocations](const std::string& key) -> std::int64_t {
    const auto found = revocations.find(key);
    return found != revocations.end() ? found->get<std::int64_t>() : -1;
  };
  const std::int64_t all_was = time_of("*");
  // What "*" until `until` makes needless: the keys' revocations at or before it.
  const auto covered = [&revocations](std::int64_t until) {
    std::size_t count = 0;
    for (auto at = revocations.begin(); at != revocations.end(); ++at) {
      count += at.key() != "*" && at->get<std::int64_t>() <= until;
    }
    return count;
  };
  // With `compact`, "*" moves only if it drops something: for an `all_until` of 100, a key revoked
  // until 90 lets it move, while a lone key at 120 does not.
  const bool raise = asked.all_until > all_was && (!asked.compact || covered(asked.all_until) != 0);
  if (raise) {
    revocations["*"] = asked.all_until;
    ++made.added;
    made.every = true;
  }
  const std::int64_t all = std::max(all_was, raise ? asked.all_until : -1);
  for (const std::string& key : asked.keys) {
    // Strictly later, so an equal time adds nothing, and a key listed twice counts once, as
    // time_of() sees the entry just set.
    if (asked.until > std::max(time_of(key), all)) {
      revocations[key] = asked.until;
      ++made.added;
    }
  }
  // A key's revocation that "*" covers revokes nothing more: the account shrinks.
  for (auto at = revocations.begin(); at != revocations.end();) {
    if (at.key() != "*" && at->get<std::int64_t>() <= all) {
      at = revocations.erase(at);
      ++made.dropped;
    } else {
      ++at;
    }
  }
  if (made.added == 0 && made.dropped == 0) return made;
  made.in_all = revocations.size();
  // `nats` refers into `claims`, so this must come before `claims` is moved away.
  nats["revocations"] = std::move(revocations);
  claims["iat"] = issued;
  made.jwt = signed_jwt(std::move(claims), sign);
  return made;
} catch (const json::exception&) {
  // The handler cannot reach the body's `made`, so the fault goes into a fresh result without
  // half-made counts.
  RevokedAccount failed;
  failed.fault = "its claims are not of the form of an account's";
  return failed;
}
