#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "system/logger.h"

// Opens the file at `path` and reads it whole into `text`, as read_whole (io.h) does, up to
// `limit` bytes and one past it; false, having told `log` why ("opening NAME: ..." or "reading
// NAME: ..."), if it cannot be opened or read.
bool read_named_file(const char* path, std::size_t limit, std::string& text, const Logger& log);

// The same for a file that must be a regular file, as a key's is: opened without blocking, so
// that a FIFO in its place is told ("NAME is not a regular file: `what` is kept in one"), not
// waited on.
bool read_named_regular_file(const char* path, std::size_t limit, std::string& text,
                             std::string_view what, const Logger& log);

// Opens a file that holds a secret, a seed or creds, named `name` in messages, for reading: a
// regular file (as above) that only its owner may read or write. Its descriptor, or -1, having
// told `log` why.
int open_secret_file(const char* path, std::string_view name, std::string_view what,
                     const Logger& log);
