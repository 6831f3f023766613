/*
 * Re-signs an account's JWT with changed revocations and keeps the copy preloaded in
 * server-auth.conf in step with it. load must come first: it reads the keys and the include and
 * finds where the JWT stands there. The add_ methods then give a CommitPlan its steps: prepare
 * makes the new JWT and both replacement files, push sends the JWT to the servers, and the
 * replace_ methods put the files in place. prepare leaves its results in told_, notes_, new_jwt_
 * and the two optional files, which the later steps read. The steps hold pointers to this object,
 * so it must outlive their runs.
 */
#include "account/revocation.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "account/revoked_account.h"
#include "replace/file_target.h"
#include "system/dates.h"
#include "system/disk.h"
#include "system/named_file.h"

namespace {

// The include of --make-account holds two accounts' JWTs and a little more.
constexpr std::size_t most_include = 2 * most_account_jwt + (std::size_t{1} << 20);

// The only line "KEY: JWT" of `text` that preloads `key`: where its JWT stands, and the JWT; at
// npos if no line or more than one preloads it.
struct Preload {
  // Counted in bytes from the start of the whole text, not of the line, so that the JWT can be
  // replaced there later.
  std::size_t at = std::string_view::npos;
  std::string_view jwt;
};
Preload preload_of(std::string_view text, std::string_view key) {
  Preload found;
  std::size_t lines = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    const std::size_t start = line.find_first_not_of(" \t");
    line.remove_prefix(start == std::string_view::npos ? line.size() : start);
    // The colon must follow the key directly. Spaces or tabs before the key are skipped, as the
    // include indents its preload lines.
    if (line.starts_with(key) && line.substr(key.size()).starts_with(':')) {
      ++lines;
      std::string_view value = line.substr(key.size() + 1);
      const std::size_t value_start = value.find_first_not_of(" \t");
      value.remove_prefix(value_start == std::string_view::npos ? value.size() : value_start);
      while (value.ends_with(' ') || value.ends_with('\t') || value.ends_with('\r')) {
        value.remove_suffix(1);
      }
      // value is still a view into text, so the difference of the pointers is its offset. In "A:
      // x\n  K: abc\n" with the key K, the second line starts at 5, K is at 7 and the value at 10:
      // found becomes {10, "abc"}.
      found = {static_cast<std::size_t>(value.data() - text.data()), value};
    }
    at = end + 1;
  }
  // With two lines for one key it is not clear which one counts, so neither is taken and the
  // caller sees the same result as for none.
  return lines == 1 ? found : Preload{};
}

}  // namespace

std::int64_t wait_past(std::int64_t second) {
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // The wall clock is used because it is what an iat is compared with. The result is the second
    // actually reached, which may be later than second + 1.
    if (now.tv_sec > second) return static_cast<std::int64_t>(now.tv_sec);
    // Sleeps for the rest of the current second: at 0.25 s into it, 750000000 ns.
    const timespec nap{.tv_sec = 0, .tv_nsec = 1000000000L - now.tv_nsec};
    nanosleep(&nap, nullptr);  // cut short or not, the clock ends the wait
  }
}

