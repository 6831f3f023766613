/*
 * Writes the nodes' user entries in one pass, to the new file or to standard output; only a run
 * with a file goes on to build and run a commit plan.
 */
#include "program/entries_mode.h"

#include <string>

#include "entries/config_template.h"
#include "entries/user_entry.h"

int write_all_entries(const Command& command, std::optional<ReplacedFile>& file,
                      const Streams& streams, const Logger& log) {
  ConfigTemplate config;
  if (command.config != nullptr && !config.load(command.config, log)) {
    return file ? file->abandon(log) : 1;
  }
  UserEntries entries;
  Output standard_output(streams.output, "standard output");
  LineLoop loop(entries, file ? file->output() : standard_output, log);
  // An empty users list lets every client in, but a template's or a file's may hold others.
  if (file || command.config != nullptr) loop.when_none_written("no node line got an entry");
  // Must come before the nodes are written, as the change report draws on the loop afterwards;
  // standard output gets no report.
  if (file) loop.keep_entry_names();
  const int status = write_all_nodes(loop, command, config, streams);
  if (!file) return status;
  // A failed pass abandons the new file before a plan exists, so no check, replacement or later
  // command runs.
  if (status != 0) return file->abandon(log);
  CommitPlan plan;
  FileCommit commit(*file, commit_asked(command));
  commit.add_checks(plan);
  add_change_report(plan, commit, loop, entries,
                    std::string(config.before()).append(config.after()));
  commit.add_replace(plan);
  commit.add_after(plan);
  return plan.run(log);
}
