#include "replace/file_commit.h"

#include <cerrno>
#include <cstring>

#include "system/bounded_command.h"
#include "system/disk.h"
#include "system/ending_signals.h"
#include "system/logger.h"
#include "system/validate_command.h"

FileCommit::~FileCommit() {
  if (old_ >= 0) disk().close(old_);
}

void FileCommit::add_checks(CommitPlan& plan) {
  plan.add({.name = "FILE's new file completed",
            .stage = CommitPlan::Stage::check,
            .run = [this](const Logger& log) { return complete(log); }});
  plan.add({.name = "FILE's new file checked",
            .stage = CommitPlan::Stage::check,
            .run = [this](const Logger& log) { return validate(log); }});
}

void FileCommit::add_replace(CommitPlan& plan) {
  plan.add({.name = "FILE renamed",
            .stage = CommitPlan::Stage::replace,
            .run = [this](const Logger& log) { return replace(log); },
            .target = std::string(file_.shown()),
            .output = true,
            .changes = [this] { return changes_; },
            .discard = [this] { file_.discard(); },
            .in_place = [this] { return file_.replaced(); }});
}

void FileCommit::add_after(CommitPlan& plan) {
  if (asked_.on_change == nullptr || asked_.dry_run) return;
  plan.add({.name = "--on-change run",
            .stage = CommitPlan::Stage::after,
            .run = [this](const Logger& log) { return run_on_change(log); }});
}

bool FileCommit::complete(const Logger& log) {
  // The same bytes, as the writer knows: the new file is neither synced nor read back, which
  // for a million JWTs took longer than the rest of the run.
  if (asked_.unchanged) {
    changes_ = false;
    file_.discard();
    if (asked_.dry_run) log.log(Logger::Level::note, {file_.shown(), ": unchanged"});
    return true;
  }
  if (!file_.complete(log)) return false;
  old_ = file_.open_old();
  old_error_ = old_ < 0 ? errno : 0;
  if (old_ < 0 && errno != ENOENT) {
    log.log(Logger::Level::warning,
            {"reading ", file_.shown(), " to compare: ", std::strerror(errno)});
  }
  // The same bytes: nothing changes, and nothing that watches FILE need fire.
  if (old_ >= 0 && file_.same_as(old_)) {
    disk().close(old_);
    old_ = -1;
    changes_ = false;
    file_.discard();
    if (asked_.dry_run) log.log(Logger::Level::note, {file_.shown(), ": unchanged"});
  }
  return true;
}

bool FileCommit::validate(const Logger& log) {
  if (!changes_ || asked_.validate == nullptr) return true;
  const CommandEnd end =
      run_bounded(with_path(asked_.validate, file_.new_path()), asked_.timeout_ms);
  if (!end.passed()) {
    log.error({end_told(end, asked_.validate, "refused the new file", asked_.timeout_ms)});
    return false;
  }
  // Its verdict holds for the bytes it checked, and only those may take FILE's place.
  return file_.as_written(asked_.validate, log);
}

bool FileCommit::replace(const Logger& log) {
  if (old_ >= 0) disk().close(old_);
  old_ = -1;
  if (asked_.dry_run) {
    file_.discard();
    return true;
  }
  return file_.replace(log);
}

bool FileCommit::run_on_change(const Logger& log) {
  if (!file_.replaced()) return true;
  // FILE and its directory are in place: whatever the command reloads reads them as they stay.
  ending_signals::replaced(file_.shown(), printable(asked_.on_change));
  ending_signals::Held::let_through();
  const CommandEnd end = run_bounded(with_path(asked_.on_change, file_.path()), asked_.timeout_ms);
  if (end.passed()) return true;
  log.error({file_.shown(), " was replaced, but ",
             end_told(end, asked_.on_change, "failed", asked_.timeout_ms)});
  return false;
}

void tell_new_file(const ReplacedFile& file, std::size_t nodes, std::string_view one,
                   std::string_view many, const Logger& log) {
  const Decimal count(nodes);
  log.log(Logger::Level::note, {file.shown(), ": new, ", count.text(), nodes == 1 ? one : many});
}