bool Revocation::load(const Asked& asked, const AccountJwt& account, std::int64_t now,
                      const Logger& log) {
  asked_ = asked;
  // Only the address is kept, so the caller's AccountJwt must live as long as the steps may run.
  account_ = &account;
  account_name_ = printable(asked.account);
  if (!operator_key_.load(asked.seed, log, SigningKey::Kind::operator_key)) return false;
  // The push is set up at this early point so that unusable creds or URLs stop the run before any
  // file is made.
  if (asked.push_urls != nullptr &&
      !push_.load(
          {.urls = asked.push_urls, .creds = asked.push_creds, .servers = asked.push_servers},
          asked.account, account.issuer(), log)) {
    return false;
  }
  // The new JWT must keep the issuer of the old one: signed by another key, it would carry a
  // different iss.
  if (operator_key_.issuer() != account.issuer()) {
    log.error({operator_key_.name(), "'s key is not the key that signed ", account_name_, ", ",
               account.issuer(), ": nothing was revoked"});
    return false;
  }
  // A resolver keeps the newer of two JWTs: a new one must be issued after the old.
  if (account.issued() > now) {
    log.error({account_name_,
               "'s iat lies in the future: a new JWT signed now would be older, and a resolver "
               "keeps the newer"});
    return false;
  }
  include_path_ = directory_of(asked.account) + "server-auth.conf";
  include_name_ = printable(include_path_);
  struct stat status {};
  if (disk().lstat(include_path_.c_str(), &status) != 0) {
    // Without an include, include_ stays false: add_replaces adds no step for one, and prepare
    // makes no file for one.
    if (errno == ENOENT) return true;
    log.error({"opening ", include_name_, ": ", std::strerror(errno)});
    return false;
  }
  include_ = true;
  if (!read_named_regular_file(include_path_.c_str(), most_include, include_text_,
                               "a servers' include", log)) {
    return false;
  }
  // A text over the limit is not searched. It counts as preloading nothing and ends in the error
  // below.
  const Preload preload =
      include_text_.size() > most_include ? Preload{} : preload_of(include_text_, account.key());
  // Place and size belong to include_text_ as it was read. They hold for prepare because it edits
  // copies and leaves that text alone.
  preload_at_ = preload.at;
  preloaded_size_ = preload.jwt.size();
  // An earlier JWT of the same account, by the same key, as a run left it that replaced
  // ACCOUNT_JWT but not the include: this run puts ACCOUNT_JWT's there again.
  if (preload.at != std::string_view::npos && preload.jwt != account.text()) {
    AccountJwt earlier;
    // What is wrong with a JWT that turns out to be no earlier one of this account is not told:
    // the general error below covers it.
    const Logger quiet(-1);
    // The preloaded JWT must be strictly older. With iat 100 there and 200 in the account's file,
    // it is mended; with 200 in both but different texts, it is refused, as neither is the newer.
    if (earlier.read_text(std::string(preload.jwt), include_name_, now, quiet) &&
        earlier.key() == account.key() && earlier.issuer() == account.issuer() &&
        earlier.issued() < account.issued()) {
      heals_include_ = true;
      log.log(Logger::Level::note,
              {include_name_, " preloads an earlier JWT of ", account_name_, ", issued ",
               utc_date(earlier.issued()), ": this run puts its JWT there"});
    } else {
      preload_at_ = std::string_view::npos;
    }
  }
  if (preload_at_ == std::string_view::npos) {
    log.error({include_name_, " does not preload ", account_name_, " as it stands, on one line \"",
               account.key(),
               ": JWT\": the account's new JWT would not reach the servers built from it"});
    return false;
  }
  return true;
}

void Revocation::add_checks(CommitPlan& plan) {
  // No file is put in place in this step. Both replacements are fully written here, so most
  // failures come before the servers or the files are touched.
  plan.add({.name = "the account's new JWT made",
            .stage = CommitPlan::Stage::check,
            .run = [this](const Logger& log) { return prepare(log); }});
}

void Revocation::add_publish(CommitPlan& plan) {
  if (asked_.push_urls == nullptr) return;
  // left_as_they_are() is asked when the step runs, not when it is added, so it tells the plan's
  // state at that time. The plan is captured by reference and must still exist then.
  plan.add(
      {.name = "the account pushed",
       .stage = CommitPlan::Stage::publish,
       .run = [this, &plan](const Logger& log) { return push(plan.left_as_they_are(), log); }});
}

