#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "account/revocation.h"
#include "jwt_dir/jwt_directory.h"
#include "lines/line_loop.h"
#include "replace/change_report.h"
#include "replace/replaced_file.h"
#include "system/logger.h"

// The end of a run with -o whose output is all written: the new file completed, compared with
// FILE, checked by the --validate command, its changes told, and put in FILE's place, and then
// the --on-change command run; unless the run failed, the --validate command refused it,
// nothing would change, or it is a dry run.

struct CommitAsked {
  const char* validate = nullptr;   // the --validate command, if any
  const char* on_change = nullptr;  // the --on-change command, if any
  std::int64_t timeout_ms = 60000;  // how long a command may run
  bool dry_run = false;             // tell what would change, and change nothing
  // The writer knows that it wrote FILE's bytes, as it read them: nothing to sync or compare.
  bool unchanged = false;
  // --jwt-dir's directory, committed after FILE's check and before its rename.
  JwtDirectory* directory = nullptr;
  // With --revoke: the account's JWT, and its servers' include, replaced before FILE.
  Revocation* revocation = nullptr;
};

// The steps around the change report. commit_checked() completes and compares the new file and
// runs the --validate command, for a run that ended with `status`: false, with `status` the run's
// exit status, if that ends the run; else true, with `old` FILE open for reading, or -1 if there is
// none. commit_told() then ends the run, and closes `old`.
bool commit_checked(ReplacedFile& file, const CommitAsked& asked, int& status, int& old,
                    const Logger& log);
int commit_told(ReplacedFile& file, const CommitAsked& asked, int old, const Logger& log);
// The step between the two for --jwt-dir: its directory's new files in place, its removals done,
// or with a dry run told. False, having told `log` why, if that fails: FILE is then left.
bool commit_directory(const CommitAsked& asked, const Logger& log);
// FILE, the account's files and --jwt-dir's directory, as a message names them together.
std::string files_named(const ReplacedFile& file, const CommitAsked& asked);
// The line of a dry run into a FILE that is not there yet: how many nodes it would get.
void tell_new_file(const ReplacedFile& file, std::size_t nodes, const ChangeWords& words,
                   const Logger& log);

// Ends the run with -o, whose status is `status`; `outside` is the new file's text outside its
// nodes' lines (a template's). Returns the exit status.
template <typename Writer>
requires NodeWriter<Writer> && ChangesTold<Writer>
int commit_new_file(ReplacedFile& file, const LineLoop<Writer>& run, const Writer& writer,
                    const CommitAsked& asked, std::string_view outside, int status,
                    const Logger& log) {
  int old = -1;
  if (status == 0 && asked.directory != nullptr &&
      !asked.directory->finish(run.keys(), file, log)) {
    status = 1;
  }
  if (!commit_checked(file, asked, status, old, log)) {
    // FILE stays as it was, unchanged: the directory's files may still be missing some.
    return status == 0 && !commit_directory(asked, log) ? 1 : status;
  }
  // Nothing may fail the run from here to the directory's commit but with --revoke: its renames
  // go on while the change report is made.
  if (asked.directory != nullptr && asked.revocation == nullptr) asked.directory->start_commit();
  ChangeReport report(run.keys(), run.names(), run.entry_names(), Writer::change_words);
  if (old >= 0) {
    if (asked.revocation != nullptr) report.revoke_into(asked.revocation->revoked());
    report.compare(writer.old_reader(), old,
                   ChangeReport::outside_of(writer.old_reader(), outside));
    report.renewed(writer.renewals());
  }
  // FILE's new file checked, the account's new JWT and its include made and synced beside the old
  // ones, and then pushed: too few servers take it, one refuses it, or none can be reached, and
  // every file stays as it was, which the push's own message tells.
  if (asked.revocation != nullptr) {
    const bool prepared = asked.revocation->prepare(file, log);
    if (!prepared || !asked.revocation->push(files_named(file, asked), log)) {
      if (old >= 0) close(old);
      if (prepared) file.discard();
      return prepared ? 1 : file.abandon(log);
    }
  }
  if (old >= 0) {
    report.write(log, file.shown());
  } else if (asked.dry_run) {
    tell_new_file(file, run.keys().size(), Writer::change_words, log);
  }
  // The account's first: a FILE without its removed nodes, over an account that lacks their
  // revocations, would lose them for good; the other way round, a rerun heals.
  if (asked.revocation != nullptr && asked.revocation->replace(log) != 0) {
    if (old >= 0) close(old);
    return file.abandon(log);
  }
  return commit_told(file, asked, old, log);
}
