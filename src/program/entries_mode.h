#pragma once

#include <optional>

#include "program/command_line.h"
#include "program/write_nodes.h"
#include "replace/replaced_file.h"
#include "system/logger.h"

// A run that writes user entries, the default: the nodes' entries, within --template's text
// where there is one, to standard output or into `file` of -o, made already; with -o, its commit
// plan: FILE's checks, the change report, FILE renamed, --on-change. Returns the exit status.
int write_all_entries(const Command& command, std::optional<ReplacedFile>& file,
                      const Streams& streams, const Logger& log);