void Revocation::add_replaces(CommitPlan& plan) {
  // changes is a function because the answer is not known yet: told_ stays empty until prepare has
  // found something to re-sign.
  plan.add({.name = "ACCOUNT_JWT renamed",
            .stage = CommitPlan::Stage::replace,
            .run = [this](const Logger& log) { return replace_account(log); },
            .target = account_name_,
            .changes = [this] { return !told_.empty(); },
            .discard = [this] { account_file_.reset(); },
            .in_place = [this] { return account_file_ && account_file_->replaced(); }});
  if (!include_) return;
  // The include can change where the account does not: with nothing to revoke, it may still hold
  // an earlier JWT to be mended.
  plan.add({.name = "the include renamed",
            .stage = CommitPlan::Stage::replace,
            .run = [this](const Logger& log) { return replace_include(log); },
            .target = include_name_,
            .changes = [this] { return !told_.empty() || (heals_include_ && !asked_.dry_run); },
            .discard = [this] { include_file_.reset(); },
            .in_place = [this] { return include_file_ && include_file_->replaced(); }});
}

bool Revocation::prepare(const Logger& log) {
  // With --renew-all, every key's JWTs until the new ones; with --compact, every key's older than
  // the JWTs that FILE holds, where that drops a key's revocation.
  AddedRevocations added{.keys = asked_.keys,
                         .until = until_,
                         .all_until = asked_.all       ? until_
                                      : asked_.compact ? compact_until_
                                                       : -1,
                         .compact = asked_.compact && !asked_.all};
  for (const RevokedNode& node : revoked_) {
    // A JWT issued after the time it is revoked until stays valid: the run may not pass for one
    // that revoked it.
    if (node.issued > until_) {
      log.error({printable(node.name), ": its old JWT was issued ", utc_date(node.issued),
                 ", after ", utc_date(until_),
                 ", until which this run revokes: it cannot be revoked"});
      return false;
    }
    // A node found by its old JWT is from here on handled like a key that was asked for by itself.
    added.keys.push_back(node.key);
  }
  // The clock is read again, not taken from load: time has passed since, and the clock may have
  // been set back, so the test for the future is repeated.
  std::int64_t issued = static_cast<std::int64_t>(std::time(nullptr));
  if (account_->issued() > issued) {
    log.error({account_name_,
               "'s iat lies in the future: a new JWT signed now would be older, and a resolver "
               "keeps the newer"});
    return false;
  }
  // A JWT with the same iat would not be the newer one for a resolver. If the old iat is 1000 and
  // the clock also says 1000, this waits until at least 1001; an older JWT needs no wait.
  if (issued == account_->issued()) issued = wait_past(issued);
  // The signing is passed as a callback, so that the code building the JWT never handles the key
  // itself.
  const RevokedAccount made =
      revoked_account(account_->claims(), added, issued,
                      [this](std::string_view message, unsigned char* signature) {
                        operator_key_.sign(message, signature);
                      });
  if (!made.fault.empty()) {
    log.error({account_name_, " is no account JWT that can serve: ", made.fault});
    return false;
  }
  if (asked_.compact && made.dropped == 0) {
    log.log(Logger::Level::note,
            {account_name_, ": nothing to compact: no key's revocation lies at or before ",
             utc_date(compact_until_), ", before the oldest JWT that the nodes' file holds"});
  }
  // told_ and new_jwt_ stay empty on this path. The later steps read that as "the account is
  // unchanged": push then sends the JWT as it stands.
  if (made.added == 0 && made.dropped == 0) {
    // Nothing to revoke, but an include to mend: it takes ACCOUNT_JWT's JWT as it stands.
    if (!heals_include_ || asked_.dry_run) return true;
    std::string include = include_text_;
    include.replace(preload_at_, preloaded_size_, account_->text());
    return make_file(include_file_, include_path_.c_str(), include, log);
  }
  if (!account_jwt_size_fits(made.jwt.size(), account_name_, "the new JWT of " + account_name_, log,
                             !asked_.compact && !asked_.all)) {
    return false;
  }
  const Decimal in_all(made.in_all);
  // Besides being the message, a told_ that is not empty marks the account as changed for the
  // replace steps. Compacting that drops 3 revocations and adds 2 keys reads: "re-signed, revoking
  // every key's JWTs issued until ..., which drops 3 keys' revocations, and revoking 2 more keys'
  // JWTs issued until ...".
  told_.assign(asked_.dry_run ? ": would be re-signed, " : ": re-signed, ");
  if (made.every) {
    told_.append("revoking every key's JWTs issued until ")
        .append(utc_date(asked_.all ? until_ : compact_until_));
  }
  if (made.dropped != 0) {
    told_.append(made.every ? ", which drops " : "dropping ").append(Decimal(made.dropped).text());
    told_.append(made.dropped == 1 ? " key's revocation" : " keys' revocations");
  }
  // The entry for every key is counted in added, so it is taken off here: with 3 added, one of
  // them that entry, 2 single keys are told.
  if (const std::size_t keys = made.added - made.every; keys != 0) {
    if (made.every || made.dropped != 0) told_.append(", and ");
    told_.append("revoking ").append(Decimal(keys).text());
    told_.append(keys == 1 ? " more key's JWTs" : " more keys' JWTs");
    told_.append(" issued until ").append(utc_date(until_));
  }
  told_.append(" (")
      .append(in_all.text())
      .append(made.in_all == 1 ? " revocation" : " revocations");
  // Pushed, the servers have it; else a restart with the new include, or a push, reaches them.
  told_.append(asked_.push_urls != nullptr
                   ? " in all)"
                   : " in all): a server takes it only when restarted with the new include, or "
                     "by node-users --account --push: a reload does not");
  notes_.clear();
  for (const std::string& key : asked_.keys) {
    notes_.push_back(
        key + (asked_.dry_run ? ": every JWT issued until " + utc_date(until_) + " would be revoked"
                              : ": every JWT issued until " + utc_date(until_) + " is revoked"));
  }
  // A dry run stops once its messages are ready. Both optional files stay empty, so the replace
  // steps have nothing to rename.
  if (asked_.dry_run) return true;
  new_jwt_ = made.jwt;
  // Only the file gets the line end. The push and the include use the bare JWT, which in the
  // include is followed by the rest of its line.
  const std::string jwt = made.jwt + "\n";
  if (!make_file(account_file_, asked_.account, jwt, log)) return false;
  if (!include_) return true;
  std::string include = include_text_;
  // Only the bytes of the old JWT are exchanged, and the new one may differ in length. Everything
  // else in the include, such as a changed dir, stays as the user left it.
  include.replace(preload_at_, preloaded_size_, made.jwt);
  return make_file(include_file_, include_path_.c_str(), include, log);
}

