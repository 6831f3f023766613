#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "entries/config_template.h"
#include "lines/line_loop.h"
#include "lines/output.h"
#include "program/command_line.h"
#include "replace/file_commit.h"
#include "replace/replaced_file.h"
#include "system/io.h"
#include "system/logger.h"

// The standard streams a run reads and writes: -1 for one that was closed at the start, which
// the run then reads or writes as closed.
struct Streams {
  int input = STDIN_FILENO;
  int output = STDOUT_FILENO;
};

// Reads each operand in turn, "-" being standard input, or standard input alone when there are
// none, as long as the run goes on.
template <NodeWriter Writer>
void read_operands(LineLoop<Writer>& run, const std::vector<const char*>& operands, int input) {
  if (operands.empty()) {
    run.read(input, {});
    return;
  }
  for (const char* operand : operands) {
    if (std::string_view(operand) == "-") {
      if (!run.read(input, {})) return;
      continue;
    }
    const int fd = open_file(operand, O_RDONLY);
    if (fd < 0) {
      run.cannot_open(operand, errno);
      continue;
    }
    const bool go_on = run.read(fd, operand);
    close(fd);
    if (!go_on) return;
  }
}

// A whole run: the operands read into the writer's output, between the template's parts, and
// the run's end: the file of -o (`file`, if there is one) committed, with `revocation`'s files
// before it, or the exit status. `none` is what the run says when no node got its output, if not
// the default.
template <typename Writer>
requires NodeWriter<Writer> && ChangesTold<Writer>
int write_all_nodes(Writer& writer, std::optional<ReplacedFile>& file, const Command& command,
                    const ConfigTemplate& config, const Streams& streams, std::string_view none,
                    const Logger& log, JwtDirectory* directory = nullptr,
                    Revocation* revocation = nullptr) {
  Output standard_output(streams.output, "standard output");
  LineLoop run(writer, file ? file->output() : standard_output, log);
  if (!none.empty()) run.when_none_written(none);
  if (file) run.keep_entry_names();
  if (run.write_text(config.before())) read_operands(run, command.operands, streams.input);
  const int status = run.finish(config.after());
  if (!file) return status;
  CommitAsked asked{.validate = command.validate,
                    .on_change = command.on_change,
                    .timeout_ms = command.timeout * 1000,
                    .dry_run = command.dry_run,
                    .directory = directory,
                    .revocation = revocation};
  if constexpr (requires(const struct stat& now) { writer.wrote_old_file(now); }) {
    // FILE as it stands now, lest one changed since it was read pass for the run's output.
    struct stat now {};
    const int old = file->open_old();
    asked.unchanged = old >= 0 && fstat(old, &now) == 0 && writer.wrote_old_file(now);
    if (old >= 0) close(old);
  }
  return commit_new_file(*file, run, writer, asked,
                         std::string(config.before()).append(config.after()), status, log);
}
