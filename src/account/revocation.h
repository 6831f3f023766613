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
#include "replace/replaced_file.h"
#include "system/logger.h"

// --revoke: the account's JWT re-signed by its operator so that it revokes the old JWTs of the
// nodes that a run of -o removed, gave a new key or renamed (and with --renew-all every JWT
// issued until then), replaced all or nothing, with the servers' include of --make-account
// beside it, before FILE is.
class Revocation {
 public:
  struct Asked {
    const char* seed = nullptr;     // the operator's seed
    const char* account = nullptr;  // ACCOUNT_JWT
    bool all = false;               // --renew-all
    bool dry_run = false;
    std::int64_t wait_ms = 60000;
    const char* push_urls = nullptr;   // --push: the servers that take the new JWT
    const char* push_creds = nullptr;  // --push-creds: their system account's user
    std::size_t push_servers = 0;      // --push-servers: how many must take it; 0: those known
  };

  // Before any node line is read: the operator's seed loaded, its key the one that signed
  // `account`, whose iat lies no later than `now`, and server-auth.conf beside ACCOUNT_JWT, if
  // it is there, read and found to preload the account as ACCOUNT_JWT holds it. False, having
  // told `log` why, if any of that fails.
  bool load(const Asked& asked, const AccountJwt& account, std::int64_t now, const Logger& log);
  // The time until which the account's new JWT revokes: a second before the JWTs' time of issue.
  void revoke_until(std::int64_t until) { until_ = until; }
  // Where the change report collects the old nodes to revoke.
  std::vector<RevokedNode>& revoked() { return revoked_; }

  // Once FILE's new file is checked: each old JWT to revoke issued no later than the time it is
  // revoked until, the account's new JWT made, and (but in a dry run) its file and the new
  // include made beside the old ones, complete and synced. `file` is FILE's, whose directory
  // lock serves where it holds theirs. False, having told `log` why, if the run must end with
  // every file as it was.
  bool prepare(const ReplacedFile& file, const Logger& log);
  // With --push, once prepared: the account's new JWT taken by the servers, where there is one
  // (none in a dry run). False, having told `log` why, if the run must end with every file as
  // it was, `left` naming them all: the servers that took the new JWT hold it, and a rerun,
  // which revokes the same nodes again, pushes it again.
  bool push(std::string_view left, const Logger& log) const;
  // ACCOUNT_JWT and the include, where there is one, as messages name them.
  std::vector<std::string_view> file_names() const;
  // Renames the account's new JWT, then the new include, into place, and tells what changed.
  // Returns the exit status: 0 where there was nothing to replace, or in a dry run.
  int replace(const Logger& log);

 private:
  bool make_file(std::optional<ReplacedFile>& made, const char* path, std::string_view text,
                 const ReplacedFile& file, const Logger& log);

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
  std::int64_t until_ = 0;
  std::vector<RevokedNode> revoked_;
  std::string told_;  // what replace() tells, once the new JWT is made
  std::optional<ReplacedFile> account_file_, include_file_;
};

// Sleeps until the clock's second is past `second`; returns the new second.
std::int64_t wait_past(std::int64_t second);
