#include "system/named_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "system/disk.h"
#include "system/io.h"

namespace {

bool read_named(const char* path, std::size_t limit, std::string& text, std::string_view regular,
                const Logger& log) {
  const int fd = disk().open(path, regular.empty() ? O_RDONLY : O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    log.error({"opening ", printable(path), ": ", std::strerror(errno)});
    return false;
  }
  struct stat status {};
  if (!regular.empty() && (disk().fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))) {
    disk().close(fd);
    log.error({printable(path), " is not a regular file: ", regular, " is kept in one"});
    return false;
  }
  const bool read = read_whole(fd, limit, text);
  const int error = errno;
  disk().close(fd);
  if (!read) log.error({"reading ", printable(path), ": ", std::strerror(error)});
  return read;
}

}  // namespace

bool read_named_file(const char* path, std::size_t limit, std::string& text, const Logger& log) {
  return read_named(path, limit, text, {}, log);
}

bool read_named_regular_file(const char* path, std::size_t limit, std::string& text,
                             std::string_view what, const Logger& log) {
  return read_named(path, limit, text, what, log);
}

int open_secret_file(const char* path, std::string_view name, std::string_view what,
                     const Logger& log) {
  // Not blocking, so that a FIFO in its place is refused below rather than waited on for ever.
  const int fd = disk().open(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    log.error({"opening ", name, ": ", std::strerror(errno)});
    return -1;
  }
  struct stat status {};
  if (disk().fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    disk().close(fd);
    log.error({name, " is not a regular file: ", what, " is kept in one"});
    return -1;
  }
  if ((status.st_mode & 077) != 0) {
    disk().close(fd);
    log.error({name,
               " may be read or written by its group or others, and holds a secret: "
               "make it its owner's alone (chmod 600 ",
               name, ")"});
    return -1;
  }
  return fd;
}
