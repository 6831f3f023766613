/*
 * Builds a chain of trust from six new keys and writes it out as ten files. The operator signs its
 * own JWT, its signing key signs the system account and the nodes' account, and the system account
 * signs its one user. The claims functions only build JSON; make_account signs their results,
 * joins the public parts into the servers' include with server_include, and hands all the texts to
 * a NewDirectory. Nothing appears at the requested path until commit, so an error return before it
 * leaves the removal to that object's destructor.
 */
#include "account/make_account.h"

#include <sodium.h>
#include <sys/stat.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "account/new_directory.h"
#include "lines/nkey.h"
#include "lines/node_subjects.h"
#include "system/ending_signals.h"
#include "system/validate_command.h"

using nlohmann::json;

namespace {

// What every JWT's claims start with.
json claims_of(const NewKey& issuer, const NewKey& subject, const char* name, std::int64_t now) {
  // iss is taken from `issuer`, but the signing happens later, in signed_jwt: the caller must pass
  // it the same key, or the signature will not match the iss. An issuer that is also the subject
  // makes the JWT self-signed.
  return {
      {"iat", now}, {"iss", issuer.public_key()}, {"sub", subject.public_key()}, {"name", name}};
}

// Where a full resolver keeps the accounts' JWTs: a directory that Debian's nats user must own.
constexpr std::string_view resolver_dir = "/var/lib/nats-server/jwt";

}  // namespace

json operator_claims(const NewKey& operator_key, const NewKey& signing, const NewKey& system,
                     std::int64_t now) {
  json claims = claims_of(operator_key, operator_key, "node-users operator", now);
  // The accounts made here carry the signing key's public key as iss, so a server accepts them
  // only because this list names that key.
  claims["nats"] = {{"signing_keys", json::array({signing.public_key()})},
                    {"system_account", system.public_key()},
                    {"type", "operator"},
                    {"version", 2}};
  return claims;
}

json account_claims(const NewKey& issuer, const NewKey& account, const char* name,
                    const NewKey* nodes, std::int64_t now) {
  json claims = claims_of(issuer, account, name, now);
  // In a NATS account's limits, -1 means unlimited. They are spelled out because a limit left out
  // would not mean the same.
  json nats = {{"limits",
                {{"subs", -1},
                 {"conn", -1},
                 {"leaf", -1},
                 {"imports", -1},
                 {"exports", -1},
                 {"data", -1},
                 {"payload", -1},
                 {"wildcards", true}}},
               {"type", "account"},
               {"version", 2}};
  // The system account passes null and so lists no signing keys: its own key has to sign its user.
  if (nodes != nullptr) {
    json allow = json::array();
    for (const std::string_view subject : shared_subjects) allow.push_back(subject);
    // This joins the scope's name and the subject pattern into one string, the last entry of the
    // list that serves for both publishing and subscribing.
    allow.push_back(std::string(scope_name).append(own_subjects));
    // NATS gives a user signed by a scoped key the rights of this template, not rights of the
    // user's own JWT. What a node may do therefore changes only when the account is signed again.
    nats["signing_keys"] = json::array({{{"kind", "user_scope"},
                                         {"key", nodes->public_key()},
                                         {"role", "nodes"},
                                         {"template",
                                          {{"pub", {{"allow", allow}}},
                                           {"sub", {{"allow", allow}}},
                                           {"subs", -1},
                                           {"data", -1},
                                           {"payload", -1}}}}});
  }
  claims["nats"] = std::move(nats);
  return claims;
}

json system_user_claims(const NewKey& system, const NewKey& user, std::int64_t now) {
  json claims = claims_of(system, user, "account updates", now);
  // The request goes out on the first subject, and the answers come to a reply subject under
  // _INBOX. Without the second permission the request could be sent but its outcome not heard.
  claims["nats"] = {{"pub", {{"allow", {"$SYS.REQ.CLAIMS.UPDATE"}}}},
                    {"sub", {{"allow", {"_INBOX.>"}}}},
                    {"subs", -1},
                    {"data", -1},
                    {"payload", -1},
                    {"type", "user"},
                    {"version", 2}};
  return claims;
}

std::string server_include(const std::string& operator_jwt, const NewKey& system,
                           const std::string& system_jwt, const NewKey& account,
                           const std::string& account_jwt) {
  std::string text =
      "# The operator of node-users --make-account, its system account and the nodes' account,\n"
      "# for every server: include it, and set resolver's dir after the include to move it.\n";
  // The layout matters to other code: check_fleet looks for the operator and system_account lines,
  // and a revocation for the "KEY: JWT" lines of the preload. Each must stay whole on a line of
  // its own, though it may be indented.
  text.append("operator: ").append(operator_jwt).append("\n");
  text.append("system_account: ").append(system.public_key()).append("\n");
  text.append("resolver: {\n  type: full\n  dir: \"")
      .append(resolver_dir)
      .append("\"\n  allow_delete: false\n}\n");
  text.append("resolver_preload: {\n");
  text.append("  ").append(system.public_key()).append(": ").append(system_jwt).append("\n");
  text.append("  ").append(account.public_key()).append(": ").append(account_jwt).append("\n");
  return text.append("}\n");
}

