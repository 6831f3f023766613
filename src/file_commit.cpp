/*
 * Decides whether a newly written file takes the old one's place, then puts it there.
 * commit_checked() does the deciding and, on true, hands over the old file still open;
 * commit_told() closes it and replaces or discards. On false, status is final and old must be
 * neither used nor closed, as its descriptor may be closed already.
 */
#include "file_commit.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ending_signals.h"
#include "validate_command.h"

namespace {

// What a wait status says of the --validate command, for a message.
std::string validate_end(int status) {
  if (WIFEXITED(status)) return "status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "ended by " + ending_signals::name(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace

bool commit_checked(ReplacedFile& file, const CommitAsked& asked, int& status, int& old,
                    const Logger& log) {
  if (status != 0) {
    status = file.abandon(log);
    return false;
  }
  if (!file.complete(log)) {
    status = 1;
    return false;
  }
  old = file.open_old();
  // ENOENT just means there is no old file. Any other failure only warns: old stays negative, so
  // the comparison is skipped and the run goes on.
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
    const int validated = run_validate_command(asked.validate, file.new_path());
    if (validated != 0) {
      // Saved at once, because close() and the logging may change errno before the message uses
      // it.
      const int error = errno;
      if (old >= 0) close(old);
      // Negative means the command could not be run, with errno set; positive is a wait status,
      // which validate_end() puts into words.
      if (validated < 0) {
        log.error({"running ", printable(asked.validate), ": ", std::strerror(error)});
      } else {
        log.error(
            {printable(asked.validate), " refused the new file (", validate_end(validated), ")"});
      }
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

void tell_new_file(const ReplacedFile& file, std::size_t nodes, const ChangeWords& words,
                   const Logger& log) {
  const Decimal count(nodes);
  log.log(Logger::Level::note,
          {file.shown(), ": new, ", count.text(), nodes == 1 ? words.one : words.many});
}

int commit_told(ReplacedFile& file, const CommitAsked& asked, int old, const Logger& log) {
  if (old >= 0) close(old);
  // A dry run comes this far too, validation included, and stops only short of the replacing.
  if (asked.dry_run) {
    file.discard();
    return 0;
  }
  return file.replace(log);
}
