#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lines/flat_array.h"
#include "lines/hash_index.h"
#include "lines/keyed_hash.h"

// The lines of an earlier output of JWTs (a name, a tab, a JWT), found by the name they start
// with, so that a node whose JWT is still good can keep it (see UserJwts). Only where each line
// lies is held, 16 bytes a line and its index's slots, not the lines: an old output of a million
// nodes costs tens of megabytes, not its size.
//
// An old output mostly holds the new run's nodes in the same order, so the thread that hands out
// the nodes, in order, reads the file along with them (guess): the line at the reading point is
// tried first, read from a window of the file that moves on in large reads, and the index is
// looked in only where that line is another node's. Any number of threads may then look up
// (find) at once, the guessed line first; only a line that is not guessed is read from the file
// on its own, with a pread(2).
class OldJwts {
 public:
  // The longest line it keeps, its LF not counted: a name of 255 bytes and a JWT of its claims.
  static constexpr std::size_t max_line = 2048;
  // The bytes of the file that the reading point holds at once: a sixteenth of the file, within
  // these bounds. A move of the window waits for every job that reads a line in it, so a large
  // file moves it seldom; with 256 KiB at a million nodes, the threads stood idle at each of its
  // 2,300 moves, and the reading thread made their jobs itself.
  static constexpr std::size_t min_window = std::size_t{256} << 10;
  static constexpr std::size_t max_window = std::size_t{4} << 20;

  OldJwts();
  // Closes the file.
  ~OldJwts();
  OldJwts(const OldJwts&) = delete;
  OldJwts& operator=(const OldJwts&) = delete;

  // The least of the file that a thread of read() reads.
  static constexpr std::uint64_t min_part = std::uint64_t{8} << 20;
  // Reads the lines of `fd`, which it takes and closes, in parts of at least `least` bytes on up
  // to `threads` threads; false, with errno set, if a read fails or there is no memory for the
  // index. Lines longer than max_line are passed over.
  bool read(int fd, unsigned threads = 1, std::uint64_t least = min_part);

  // The most lines of one name that a lookup reads: a node has a line for each of its keys,
  // and a file that repeats a name past this is no output of a run's.
  static constexpr std::size_t max_tries = 16;

  // The line of the node named `name`, the next in order, from one thread: the line at the
  // reading point if it starts with `name` and a tab, else the node's first line after it, or
  // its latest before it, where the reading goes on. Points `line` at it, without its LF, in the
  // window, and returns its number, counted from 1, for find(); or returns 0, where the node has
  // no line or its line lies outside the window, for find() to read. The line stays where it is
  // until a later guess moves the window's bytes: that guess calls `before_move()` first, so that
  // whatever still reads a line guessed (a thread, a write) can be done with it. Not copying the
  // line, and writing it from the window, took a fifth off the reading thread's time.
  template <typename BeforeMove>
  std::uint32_t guess(std::string_view name, std::string_view& line, BeforeMove before_move);
  std::uint32_t guess(std::string_view name, std::string_view& line) {
    return guess(name, line, [] {});
  }

  // Each line that starts with `name` and a tab, in turn, without its LF, into `line`, until
  // `take(line)` takes one; false if none is taken. `number` holds the line from guess(), which
  // the caller has tried, or 0: it is passed over; the others are tried, the latest first. It is
  // left holding the number of the line taken, or 0. Reads nothing that guess() changes: any
  // number of threads may find at once, while one guesses.
  template <typename Take>
  bool find(std::string_view name, std::string& line, Take take, std::uint32_t& number) const;
  template <typename Take>
  bool find(std::string_view name, std::string& line, Take take) const {
    std::uint32_t none = 0;
    return find(name, line, take, none);
  }

  // Whether lines 1 to `count`, with their LFs, are the whole file, byte for byte: an output
  // that took those lines, in order, and nothing else, is the old file as it was read.
  bool whole(std::uint32_t count) const { return whole_ && count == lines_.size(); }
  // The lines held, and the size of line `number`, counted from 1, without its LF. Where every
  // line of the file is held, line `number` of the file is the one held as `number`.
  std::uint32_t lines() const { return static_cast<std::uint32_t>(lines_.size()); }
  std::size_t size_of(std::uint32_t number) const { return lines_[number - 1].size(); }
  // Where line `number` starts in the file; its LF follows its size_of() bytes.
  std::uint64_t offset_of(std::uint32_t number) const { return lines_[number - 1].offset(); }
  bool every_line_held() const { return whole_; }
  // The file read, open.
  int fd() const { return fd_; }
  // Whether the file starts with a UTF-8 byte order mark, which a line reader drops from its
  // first line.
  bool starts_with_byte_order_mark() const { return marked_; }
  // Line `number`, counted from 1, without its LF, read on its own from `fd`, the file read or
  // another descriptor of it: false, with errno set, if it cannot be read.
  bool read_line(int fd, std::uint32_t number, std::string& line) const {
    return read_at(fd, lines_[number - 1], line);
  }
  // `size` bytes of the file read, from `offset`: false, with errno set, if they cannot be read,
  // or if the file has changed since it was read, by the time they are (an fstat(2) a call).
  bool read_bytes(char* into, std::size_t size, std::uint64_t offset) const;
  // Whether `now`, the status of FILE as it stands, is that of the file read, unchanged since:
  // the same file, size and times of change.
  bool is(const struct stat& now) const {
    return now.st_dev == read_.st_dev && now.st_ino == read_.st_ino &&
           now.st_size == read_.st_size && now.st_mtim.tv_sec == read_.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == read_.st_mtim.tv_nsec &&
           now.st_ctim.tv_sec == read_.st_ctim.tv_sec &&
           now.st_ctim.tv_nsec == read_.st_ctim.tv_nsec;
  }