int make_account(const char* dir, const Logger& log) {
  // This comes before any key is made, so that no seed exists while a core dump could still hold
  // it.
  keep_secrets_from_cores();
  // sodium_init returns 1 if the library was already started, so only a negative result is a
  // failure.
  if (sodium_init() < 0) {
    log.error({"the crypto library cannot start"});
    return 1;
  }
  // An ending signal waits until DIR is whole or gone, and ends the process then.
  const ending_signals::Held held;
  // Declared after `held`, this is destroyed before it: on an early return the temporary directory
  // is removed while ending signals are still held back.
  NewDirectory made(dir, log);
  if (!made.open()) return 1;
  NewKey operator_key, signing, system, system_user, account, nodes;
  // A signing key is of the same kind as the key it signs for: `signing` gets the operator's
  // prefix, and `nodes`, which signs for the account, gets an account's.
  for (auto [key, prefix] : {std::pair{&operator_key, operator_prefix},
                             {&signing, operator_prefix},
                             {&system, account_prefix},
                             {&system_user, user_prefix},
                             {&account, account_prefix},
                             {&nodes, account_prefix}}) {
    if (!key->make(prefix)) {
      log.error({"making ", made.shown(), ": keeping a new key: out of memory"});
      return 1;
    }
  }
  // The clock is read once, so that all four JWTs carry the same iat.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  // The operator's own key signs its JWT alone, and can stay offline: the signing key that it
  // lists signs the accounts, and re-signs the nodes' account for --revoke.
  const std::string operator_jwt =
      signed_jwt(operator_claims(operator_key, signing, system, now), operator_key);
  const std::string system_jwt =
      signed_jwt(account_claims(signing, system, "SYS", nullptr, now), signing);
  const std::string account_jwt =
      signed_jwt(account_claims(signing, account, "nodes", &nodes, now), signing);
  // The system account's own key signs here, since its claims were made without signing keys.
  const std::string user_jwt = signed_jwt(system_user_claims(system, system_user, now), system);
  SecretText creds;
  if (!write_creds(user_jwt, system_user, creds)) {
    log.error({"making ", made.shown(), ": keeping the system user's creds: out of memory"});
    return 1;
  }
  // A seed is its owner's alone; the JWTs and the include are public, for the servers.
  constexpr mode_t secret = S_IRUSR | S_IWUSR, public_file = S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;
  // The text is only a view: the keys, JWTs, creds and include that it points into must live until
  // the last file is written. `seed` marks a text that is written through the SecretText below
  // instead of an ordinary string.
  struct File {
    const char* name;
    std::string_view text;
    mode_t mode;
    bool seed;
  };
  const std::string include =
      server_include(operator_jwt, system, system_jwt, account, account_jwt);
  // The system user has no .nk file of its own; its key goes into system.creds. The order of the
  // entries has no effect on the result, as the directory appears only when all are written.
  const File files[] = {
      {"operator.nk", operator_key.seed(), secret, true},
      {"operator-signing.nk", signing.seed(), secret, true},
      {"operator.jwt", operator_jwt, public_file, false},
      {"system.nk", system.seed(), secret, true},
      {"system.jwt", system_jwt, public_file, false},
      {"system.creds", creds.text(), secret, false},
      {"account.nk", account.seed(), secret, true},
      {"account.jwt", account_jwt, public_file, false},
      {"nodes.nk", nodes.seed(), secret, true},
      {"server-auth.conf", include, public_file, false},
  };
  SecretText line;  // a seed and its line end, written at once
  for (const File& file : files) {
    std::string_view text = file.text;
    std::string with_end;
    if (file.seed) {
      if (!line.reserve(text.size() + 1)) {
        log.error({"making ", made.shown(), ": keeping a seed: out of memory"});
        return 1;
      }
      line.append(text);
      line.append("\n");
      text = line.text();
    } else if (!text.ends_with('\n')) {
      text = with_end.assign(text).append("\n");
    }
    if (!made.write(file.name, text, file.mode)) return 1;
  }
  // The notes come after this because the paths they name do not exist before the rename.
  if (!made.commit()) return 1;
  // Each path as a shell word, so that a note can be pasted.
  const auto word = [&made](std::string_view file) {
    // An empty name stands for the directory itself: for DIR "fleet", word({}) quotes fleet and
    // word("nodes.nk") quotes fleet/nodes.nk.
    return shell_word(file.empty() ? made.path() : made.path() + "/" + std::string(file));
  };
  log.log(Logger::Level::note,
          {"made ", word({}), ": the operator ", operator_key.public_key(), ", its signing key ",
           signing.public_key(), ", its system account ", system.public_key(),
           " and the nodes' account ", account.public_key()});
  log.log(Logger::Level::note,
          {"next: on every server, install -d -o nats -g nats -m 0700 ", resolver_dir,
           ", and include ", word("server-auth.conf"), " in its configuration"});
  log.log(Logger::Level::note, {"then: node-users --jwt ", word("nodes.nk"), " --account ",
                                word("account.jwt"), " nodes.csv signs the nodes' JWTs"});
  log.log(Logger::Level::note,
          {"to revoke, give --revoke ", word("operator-signing.nk"),
           ", the operator's signing key, which signs the accounts in the operator's name"});
  log.log(Logger::Level::note, {"keep ", word("operator.nk"), " and ", word("account.nk"),
                                " offline: with either, anyone can grant any rights"});
  return 0;
}
