#include "jwts/old_jwts.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "lines/line_reader.h"
#include "system/disk.h"
#include "system/io.h"
#include "system/side_task.h"

OldJwts::OldJwts() = default;

OldJwts::~OldJwts() {
  if (fd_ >= 0) disk().close(fd_);
}

namespace {

// pread(2), EINTR retried.
ssize_t read_at_most(int fd, char* into, std::size_t size, std::uint64_t offset) {
  ssize_t got;
  do got = disk().pread(fd, into, size, static_cast<off_t>(offset));
  while (got < 0 && errno == EINTR);
  return got;
}

// All `size` bytes at `offset`: false, with errno set, if a read fails or the file ends first
// (EIO).
bool read_all_at(int fd, char* into, std::size_t size, std::uint64_t offset) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t got = read_at_most(fd, into + done, size - done, offset + done);
    if (got == 0) errno = EIO;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

bool OldJwts::read(int fd, unsigned threads, std::uint64_t least) {
  fd_ = fd;
  if (disk().fstat(fd, &read_) != 0) return false;
  const auto size = static_cast<std::uint64_t>(read_.st_size);
  window_size_ = std::clamp(static_cast<std::size_t>(size / 16), min_window, max_window);
  window_.reset(new (std::nothrow) char[window_size_]);
  // The file in parts, each read on a thread of its own (the first in the caller): a million
  // lines took the caller 70 ms before the first node could be read.
  const std::uint64_t most = std::max<std::uint64_t>(size / std::max<std::uint64_t>(least, 1), 1);
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(threads, 1u), most));
  std::vector<Part> parts(count);
  for (std::size_t at = 0; at < count; ++at) {
    parts[at].begin = size * at / count;
    parts[at].end = size * (at + 1) / count;
  }
  in_parts(count, [this, &parts](std::size_t at) { scan(parts[at]); });
  whole_ = true;
  std::size_t lines = 0;
  for (const Part& part : parts) {
    if (part.error != 0) {
      errno = part.error;
      return false;
    }
    whole_ = whole_ && part.whole;
    marked_ = marked_ || part.marked;
    lines += part.lines.size();
  }
  if (!lines_.reserve(lines)) {
    errno = ENOMEM;
    return false;
  }
  for (const Part& part : parts) lines_.append(part.lines.data(), part.lines.size());
  parts.clear();
  // The reading point starts at the file's start.
  if (disk().lseek(fd, 0, SEEK_SET) != 0) return false;
  if (window_ == nullptr || !make_index()) {
    errno = ENOMEM;
    return false;
  }
  return true;
}

