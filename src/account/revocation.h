#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "account/account_push.h"
#include "jwts/account_jwt.h"
#include "jwts/signing_key.h"
#include "replace/change_report.h"
#include "replace/commit_plan.h"
#include "replace/replaced_file.h"
#include "system/logger.h"

// --revoke: the account's JWT re-signed by the key that signed it, the operator's own or one of
// the operator's signing keys (which the servers trust alike), so that it revokes the old JWTs of
// the nodes that a run of -o removed, gave a new key or renamed (and with --renew-all every JWT
// issued until then), replaced all or nothing, with the servers' include of --make-account
// beside it, before FILE is.
class Revocation {
 public:
  struct Asked {
    const char* seed = nullptr;     // the seed of the key that signed the account
    const char* account = nullptr;  // ACCOUNT_JWT
    bool all = false;               // --renew-all: every key's JWTs
    std::vector<std::string> keys;  // --revoke-key: these keys' JWTs, listed or not
    bool compact = false;           // --compact: every key's JWTs older than FILE's oldest
    bool dry_run = false;
    std::int64_t wait_ms = 60000;
    const char* push_urls = nullptr;   // --push: the servers that take the new JWT
    const char* push_creds = nullptr;  // --push-creds: their system account's user
    std::size_t push_servers = 0;      // --push-servers: how many must take it; 0: those known
  };

  // Before any node line is read: the --revoke seed loaded, its key the one that signed
  // `account`, whose iat lies no later than `now`, and server-auth.conf beside ACCOUNT_JWT, if
  // it is there, read and found to preload the account as ACCOUNT_JWT holds it. False, having
  // told `log` why, if any of that fails.
  bool load(const Asked& asked, const AccountJwt& account, std::int64_t now, const Logger& log);
  // The time until which the account's new JWT revokes: a second before the JWTs' time of issue.
  void revoke_until(std::int64_t until) { until_ = until; }
  // With --compact, once every line is written: every key's JWTs revoked until `until`, a second
  // before the oldest time of issue among those that FILE holds.
  void compact_until(std::int64_t until) { compact_until_ = until; }
  // The old JWTs to revoke, as the run decided them (see standing_jwts.h); once FILE's new file
  // is checked.
  void revoke(std::vector<RevokedNode> nodes) { revoked_ = std::move(nodes); }
  const std::vector<RevokedNode>& revoked() const { return revoked_; }

  // The steps of the run's commit plan, in the order the plan takes them: "the account's new JWT
  // made" (a check: each old JWT to revoke issued no later than the time it is revoked until,
  // the account's new JWT signed, and but in a dry run its file and the new include made beside
  // the old ones, complete and synced), with --push "the account pushed" (a publish step: the
  // servers take the new JWT before any file is replaced), and "ACCOUNT_JWT renamed", then "the
  // include renamed" (replace steps, which tell what changed).
  void add_checks(CommitPlan& plan);
  void add_publish(CommitPlan& plan);
  void add_replaces(CommitPlan& plan);

 private:
  bool prepare(const Logger& log);
  bool push(std::string_view left, const Logger& log) const;
  bool replace_account(const Logger& log);
  bool replace_include(const Logger& log);
  bool make_file(std::optional<ReplacedFile>& made, const char* path, std::string_view text,
                 const Logger& log);

  Asked asked_;
  SigningKey operator_key_;
  AccountPush push_;
  std::string new_jwt_;  // the account's, once made
  const AccountJwt* account_ = nullptr;
  std::string account_name_;
  std::string include_path_, include_name_;
  std::string include_text_;  // the include as it stands, if there is one
  bool include_ = false;
  std::size_t preload_at_ = 0;  // where the account's JWT stands in include_text_
  std::size_t preloaded_size_ = 0;
  bool heals_include_ = false;  // the include preloads an earlier JWT of the account
  std::int64_t until_ = 0;
  std::int64_t compact_until_ = -1;
  std::vector<RevokedNode> revoked_;
  std::vector<std::string> notes_;  // what the account's replacement tells besides told_
  std::string told_;                // what replace() tells, once the new JWT is made
  std::optional<ReplacedFile> account_file_, include_file_;
};

// Sleeps until the clock's second is past `second`; returns the new second.
std::int64_t wait_past(std::int64_t second);
