// Fuzzes the check of an account's JWT, that --account reads. Each input is the claims' JSON
// (with @O, @A and @S for the keys),
// signed by the operator as a real account's JWT would be, so that the fuzzer gets past the
// signature to the claims and the signing key's scope. What the check accepts is held to a plain
// model: the seed's key is the account's own or one of its signing keys, and a scope grants
// each node exactly its three patterns.

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>

#include "account_jwt.h"
#include "logger.h"
#include "signing_key.h"
#include "test_jwt.h"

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

// Whether the check may accept these claims: a plain reading of the rules.
bool acceptable(const nlohmann::json& claims, bool& scoped) {
  scoped = false;
  if (!claims.is_object() || !claims.contains("nats") || !claims["nats"].is_object()) return false;
  const nlohmann::json& nats = claims["nats"];
  if (nats.value("type", nlohmann::json()) != "account" ||
      nats.value("version", nlohmann::json()) != 2) {
    return false;
  }
  if (claims.value("iss", nlohmann::json()) != operator_key().public_key) return false;
  if (claims.value("sub", nlohmann::json()) == signer().public_key) return true;
  if (!nats.contains("signing_keys") || !nats["signing_keys"].is_array()) return false;
  const std::set<std::string> three = {"central.>", "errorCentral.>", "{{name()}}.>"};
  for (const nlohmann::json& key : nats["signing_keys"]) {
    if (key == signer().public_key) return true;
    if (!key.is_object() || key.value("key", nlohmann::json()) != signer().public_key) continue;
    const nlohmann::json scope = key.value("template", nlohmann::json());
    if (key.value("kind", nlohmann::json()) != "user_scope" || !scope.is_object()) return false;
    for (const char* part : {"pub", "sub"}) {
      if (!scope.contains(part) || !scope[part].is_object() || !scope[part].contains("allow") ||
          !scope[part]["allow"].is_array()) {
        return false;
      }
      std::set<std::string> allowed;
      for (const nlohmann::json& subject : scope[part]["allow"]) {
        if (!subject.is_string()) return false;
        allowed.insert(subject.get<std::string>());
      }
      if (allowed != three) return false;
      if (scope[part].contains("deny") && !scope[part]["deny"].is_null() &&
          !scope[part]["deny"].empty()) {
        return false;
      }
    }
    for (const char* limit : {"subs", "data", "payload"}) {
      if (scope.value(limit, nlohmann::json()) != -1) return false;
    }
    if (scope.contains("resp") && !scope["resp"].is_null()) return false;
    if (scope.contains("bearer_token") && !scope["bearer_token"].is_null() &&
        scope["bearer_token"] != false) {
      return false;
    }
    scoped = true;
    return true;
  }
  return false;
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
  const std::string jwt = sign_jwt(claims, operator_key());
  const Logger quiet(-1);
  AccountJwt account;
  const bool accepted = account.take(jwt, "account.jwt", *key, 1766188800, quiet);
  bool scoped = false;
  const bool may = acceptable(claims, scoped);
  if (accepted) {
    check(may, "what is accepted, the rules accept");
    check(account.scoped() == scoped, "a scope is told as it is");
    check(account.key() == claims["sub"], "the account is the claims' subject");
  }
  return 0;
}