// The lines that start in [begin, end): the first is the one after the first LF from begin - 1
// on; the last is read to its LF, past the end.
void OldJwts::scan(Part& part) const {
  std::array<char, 65536> buffer;
  std::uint64_t start = part.begin == 0 ? 0 : part.begin - 1;  // of the bytes held, in the file
  std::size_t held = 0;
  bool skipping = part.begin != 0;  // the bytes held are the part before's, to its line's LF
  bool passing_over = false;        // the line held is too long: its bytes are dropped to its LF
  for (;;) {
    const ssize_t got = read_at_most(fd_, buffer.data() + held, buffer.size() - held, start + held);
    if (got < 0) {
      part.error = errno;
      return;
    }
    if (got == 0) break;
    held += static_cast<std::size_t>(got);
    std::size_t at = 0;
    while (const void* lf = std::memchr(buffer.data() + at, '\n', held - at)) {
      const std::size_t end =
          static_cast<std::size_t>(static_cast<const char*>(lf) - buffer.data());
      const std::string_view line(buffer.data() + at, end - at);
      if (!skipping) {
        if (start + at == 0) part.marked = line.starts_with(LineReader::byte_order_mark);
        const std::size_t before = part.lines.size();
        if (!passing_over && line.size() <= max_line) {
          const std::size_t tab = line.find('\t');
          if (tab != std::string_view::npos &&
              !add(part.lines, line.substr(0, tab), start + at, line.size())) {
            part.error = ENOMEM;
            return;
          }
        }
        if (part.lines.size() == before) part.whole = false;
      }
      skipping = passing_over = false;
      at = end + 1;
      // The next line starts in the part after.
      if (start + at >= part.end) return;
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
  if (held != 0 || passing_over) part.whole = false;
}

bool OldJwts::add(FlatArray<Line>& lines, std::string_view name, std::uint64_t offset,
                  std::size_t size) const {
  if (name.size() > KeyedHash::max_text) return true;
  if (lines.size() == HashIndex::max_items || offset >> (64 - size_bits) != 0 ||
      !lines.reserve(1)) {
    return false;
  }
  lines.push_back(
      {.place = offset << size_bits | size, .tag = HashIndex::tag_of(hash_(0, name)), .next = 0});
  return true;
}

// Once the lines are known, so that the index takes its size once, with no larger copy of it
// made beside a smaller one as it grows.
bool OldJwts::make_index() {
  if (lines_.size() == 0) return true;
  if (!index_.reserve(lines_.size())) return false;
  for (std::size_t at = 0; at < lines_.size(); ++at) {
    Line& line = lines_[at];
    HashIndex::Slot& slot =
        index_.find(line.tag, [&](std::size_t held) { return lines_[held].tag == line.tag; });
    // A tag given again, as with a second key, goes in front of its earlier lines.
    line.next = slot.item;
    slot = {.tag = line.tag, .item = static_cast<std::uint32_t>(at + 1)};
  }
  return true;
}

std::uint32_t OldJwts::place(std::string_view name, bool& in_order) {
  if (lines_.size() == 0 || name.size() > KeyedHash::max_text || window_broken_) return 0;
  const std::uint32_t tag = HashIndex::tag_of(hash_(0, name));
  std::uint32_t at = next_;
  in_order = at < lines_.size() && lines_[at].tag == tag;
  if (in_order) {
    behind_ = 0;
    next_ = at + 1;
    return at + 1;
  }
  // The node's first line after the reading point, or else its latest before it. A tag of
  // another name's may lead astray: the name is compared after, and find() looks again.
  std::uint32_t found = 0;
  std::size_t tries = 0;
  for (std::uint32_t each = latest(tag); each != 0 && tries++ < max_tries;
       each = lines_[each - 1].next) {
    if (found == 0 || each > next_) found = each;
  }
  if (found == 0) return 0;  // a new node
  at = found - 1;
  // Lines removed from the list: the reading goes on after the node's. A node moved up from
  // further back leaves the reading point where it is, unless the nodes after it come from
  // there too, as where one node was moved from the end to the front.
  if (at >= next_ || ++behind_ == max_behind) {
    behind_ = 0;
    next_ = at + 1;
  }
  return at + 1;
}

// Off the reading point, only a line that the window holds, or that lies near ahead of it, is
// read: a file in another order would read a window a node.
bool OldJwts::may_hold(const Line& found, bool may_move) const {
  const std::uint64_t offset = found.offset(), end = window_start_ + window_held_;
  return may_move || (offset >= window_start_ && (offset <= end || offset - end <= min_window));
}

bool OldJwts::hold(const Line& found, bool may_move) {
  if (holds(found)) return true;
  const std::uint64_t offset = found.offset(), end = window_start_ + window_held_;
  if (offset >= window_start_ && offset <= end) {
    // Reading on: what lies before the line is dropped.
    const std::size_t kept = static_cast<std::size_t>(end - offset);
    std::memmove(window_.get(), window_.get() + (offset - window_start_), kept);
    window_start_ = offset;
    window_held_ = kept;
  } else {
    if (!may_hold(found, may_move)) return false;
    if (disk().lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
      window_broken_ = true;
      return false;
    }
    window_start_ = offset;
    window_held_ = 0;
  }
  while (window_held_ < found.size()) {
    const ssize_t got = read_some(fd_, window_.get() + window_held_, window_size_ - window_held_);
    // A file that fails now, or was cut short since it was read, gives no more guesses.
    if (got <= 0) {
      window_broken_ = true;
      return false;
    }
    window_held_ += static_cast<std::size_t>(got);
  }
  return true;
}

bool OldJwts::held_line(std::string_view name, const Line& found, std::string_view& line) const {
  const std::string_view held(window_.get() + (found.offset() - window_start_), found.size());
  if (!held.starts_with(name) || held.size() <= name.size() || held[name.size()] != '\t') {
    return false;
  }
  line = held;
  return true;
}

bool OldJwts::read_at(int fd, const Line& found, std::string& line) {
  line.resize(found.size());
  // A file changed since it was read, or that fails now, keeps nothing. One cut short since
  // its status was taken reads as one that fails.
  return read_all_at(fd, line.data(), line.size(), found.offset());
}

bool OldJwts::read_bytes(char* into, std::size_t size, std::uint64_t offset) const {
  if (!read_all_at(fd_, into, size, offset)) return false;
  // Checked once the bytes are in: a write before the read, or during it, changed the file's
  // status by then, and the bytes were not those checked when the lines were kept.
  struct stat now {};
  if (disk().fstat(fd_, &now) != 0) return false;
  if (!is(now)) {
    errno = ESTALE;
    return false;
  }
  return true;
}