bool Revocation::make_file(std::optional<ReplacedFile>& made, const char* path,
                           std::string_view text, const Logger& log) {
  made.emplace(path, ReplaceOptions{.wait_ms = asked_.wait_ms});
  if (!made->open(log)) return false;
  if (!made->output().write(text)) {
    log.error({"writing ", made->shown(), ": ", std::strerror(errno)});
    return false;
  }
  // The file is finished but not yet in place: that takes replace(), which runs in the plan's
  // later steps.
  return made->complete(log);
}

bool Revocation::push(std::string_view left, const Logger& log) const {
  if (asked_.push_urls == nullptr || asked_.dry_run) return true;
  // With nothing to revoke, the account as it stands: an earlier run without --push, or one that
  // a server missed, may have left the servers without it.
  return push_.push(new_jwt_.empty() ? account_->text() : new_jwt_, left, log);
}

bool Revocation::replace_account(const Logger& log) {
  // In a dry run there is no file, and only the messages are written. Otherwise they follow the
  // rename, so a failed one is not told as done.
  if (account_file_ && !account_file_->replace(log)) return false;
  log.log(Logger::Level::note, {account_name_, told_});
  for (const std::string& note : notes_) log.log(Logger::Level::note, {note});
  return true;
}

bool Revocation::replace_include(const Logger& log) {
  if (!include_file_) return true;  // a dry run
  if (!include_file_->replace(log)) return false;
  // An empty told_ means that the account was not re-signed and the include was only mended with
  // the JWT it should have held.
  log.log(Logger::Level::note,
          {include_name_, told_.empty() ? ": preloads the account's JWT as it stands"
                                        : ": preloads the account's new JWT"});
  return true;
}
