/*
 * Feeds input to a LineReader and checks the lines it hands out, the result it ends with and what
 * a peek shows beforehand. Table-driven tests go through read_piped(), where a thread writes the
 * input in pieces while read_all() drains the other end into a Read for comparison. Cases repeat
 * over several piece sizes, so that line ends and marks may fall between reads, and over both ways
 * of taking lines. The later tests drive a reader by hand, where they need to control when bytes
 * arrive or need a descriptor whose read fails.
 */
#include "lines/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "system/io.h"

namespace {

using namespace std::chrono_literals;

// What one run over an input gave. `last` is the result that stopped the loop, so it is never
// Result::line.
struct Read {
  std::vector<std::string> lines;
  LineReader::Result last;
  std::size_t peeked = 0;  // lines that a peek showed before next() handed them out
};

// The two ways the program takes lines: next() alone, or a peek before each next(), which must
// then hand out the very line peeked, at the same place.
enum class Way { next_alone, peek_then_next };

Read read_all(int fd, Way way) {
  LineReader reader(fd);
  Read read;
  std::string_view line;
  for (;;) {
    std::string_view peeked;
    // With next_alone the && skips the peek altogether. A peek that shows nothing is no failure:
    // next() may still read more and return a line.
    const bool held = way == Way::peek_then_next && reader.peek(peeked);
    read.last = reader.next(line);
    if (held) {
      EXPECT_EQ(read.last, LineReader::Result::line) << "a line was peeked";
      EXPECT_EQ(line.data(), peeked.data()) << "the line peeked lies where next() hands it out";
      EXPECT_EQ(line, peeked);
      ++read.peeked;
    }
    // Tested after the checks on a held peek, so that a peeked line followed by an end or an error
    // is reported before the loop is left.
    if (read.last != LineReader::Result::line) break;
    // Copied into a string, because the reader is local and the result outlives it.
    read.lines.emplace_back(line);
  }
  // Once over, the reader stays over.
  EXPECT_EQ(reader.next(line), read.last);
  return read;
}

// Reads `input` written into a pipe in pieces of `piece` bytes, by another thread.
Read read_piped(const std::string& input, std::size_t piece, Way way = Way::next_alone,
                bool non_blocking = false) {
  // A reader that stops early closes the pipe on the writer: EPIPE, not SIGPIPE, ends it.
  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // Only the read end stops blocking: a read of the empty but open pipe then fails with EAGAIN,
  // while the writer still waits for room.
  if (non_blocking) {
    EXPECT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
  }
  // Writing needs its own thread: an input larger than the pipe holds would block the writer for
  // ever if nobody were reading yet.
  std::thread writer([&] {
    // The last piece may be shorter, as substr() stops at the end: 4 bytes in pieces of 3 go out
    // as 3 and 1. An empty input writes nothing and goes straight to the close.
    for (std::size_t at = 0; at < input.size(); at += piece) {
      if (!write_all(fds[1], std::string_view(input).substr(at, piece))) break;
      // The pause gives the reader time to empty the pipe and meet it empty while it is still
      // open.
      if (non_blocking) std::this_thread::sleep_for(1ms);
    }
    // The reader sees the end of input only once this end is closed.
    close(fds[1]);
  });
  Read read = read_all(fds[0], way);
  // Closed before the join: after a line that is too long the writer may be blocked on a full
  // pipe, and only this close makes its write fail. The other order could hang.
  close(fds[0]);
  writer.join();
  return read;
}

const Way both_ways[] = {Way::next_alone, Way::peek_then_next};

std::string way_name(Way way) { return way == Way::next_alone ? "next alone" : "peek, then next"; }

TEST(LineReader, SplitsLines) {
  struct Case {
    const char* what;
    std::string input;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"empty input", "", {}},
      {"one line", "a\n", {"a"}},
      {"no empty line after the last LF", "a\nb\n", {"a", "b"}},
      {"final line without LF", "a\nb", {"a", "b"}},
      {"CR LF", "a\r\nb\r\n", {"a", "b"}},
      {"final line's CR", "a\r", {"a"}},
      {"only the CR before the LF", "a\r\r\n\rb\r\n", {"a\r", "\rb"}},
      {"CR inside a line", "a\rb\n", {"a\rb"}},
      {"empty lines", "\n\r\n\n", {"", "", ""}},
      {"lone CR", "\r", {""}},
      {"NUL bytes are bytes", std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
      {"a byte order mark",
       "\xef\xbb\xbf"
       "a\r\nb\r\n",
       {"a", "b"}},
      {"a byte order mark only at the start",
       "a\n\xef\xbb\xbf"
       "b\n",
       {"a",
        "\xef\xbb\xbf"
        "b"}},
      {"two byte order marks", "\xef\xbb\xbf\xef\xbb\xbf\n", {"\xef\xbb\xbf"}},
      {"a byte order mark alone", "\xef\xbb\xbf", {}},
      {"a byte order mark and an empty line", "\xef\xbb\xbf\n", {""}},
      {"a byte order mark cut short", "\xef\xbb", {"\xef\xbb"}},
      {"a byte order mark's first byte", "\xef\n\xbb\xbf\n", {"\xef", "\xbb\xbf"}},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{65536}}) {
      for (const Way way : both_ways) {
        SCOPED_TRACE(std::string(c.what) + ", written " + std::to_string(piece) + " at a time, " +
                     way_name(way));
        const Read read = read_piped(c.input, piece, way);
        EXPECT_EQ(read.lines, c.lines);
        EXPECT_EQ(read.last, LineReader::Result::end);
        // Written at once, the input is held whole after the first read: every line after the
        // first that has its LF is peeked.
        const auto lfs = static_cast<std::size_t>(std::count(c.input.begin(), c.input.end(), '\n'));
        if (way == Way::peek_then_next && piece > c.input.size()) {
          // For example "a\nb\n" has two LFs and one peeked line, as nothing is held before "a" is
          // read. "a\nb" has one LF and none peeked, as "b" has no LF.
          EXPECT_EQ(read.peeked, lfs > 0 ? lfs - 1 : 0);
        }
      }
    }
  }
}

