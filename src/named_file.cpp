/*
 * Reads a whole file by its path and tells the log which step failed, the opening or the reading.
 */
#include "named_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "io.h"

bool read_named_file(const char* path, std::size_t limit, std::string& text, const Logger& log) {
  const int fd = open_file(path, O_RDONLY);
  if (fd < 0) {
    log.error({"opening ", printable(path), ": ", std::strerror(errno)});
    return false;
  }
  const bool read = read_whole(fd, limit, text);
  // close may change errno, so the read's own is kept for the message.
  const int error = errno;
  close(fd);
  if (!read) log.error({"reading ", printable(path), ": ", std::strerror(error)});
  return read;
}
