#include "replace/file_commit.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "system/bounded_command.h"
#include "system/ending_signals.h"
#include "system/validate_command.h"

bool commit_checked(ReplacedFile& file, const CommitAsked& asked, int& status, int& old,
                    const Logger& log) {
  if (status != 0) {
    status = file.abandon(log);
    return false;
  }
  // The same bytes, as the writer knows: the new file is neither synced nor read back, which
  // for a million JWTs took longer than the rest of the run.
  if (asked.unchanged) {
    file.discard();
    if (asked.dry_run) log.log(Logger::Level::note, {file.shown(), ": unchanged"});
    status = 0;
    return false;
  }
  if (!file.complete(log)) {
    status = 1;
    return false;
  }
  old = file.open_old();
  if (old < 0 && errno != ENOENT) {
    log.log(Logger::Level::warning,
            {"reading ", file.shown(), " to compare: ", std::strerror(errno)});
  }
  // The same bytes: nothing changes, and nothing that watches FILE need fire.
  if (old >= 0 && file.same_as(old)) {
    close(old);
    file.discard();
    if (asked.dry_run) log.log(Logger::Level::note, {file.shown(), ": unchanged"});
    status = 0;
    return false;
  }
  if (asked.validate != nullptr) {
    const CommandEnd end =
        run_bounded(with_path(asked.validate, file.new_path()), asked.timeout_ms);
    if (!end.passed()) {
      if (old >= 0) close(old);
      log.error({end_told(end, asked.validate, "refused the new file", asked.timeout_ms)});
      status = file.abandon(log);
      return false;
    }
    // Its verdict holds for the bytes it checked, and only those may take FILE's place.
    if (!file.as_written(asked.validate, log)) {
      if (old >= 0) close(old);
      status = 1;
      return false;
    }
  }
  return true;
}

std::string files_named(const ReplacedFile& file, const CommitAsked& asked) {
  std::vector<std::string_view> names{file.shown()};
  if (asked.revocation != nullptr) {
    for (const std::string_view name : asked.revocation->file_names()) names.push_back(name);
  }
  if (asked.directory != nullptr) names.push_back(asked.directory->shown());
  return listed(names);
}

void tell_new_file(const ReplacedFile& file, std::size_t nodes, const ChangeWords& words,
                   const Logger& log) {
  const Decimal count(nodes);
  log.log(Logger::Level::note,
          {file.shown(), ": new, ", count.text(), nodes == 1 ? words.one : words.many});
}

bool commit_directory(const CommitAsked& asked, const Logger& log) {
  return asked.directory == nullptr || asked.directory->commit(log);
}

int commit_told(ReplacedFile& file, const CommitAsked& asked, int old, const Logger& log) {
  if (old >= 0) close(old);
  if (!commit_directory(asked, log)) return file.abandon(log);
  if (asked.dry_run) {
    file.discard();
    return 0;
  }
  const int status = file.replace(log);
  if (status != 0 || asked.on_change == nullptr) return status;
  // FILE and its directory are in place: whatever the command reloads reads them as they stay.
  ending_signals::replaced(file.shown(), printable(asked.on_change));
  ending_signals::Held::let_through();
  const CommandEnd end = run_bounded(with_path(asked.on_change, file.path()), asked.timeout_ms);
  if (end.passed()) return 0;
  log.error({file.shown(), " was replaced, but ",
             end_told(end, asked.on_change, "failed", asked.timeout_ms)});
  return 1;
}