 private:
  struct Line {
    std::uint64_t place;  // where it starts in the file, shifted above its size
    std::uint32_t tag;    // of its name's hash
    std::uint32_t next;   // the line of the same tag before it, plus one; 0 for none

    std::uint64_t offset() const { return place >> size_bits; }
    std::size_t size() const { return place & ((std::uint64_t{1} << size_bits) - 1); }
  };
  static constexpr unsigned size_bits = 12;
  static_assert(max_line < std::size_t{1} << size_bits);

  // A part of the file that a thread reads: the lines that start in it, whether every byte of it
  // is in one of those, and errno where a read failed.
  struct Part {
    std::uint64_t begin = 0, end = 0;
    FlatArray<Line> lines;
    bool whole = true;
    bool marked = false;  // the file's first line, in the first part, starts with a mark
    int error = 0;
  };
  void scan(Part& part) const;
  bool add(FlatArray<Line>& lines, std::string_view name, std::uint64_t offset,
           std::size_t size) const;
  bool make_index();
  // The latest line of `tag`, plus one, 0 for none.
  std::uint32_t latest(std::uint32_t tag) const {
    return index_.find(tag, [&](std::size_t held) { return lines_[held].tag == tag; }).item;
  }
  static bool read_at(int fd, const Line& found, std::string& line);
  // The parts of guess(): the number of the node's line, 0 for none, and whether it is the
  // line at the reading point; then whether the window holds it, or may, by reading on (with
  // `may_move`, from anywhere); then reading it in; then the line, if it is the node's.
  std::uint32_t place(std::string_view name, bool& in_order);
  bool holds(const Line& found) const {
    return found.offset() >= window_start_ &&
           found.offset() + found.size() <= window_start_ + window_held_;
  }
  bool may_hold(const Line& found, bool may_move) const;
  bool hold(const Line& found, bool may_move);
  bool held_line(std::string_view name, const Line& found, std::string_view& line) const;

  int fd_ = -1;
  struct stat read_ {};  // the file's status as it was read
  KeyedHash hash_;
  FlatArray<Line> lines_;
  HashIndex index_;  // of each tag's latest line
  // Nodes in a row whose line lay behind the reading point, after which it moves back there.
  static constexpr std::uint32_t max_behind = 8;

  // The reading point: the line after the last one guessed, and the window of the file.
  std::uint32_t next_ = 0;
  std::uint32_t behind_ = 0;
  std::unique_ptr<char[]> window_;
  std::size_t window_size_ = 0;
  std::uint64_t window_start_ = 0;  // where the bytes held start in the file
  std::size_t window_held_ = 0;     // the file is read on from window_start_ + window_held_
  bool window_broken_ = false;      // a read failed, or the file was shorter: no more guesses
  bool whole_ = false;              // every byte of the file is in a line held
  bool marked_ = false;             // its first line starts with a byte order mark
};

template <typename BeforeMove>
std::uint32_t OldJwts::guess(std::string_view name, std::string_view& line,
                             BeforeMove before_move) {
  bool in_order = false;
  const std::uint32_t number = place(name, in_order);
  if (number == 0) return 0;
  const Line& found = lines_[number - 1];
  if (!holds(found)) {
    if (!may_hold(found, in_order)) return 0;
    before_move();
    if (!hold(found, in_order)) return 0;
  }
  return held_line(name, found, line) ? number : 0;
}

template <typename Take>
bool OldJwts::find(std::string_view name, std::string& line, Take take,
                   std::uint32_t& number) const {
  const std::uint32_t guessed = number;
  number = 0;
  if (lines_.size() == 0 || name.size() > KeyedHash::max_text) return false;
  std::size_t tries = 0;
  for (std::uint32_t at = latest(HashIndex::tag_of(hash_(0, name))); at != 0 && tries++ < max_tries;
       at = lines_[at - 1].next) {
    if (at == guessed) continue;
    // A tag of another name's as well: its lines are read, and passed over by their names.
    if (read_at(fd_, lines_[at - 1], line) && line.starts_with(name) && line.size() > name.size() &&
        line[name.size()] == '\t' && take(line)) {
      number = at;
      return true;
    }
  }
  return false;
}
