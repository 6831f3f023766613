#pragma once

#include <optional>

#include "program/command_line.h"
#include "program/write_nodes.h"
#include "replace/replaced_file.h"
#include "system/logger.h"

// A run with --jwt, from its setup on: no core dump may hold the signing key; the JWTs' time of
// issue (SOURCE_DATE_EPOCH, or now), and their expiry checked against it; the signing key and
// its account's JWT loaded; over an earlier FILE of -o, its lines indexed so that a node whose
// JWT is still good keeps it; and the threads that sign counted. Then the whole run, as for
// entries. Returns the exit status.
int write_all_jwts(const Command& command, std::optional<ReplacedFile>& file,
                   const Streams& streams, const Logger& log);