// The limit counts a CR before the LF but not a leading byte order mark: 65534 bytes and a CR fit,
// 65535 and a CR do not. A line too long ends the run, so the "z" after it is never handed out.
TEST(LineReader, HoldsAtMost65535BytesBeforeTheLf) {
  const std::string longest(LineReader::max_line, 'x');
  struct Case {
    const char* what;
    std::string input;
    std::vector<std::string> lines;
    LineReader::Result last;
  };
  const std::vector<Case> cases = {
      {"65535 with LF", longest + "\nz\n", {longest, "z"}, LineReader::Result::end},
      {"65534 and a CR, with LF",
       longest.substr(1) + "\r\nz",
       {longest.substr(1), "z"},
       LineReader::Result::end},
      {"65535 as the final line", "a\n" + longest, {"a", longest}, LineReader::Result::end},
      {"65536 with LF", "a\n" + longest + "x\nz\n", {"a"}, LineReader::Result::too_long},
      {"65535 and a CR, with LF", "a\n" + longest + "\r\nz\n", {"a"}, LineReader::Result::too_long},
      {"65536 as the final line", "a\n" + longest + "x", {"a"}, LineReader::Result::too_long},
      {"far over", "a\n" + longest + longest + "\n", {"a"}, LineReader::Result::too_long},
      {"65535 after a byte order mark",
       "\xef\xbb\xbf" + longest + "\nz\n",
       {longest, "z"},
       LineReader::Result::end},
      {"65536 after a byte order mark",
       "\xef\xbb\xbf" + longest + "x\nz\n",
       {},
       LineReader::Result::too_long},
  };
  for (const Case& c : cases) {
    // The first case is 65538 bytes: 66 writes of 1000 at most, or one write that ends exactly on
    // the first LF and another of 2 bytes.
    for (const std::size_t piece : {std::size_t{1000}, std::size_t{65536}}) {
      for (const Way way : both_ways) {
        SCOPED_TRACE(std::string(c.what) + ", written " + std::to_string(piece) + " at a time, " +
                     way_name(way));
        const Read read = read_piped(c.input, piece, way);
        EXPECT_EQ(read.lines, c.lines);
        EXPECT_EQ(read.last, c.last);
      }
    }
  }
}

