#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "jwts/jwt_writer.h"
#include "system/logger.h"

// --make-account DIR: a new operator with a signing key, its system account and the nodes'
// account, whose signing key is scoped to each node's subjects, made from new keys into DIR,
// all or nothing
// (new_directory.h): the seeds, the JWTs, the system user's creds and the servers' include.
// Tells what it made on standard error, as notes. Returns the exit status.
int make_account(const char* dir, const Logger& log);

// The claims of the JWTs it signs, issued at the time `now`; each lacks its jti, which
// signed_jwt sets. The operator's, self-signed, lists `signing` as its signing key.
nlohmann::json operator_claims(const NewKey& operator_key, const NewKey& signing,
                               const NewKey& system, std::int64_t now);
// An account without limits, issued by `issuer`, the operator's signing key; with a signing key
// scoped to the nodes' subjects if `nodes` is given.
nlohmann::json account_claims(const NewKey& issuer, const NewKey& account, const char* name,
                              const NewKey* nodes, std::int64_t now);
// The system account's user that may ask the servers to take an account's new JWT, and hear
// their answers.
nlohmann::json system_user_claims(const NewKey& system, const NewKey& user, std::int64_t now);

// The servers' include: the operator, the system account, a full resolver, and the two
// accounts preloaded.
std::string server_include(const std::string& operator_jwt, const NewKey& system,
                           const std::string& system_jwt, const NewKey& account,
                           const std::string& account_jwt);
