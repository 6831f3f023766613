#include "program/jwt_mode.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "account/revocation.h"
#include "jwt_dir/jwt_directory.h"
#include "jwts/account_jwt.h"
#include "jwts/jwt_writer.h"
#include "jwts/old_jwts.h"
#include "jwts/signing_key.h"
#include "jwts/standing_jwts.h"
#include "jwts/user_jwt.h"
#include "jwts/user_jwt_reader.h"
#include "lines/line_reader.h"
#include "lines/nkey.h"
#include "lines/node_line.h"
#include "replace/commit_plan.h"
#include "replace/file_commit.h"
#include "system/dates.h"
#include "system/disk.h"

namespace {

// The CPUs this process may run on: on Linux its affinity, elsewhere those online.
unsigned cpus_to_use() {
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
  }
#endif
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(std::min(online, 1024L)) : 1;
}

// The time of issue of the JWTs: SOURCE_DATE_EPOCH where it is set, as builds that must give
// the same bytes twice set it, or now; -1 if it is set to anything but seconds.
std::int64_t issue_time() {
  const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
  if (epoch == nullptr) return static_cast<std::int64_t>(std::time(nullptr));
  const std::string_view text = epoch;
  std::int64_t seconds = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  return error == std::errc() && end == text.data() + text.size() && !text.empty() && seconds >= 0
             ? seconds
             : -1;
}

// Whether the old FILE, open as `fd`, holds a line of a JWT as node-users writes them, or no
// text at all. One that cannot be read passes here: reading it for its JWTs then says why.
bool is_jwt_list(int fd, const AccountJwt& account) {
  LineReader lines(fd);
  UserJwts::OldReader reader(account);
  std::string_view line;
  data node;
  bool text = false;
  LineReader::Result result;
  while ((result = lines.next(line)) == LineReader::Result::line) {
    if (reader.kind_of(line, node) == OldLine::entry) return true;
    text = text || line.find_first_not_of(" \t\r") != std::string_view::npos;
  }
  return result == LineReader::Result::read_error || (!text && result == LineReader::Result::end);
}

// The standing JWTs that a refusal names at the most; then how many more.
constexpr std::size_t most_told = 20;

// What the old JWT of `node` still grants, as a message tells it after the node's name.
std::string valid_until(const RevokedNode& node) {
  return node.expiry == 0 ? std::string(": its old JWT never expires")
                          : ": its old JWT is valid until " + utc_date(node.expiry);
}

// FILE's old JWTs that the new list leaves standing: revoked with --revoke, left with --no-revoke
// (the change report tells each), or else the run refuses them, each told, with every file as it
// was. An old JWT that expired stands no more, though --revoke revokes it too, lest a server's
// clock lag.
bool weigh_old_jwts(const FileCommit& commit, const LineLoop<UserJwts>& loop, const UserJwts& jwts,
                    const Command& command, std::optional<Revocation>& revocation,
                    const Logger& log) {
  // Every line is written: the oldest JWT that FILE holds is known.
  if (revocation && command.compact) revocation->compact_until(jwts.oldest_issued() - 1);
  if (!commit.changes() || (commit.old() < 0 && commit.old_error() == ENOENT)) return true;
  std::string why;
  if (commit.old() < 0) {
    log.error({"reading ", commit.file().shown(), " for the JWTs it holds: ",
               std::strerror(commit.old_error()), ": what its old JWTs still grant is not known"});
    return false;
  }
  std::vector<RevokedNode> standing;
  if (!standing_old_jwts(jwts.old_reader(), commit.old(), loop.keys(), loop.names(),
                         loop.entry_names(), standing, why)) {
    log.error({"reading ", commit.file().shown(), " for the JWTs it holds: ", why,
               ": what its old JWTs still grant is not known"});
    return false;
  }
  if (revocation) {
    revocation->revoke(std::move(standing));
    return true;
  }
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  std::vector<const RevokedNode*> valid;
  for (const RevokedNode& node : standing) {
    if (node.expiry == 0 || node.expiry > now) valid.push_back(&node);
  }
  if (valid.empty()) return true;
  // Left with --no-revoke, each is told by the change report, with its time.
  if (command.no_revoke) return true;
  for (std::size_t at = 0; at < valid.size() && at < most_told; ++at) {
    log.error({printable(valid[at]->name), valid_until(*valid[at])});
  }
  if (valid.size() > most_told) {
    log.error({"and ", Decimal(valid.size() - most_told).text(), " more nodes' old JWTs"});
  }
  log.error(
      {"the list drops, re-keys or renames nodes whose old JWTs are still valid: revoke them "
       "with --revoke, or leave them valid with --no-revoke"});
  return false;
}

}  // namespace

