#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "entries/config_template.h"
#include "lines/line_loop.h"
#include "program/command_line.h"
#include "replace/change_report.h"
#include "replace/commit_plan.h"
#include "replace/file_commit.h"
#include "system/disk.h"
#include "system/logger.h"

// What every mode that writes nodes shares: the operands read through the line loop into the
// writer's output, and the steps of the commit plan that tell what FILE of -o changes.

// The standard streams a run reads and writes: -1 for one that was closed at the start, which
// the run then reads or writes as closed.
struct Streams {
  int input = STDIN_FILENO;
  int output = STDOUT_FILENO;
};

// Reads each operand in turn, "-" being standard input, or standard input alone when there are
// none, as long as the run goes on.
template <NodeWriter Writer>
void read_operands(LineLoop<Writer>& loop, const std::vector<const char*>& operands, int input) {
  if (operands.empty()) {
    loop.read(input, {});
    return;
  }
  for (const char* operand : operands) {
    if (std::string_view(operand) == "-") {
      if (!loop.read(input, {})) return;
      continue;
    }
    const int fd = disk().open(operand, O_RDONLY);
    if (fd < 0) {
      loop.cannot_open(operand, errno);
      continue;
    }
    const bool go_on = loop.read(fd, operand);
    disk().close(fd);
    if (!go_on) return;
  }
}

// Writes the template's text before the entries, the nodes of every operand, and the text
// after them. Returns the run's exit status so far.
template <NodeWriter Writer>
int write_all_nodes(LineLoop<Writer>& loop, const Command& command, const ConfigTemplate& config,
                    const Streams& streams) {
  if (loop.write_text(config.before())) read_operands(loop, command.operands, streams.input);
  return loop.finish(config.after());
}

// What the command line asks of FILE's commit.
inline CommitAsked commit_asked(const Command& command) {
  return {.validate = command.validate,
          .on_change = command.on_change,
          .timeout_ms = command.timeout * 1000,
          .dry_run = command.dry_run};
}

// The tell step "the changes told": once FILE's new file is checked, what it changes for each
// node against FILE, as the writer's OldReader reads FILE back, with `revoked` (if any) told as
// revoked; `outside` is the new file's text outside its nodes' lines (a template's). Or, in a dry
// run into a FILE that is not there, how many nodes it would get.
template <typename Writer>
requires NodeWriter<Writer> && ChangesTold<Writer>
void add_change_report(CommitPlan& plan, FileCommit& commit, const LineLoop<Writer>& loop,
                       const Writer& writer, std::string outside,
                       const std::vector<RevokedNode>* revoked = nullptr) {
  plan.add(
      {.name = "the changes told",
       .stage = CommitPlan::Stage::tell,
       .run = [&commit, &loop, &writer, outside = std::move(outside), revoked](const Logger& log) {
         if (!commit.changes()) return true;
         if (commit.old() < 0) {
           if (commit.asked().dry_run) {
             tell_new_file(commit.file(), loop.keys().size(), Writer::change_words.one,
                           Writer::change_words.many, log);
           }
           return true;
         }
         ChangeReport report(loop.keys(), loop.names(), loop.entry_names(), Writer::change_words);
         if (revoked != nullptr) report.tell_revoked(*revoked);
         report.compare(writer.old_reader(), commit.old(),
                        ChangeReport::outside_of(writer.old_reader(), outside));
         report.renewed(writer.renewals());
         report.write(log, commit.file().shown());
         return true;
       }});
}
