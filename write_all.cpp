#include "write_all.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Waits until `fd` takes more bytes; false, with errno set, if poll(2) itself fails.
bool wait_writable(int fd) {
  pollfd watch{.fd = fd, .events = POLLOUT, .revents = 0};
  while (poll(&watch, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  // On POLLERR or POLLHUP the next write(2) fails and says why.
  return true;
}

}  // namespace

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_writable(fd)) return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}