int write_all_jwts(const Command& command, std::optional<ReplacedFile>& file,
                   const Streams& streams, const Logger& log) {
  keep_secrets_from_cores();
  auto fail = [&file, &log] { return file ? file->abandon(log) : 1; };
  std::int64_t issued = issue_time();
  if (issued < 0) {
    log.error({"SOURCE_DATE_EPOCH is not a number of seconds since 1970"});
    return fail();
  }
  std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  // A JWT issued later than now escapes a revocation made until now, and its life would count
  // from then.
  if (issued > now) {
    log.error(
        {"SOURCE_DATE_EPOCH lies in the future: a revocation made until then would not cover "
         "its JWTs"});
    return fail();
  }
  if (command.expires != 0 && issued + command.expires <= now) {
    log.error(
        {"the JWTs would have expired when issued: SOURCE_DATE_EPOCH lies more than "
         "--expires ago"});
    return fail();
  }
  SigningKey key;
  AccountJwt account;
  // A run that shrinks the account's revocations need not be told that they are many.
  if (command.operator_seed != nullptr && (command.compact || command.renew_all)) {
    account.shrunk_by_this_run();
  }
  if (!key.load(command.seed, log) || !account.load(command.account, key, now, log)) {
    return fail();
  }
  // The old FILE, opened once, so that the file whose time is checked, the one checked for JWT
  // lines and the one whose JWTs are kept are one and the same.
  const int old_fd = file ? file->open_old() : -1;
  const int old_error = errno;
  OldJwts old;
  std::optional<Revocation> revocation;
  if (command.operator_seed != nullptr && file) {
    revocation.emplace();
    if (!revocation->load({.seed = command.operator_seed,
                           .account = command.account,
                           .all = command.renew_all,
                           .keys = {command.revoke_keys.begin(), command.revoke_keys.end()},
                           .compact = command.compact,
                           .dry_run = command.dry_run,
                           .wait_ms = command.wait * 1000,
                           .push_urls = command.push_urls,
                           .push_creds = command.push_creds,
                           .push_servers = command.push_servers},
                          account, now, log)) {
      if (old_fd >= 0) disk().close(old_fd);
      return fail();
    }
  }
  // The old JWTs are revoked until a second before the new ones' time of issue, and --renew-all's
  // new JWTs must be newer than every old one, for a --compact to tell them apart: an old one
  // issued in that very second would escape, so the run waits for the next, where it can.
  struct stat old_status {};
  // A FILE whose time cannot be read may have been written in this second too.
  if ((revocation || command.renew_all) && old_fd >= 0 &&
      (disk().fstat(old_fd, &old_status) != 0 || old_status.st_mtime >= issued) &&
      std::getenv("SOURCE_DATE_EPOCH") == nullptr) {
    issued = now = wait_past(issued);
  }
  if (revocation) revocation->revoke_until(issued - 1);
  const unsigned jobs = command.jobs != 0 ? command.jobs : cpus_to_use();
  UserJwts jwts(key, account, issued, command.expires, jobs);
  if (revocation && command.renew_all) jwts.revoke_all(issued - 1);
  if (!revocation && command.renew_all) jwts.renew_all();
  if (revocation && !command.revoke_keys.empty()) {
    jwts.revoke_keys({command.revoke_keys.begin(), command.revoke_keys.end()}, issued - 1);
  }
  if (jwts.cannot_start()) {
    const Decimal made(jwts.threads()), asked(jobs);
    log.log(Logger::Level::warning,
            {"could make only ", made.text(), " of the ", asked.text(), " threads that sign (",
             jwts.cannot_start().message(), "): the run goes on with ",
             jwts.threads() > 1 ? "them" : "its own"});
  }
  // The reading thread is what the threads that sign wait on: the new file's writes go to one
  // of their own.
  if (file && jwts.threads() > 1) file->write_behind();
  if (file) {
    // The JWTs replace a list of JWTs alone: a server's configuration named by mistake stays.
    if (old_fd >= 0 && !is_jwt_list(old_fd, account)) {
      disk().close(old_fd);
      log.error({file->shown(), " holds no JWT line: not replaced"});
      return fail();
    }
    // The lines of FILE that are still good stay as they are.
    errno = old_error;
    // The reader takes the descriptor, and reads it from its start.
    if (old_fd >= 0 && old.read(old_fd, jwts.threads())) {
      jwts.keep_from(old, now);
    } else if (old_fd >= 0 || errno != ENOENT) {
      log.log(Logger::Level::warning, {"reading ", file->shown(), " for the JWTs it holds: ",
                                       std::strerror(errno), ": every node gets a new one"});
    }
  }
  std::optional<JwtDirectory> directory;
  if (command.jwt_dir != nullptr) {
    // As many files as FILE has lines, as a rerun mostly finds them.
    directory.emplace().expect(old.lines(), jwts.threads());
    if (!directory->open(command.jwt_dir, *file, command.dry_run, command.wait * 1000, log,
                         command.validate != nullptr)) {
      return fail();
    }
    jwts.write_files_into(*directory);
  }
  Output standard_output(streams.output, "standard output");
  LineLoop loop(jwts, file ? file->output() : standard_output, log);
  loop.when_none_written("no node line got a JWT");
  if (file) {
    loop.keep_entry_names();
    jwts.name_nodes_by([&loop](std::size_t entry, std::string& name, std::string& key) {
      loop.names().text_of(loop.entry_names()[entry], name);
      key = public_nkey(user_prefix, loop.keys().key(entry).data());
    });
  }
  const ConfigTemplate no_template;
  const int status = write_all_nodes(loop, command, no_template, streams);
  if (!file) return status;
  // A run that did not commit leaves the directory as it was: its new files go with it.
  if (status != 0) return file->abandon(log);
  CommitAsked asked = commit_asked(command);
  // FILE as it stands now, lest one changed since it was read pass for the run's output.
  struct stat now_there {};
  const int there = file->open_old();
  asked.unchanged =
      there >= 0 && disk().fstat(there, &now_there) == 0 && jwts.wrote_old_file(now_there);
  if (there >= 0) disk().close(there);

  // The commit: --jwt-dir's files and FILE's new file checked; what the new list leaves standing
  // of FILE's old JWTs weighed, and revoked in the account's new JWT, pushed before any file is
  // replaced; the changes told; the account's files, --jwt-dir's and FILE put in place, in that
  // order: a rerun over a FILE that still lists the removed nodes revokes them again.
  CommitPlan plan;
  if (directory) directory->add_checks(plan, loop.keys(), *file);
  FileCommit commit(*file, asked);
  commit.add_checks(plan);
  if (directory) directory->add_check(plan);
  plan.add({.name = "the old JWTs weighed",
            .stage = CommitPlan::Stage::check,
            .run = [&](const Logger& log) {
              return weigh_old_jwts(commit, loop, jwts, command, revocation, log);
            }});
  if (revocation) {
    revocation->add_checks(plan);
    revocation->add_publish(plan);
  }
  add_change_report(plan, commit, loop, jwts, {}, revocation ? &revocation->revoked() : nullptr);
  if (revocation) revocation->add_replaces(plan);
  if (directory) directory->add_replace(plan);
  commit.add_replace(plan);
  commit.add_after(plan);
  return plan.run(log);
}
