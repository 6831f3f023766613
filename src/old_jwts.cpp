#include "old_jwts.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "io.h"

OldJwts::~OldJwts() {
  if (fd_ >= 0) close(fd_);
}

bool OldJwts::read(int fd) {
  fd_ = fd;
  std::array<char, 65536> buffer;
  std::uint64_t start = 0;  // where the bytes held start in the file
  std::size_t held = 0;
  bool passing_over = false;  // the line held is too long: its bytes are dropped to its LF
  for (;;) {
    const ssize_t got = read_some(fd, buffer.data() + held, buffer.size() - held);
    if (got < 0) return false;
    if (got == 0) break;
    held += static_cast<std::size_t>(got);
    std::size_t at = 0;
    while (const void* lf = std::memchr(buffer.data() + at, '\n', held - at)) {
      const std::size_t end =
          static_cast<std::size_t>(static_cast<const char*>(lf) - buffer.data());
      const std::string_view line(buffer.data() + at, end - at);
      if (!passing_over && line.size() <= max_line) {
        const std::size_t tab = line.find('\t');
        if (tab != std::string_view::npos && !add(line.substr(0, tab), start + at, line.size())) {
          errno = ENOMEM;
          return false;
        }
      }
      passing_over = false;
      at = end + 1;
    }
    if (at == 0 && held == buffer.size()) {
      passing_over = true;  // no LF in a whole buffer: a line no JWT makes
      at = held;
    }
    std::memmove(buffer.data(), buffer.data() + at, held - at);
    held -= at;
    start += at;
  }
  // A last line without its LF was cut short: a run that stopped writes none.
  return true;
}

bool OldJwts::add(std::string_view name, std::uint64_t offset, std::size_t size) {
  if (name.size() > KeyedHash::max_text) return true;
  if (lines_.size() == HashIndex::max_items || !lines_.reserve(1) ||
      !index_.reserve(lines_.size() + 1)) {
    return false;
  }
  const std::uint64_t hash = hash_(0, name);
  HashIndex::Slot& slot = index_.find(HashIndex::tag_of(hash),
                                      [&](std::size_t held) { return lines_[held].hash == hash; });
  const auto number = static_cast<std::uint32_t>(lines_.size() + 1);
  // A name given again, as with a second key, goes in front of its earlier lines.
  lines_.push_back({.hash = hash,
                    .offset = offset,
                    .size = static_cast<std::uint32_t>(size),
                    .next = slot.empty() ? 0 : slot.item});
  slot = {.tag = HashIndex::tag_of(hash), .item = number};
  return true;
}

bool OldJwts::read_line(const Line& found, std::string& line) const {
  line.resize(found.size);
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t got =
        pread(fd_, line.data() + done, line.size() - done, static_cast<off_t>(found.offset + done));
    if (got < 0 && errno == EINTR) continue;
    // A file changed since it was read, or that fails now, keeps nothing.
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}
