#include "system/io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "system/disk.h"

namespace {

// poll(2) of `fd` for `events`, waiting `timeout` milliseconds at the most (-1 for as long as it
// takes), EINTR retried: 1 if it is ready, 0 if not, -1 with errno set if poll(2) fails.
int poll_for(int fd, short events, int timeout) {
  pollfd watch{.fd = fd, .events = events, .revents = 0};
  int ready;
  while ((ready = poll(&watch, 1, timeout)) < 0 && errno == EINTR) {
  }
  return ready;
}

// Waits until `fd` is ready for `events`; false, with errno set, if poll(2) itself fails. On
// POLLERR or POLLHUP the next read(2) or write(2) says why.
bool wait_for(int fd, short events) { return poll_for(fd, events, -1) >= 0; }

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// pread(2) of `size` bytes at `at`, repeated until they are all read or the file ends, EINTR
// retried: the bytes read, or -1 with errno set.
ssize_t read_at(int fd, char* into, std::size_t size, off_t at) {
  std::size_t held = 0;
  while (held < size) {
    const ssize_t got = disk().pread(fd, into + held, size - held, at + static_cast<off_t>(held));
    if (got == 0) break;
    if (got > 0) {
      held += static_cast<std::size_t>(got);
    } else if (errno != EINTR) {
      return -1;
    }
  }
  return static_cast<ssize_t>(held);
}

}  // namespace

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (would_block(errno)) {
      if (!wait_for(fd, POLLOUT)) return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

ssize_t read_some(int fd, char* into, std::size_t size) {
  for (;;) {
    const ssize_t got = disk().read(fd, into, size);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    if (!would_block(errno) || !wait_for(fd, POLLIN)) return -1;
  }
}

bool readable_now(int fd) { return poll_for(fd, POLLIN, 0) > 0; }

bool read_whole(int fd, std::size_t limit, std::string& text) {
  text.clear();
  // Read in blocks into a text that grows; a size known beforehand saves the growing, with room
  // for the block of the read that finds the end.
  constexpr std::size_t block = 1 << 16;
  struct stat status {};
  if (disk().fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
      static_cast<std::size_t>(status.st_size) <= limit) {
    text.reserve(static_cast<std::size_t>(status.st_size) + block);
  }
  for (;;) {
    const std::size_t held = text.size();
    text.resize(held + block);
    const ssize_t got = read_some(fd, text.data() + held, block);
    text.resize(held + static_cast<std::size_t>(got > 0 ? got : 0));
    if (got < 0) return false;
    if (got == 0 || text.size() > limit) return true;
  }
}

bool same_contents(int a, int b) {
  struct stat first {
  }, second{};
  if (disk().fstat(a, &first) != 0 || disk().fstat(b, &second) != 0 ||
      first.st_size != second.st_size) {
    return false;
  }
  std::vector<char> ours(1 << 16), theirs(1 << 16);
  for (off_t at = 0;;) {
    const ssize_t got = read_at(a, ours.data(), ours.size(), at);
    if (got <= 0) return got == 0 && at == first.st_size;
    const std::size_t size = static_cast<std::size_t>(got);
    if (read_at(b, theirs.data(), size, at) != got ||
        std::memcmp(ours.data(), theirs.data(), size) != 0) {
      return false;
    }
    at += got;
  }
}

bool read_lines(int fd, std::span<const std::uint32_t> numbers,
                const std::function<bool(std::uint32_t number, std::string_view line)>& take) {
  std::string block(std::size_t{256} << 10, '\0'), line;
  std::size_t next = 0;
  std::uint32_t number = 0;
  off_t offset = 0;
  while (next < numbers.size()) {
    ssize_t got;
    do got = disk().pread(fd, block.data(), block.size(), offset);
    while (got < 0 && errno == EINTR);
    if (got <= 0) {
      if (got == 0) errno = EIO;
      return false;
    }
    offset += got;
    std::string_view rest(block.data(), static_cast<std::size_t>(got));
    while (!rest.empty() && next < numbers.size()) {
      const std::string_view piece = rest.substr(0, rest.find('\n') + 1);
      const std::string_view part = piece.empty() ? rest : piece;
      rest.remove_prefix(part.size());
      if (number == numbers[next]) line.append(part);
      if (!part.ends_with('\n')) break;  // the rest of the line comes with the next read
      if (number++ != numbers[next]) continue;
      if (!take(numbers[next], line)) return true;
      line.clear();
      ++next;
    }
  }
  return true;
}