TEST(LineReader, LinesAcrossManyBlocks) {
  // Lines of every length from 0 to 3000 bytes cross the buffer's end at every offset.
  std::string input;
  std::vector<std::string> lines;
  for (std::size_t size = 0; size <= 3000; ++size) {
    // The letter changes with the length, so bytes taken from a neighbouring line show up as a
    // difference.
    lines.push_back(std::string(size, static_cast<char>('a' + size % 26)));
    input += lines.back() + (size % 2 ? "\r\n" : "\n");
  }
  for (const std::size_t piece : {std::size_t{4093}, std::size_t{65536}}) {
    for (const Way way : both_ways) {
      const Read read = read_piped(input, piece, way);
      EXPECT_TRUE(read.lines == lines) << "written " << piece << " at a time, " << way_name(way);
      EXPECT_EQ(read.last, LineReader::Result::end);
      if (way == Way::peek_then_next) {
        // How many lines are peeked depends on where the reads happen to end, since a line whose
        // LF is not yet held cannot be shown. Hence a lower bound, not an exact count.
        EXPECT_GT(read.peeked, lines.size() / 2);
      }
    }
  }
}

TEST(LineReader, PeekShowsTheNextLineWithoutReading) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // These 19 bytes fit into the pipe, so no writer thread is needed.
  ASSERT_TRUE(write_all(fds[1], "first\r\nsecond\nthird"));
  LineReader reader(fds[0]);
  std::string_view line;
  std::string_view peeked;
  EXPECT_FALSE(reader.peek(peeked)) << "nothing is held before the first read";
  ASSERT_EQ(reader.next(line), LineReader::Result::line);
  EXPECT_EQ(line, "first");
  ASSERT_TRUE(reader.peek(peeked));
  ASSERT_TRUE(reader.peek(peeked)) << "a second look sees the same";
  EXPECT_EQ(peeked, "second");
  ASSERT_EQ(reader.next(line), LineReader::Result::line);
  EXPECT_EQ(line.data(), peeked.data()) << "next() hands out the line peeked, where it lay";
  EXPECT_EQ(line, "second");
  // "third" has no LF yet, and the pipe stays open: a peek that read would wait for ever.
  EXPECT_FALSE(reader.peek(peeked));
  ASSERT_TRUE(write_all(fds[1], "\n"));
  close(fds[1]);
  ASSERT_EQ(reader.next(line), LineReader::Result::line);
  EXPECT_EQ(line, "third");
  EXPECT_EQ(reader.next(line), LineReader::Result::end);
  close(fds[0]);
}

TEST(LineReader, WaitsOutANonBlockingInput) {
  // Goes out as "a\n", "bb", "\nc" and "cc" with a pause after each, so lines are cut across
  // writes. An empty pipe must count neither as the end nor as a read error.
  const Read read = read_piped("a\nbb\nccc", 2, Way::next_alone, true);
  EXPECT_EQ(read.lines, (std::vector<std::string>{"a", "bb", "ccc"}));
  EXPECT_EQ(read.last, LineReader::Result::end);
}

TEST(LineReader, ReadErrorDropsTheBytesAfterTheLastLf) {
  // /proc/self/mem reads this process's memory: it hands out the bytes of a mapped page, then
  // fails with EIO at the unmapped page behind it. The line without its LF may be cut short.
  const long page = sysconf(_SC_PAGESIZE);
  // Two pages are mapped and the second is given back, so that the address right behind the first
  // is known to be unmapped.
  void* pages = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  char* second = static_cast<char*>(pages) + page;
  ASSERT_EQ(munmap(second, page), 0);
  const std::string tail = "a\r\nlast\r";
  // The text ends on the page's last byte, so the failing read comes directly after "last\r".
  std::copy(tail.begin(), tail.end(), second - tail.size());

  const int memory = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(memory, 0);
  // In this file an offset is an address, so the seek starts reading at the tail.
  ASSERT_EQ(lseek(memory, reinterpret_cast<off_t>(second - tail.size()), SEEK_SET),
            reinterpret_cast<off_t>(second - tail.size()));
  LineReader reader(memory);
  std::vector<std::string> lines;
  std::string_view line;
  LineReader::Result result;
  while ((result = reader.next(line)) == LineReader::Result::line) lines.emplace_back(line);
  close(memory);
  munmap(pages, page);
  // "last" is missing, though at a true end of input a final line without LF is handed out.
  EXPECT_EQ(lines, (std::vector<std::string>{"a"}));
  EXPECT_EQ(result, LineReader::Result::read_error);
  EXPECT_EQ(reader.read_errno(), EIO);
}

// A directory opens for reading but read() on it fails with EISDIR, so the error comes with no
// bytes held and no line before it.
TEST(LineReader, ReadErrorAtOnce) {
  const int directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  LineReader reader(directory);
  std::string_view line;
  EXPECT_EQ(reader.next(line), LineReader::Result::read_error);
  EXPECT_EQ(reader.read_errno(), EISDIR);
  close(directory);
}

}  // namespace
