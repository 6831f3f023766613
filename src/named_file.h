#pragma once

#include <cstddef>
#include <string>

#include "logger.h"

// Opens the file at `path` and reads it whole into `text`, as read_whole (io.h) does, up to
// `limit` bytes and one past it; false, having told `log` why ("opening NAME: ..." or "reading
// NAME: ..."), if it cannot be opened or read.
bool read_named_file(const char* path, std::size_t limit, std::string& text, const Logger& log);
