#include "jwts/old_jwts.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/failing_disk.h"
#include "system/io.h"

namespace {

// An OldJwts over `text`, in a file of its own.
struct OldFile {
  explicit OldFile(const std::string& text) : fd(memfd_create("old", MFD_CLOEXEC)) {
    EXPECT_TRUE(write_all(fd, text));
    EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
    EXPECT_TRUE(old.read(fd));
  }
  int fd;
  OldJwts old;
};

// Every line of a name is found, the latest first; a line longer than any JWT's, and a last
// line that lacks its LF, are none.
TEST(OldJwts, EachLineOfANameIsFound) {
  const std::string long_line = "c\t" + std::string(OldJwts::max_line, 'x');
  OldFile file("a\tfirst\nb\tonly\n\nno tab\na\tsecond\n" + long_line +
               "\nab\tother\nd\tcut short");
  struct Case {
    std::string name;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a", {"a\tsecond", "a\tfirst"}},
      {"b", {"b\tonly"}},
      {"ab", {"ab\tother"}},
      {"c", {}},  // too long
      {"d", {}},  // cut short
      {"e", {}},  // never there
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> found;
    std::string line;
    EXPECT_FALSE(file.old.find(c.name, line, [&](const std::string& each) {
      found.push_back(each);
      return false;
    }));
    EXPECT_EQ(found, c.lines);
  }
  std::string line;
  std::uint32_t number = 0;
  EXPECT_TRUE(file.old.find(
      "a", line, [](const std::string& each) { return each == "a\tfirst"; }, number));
  EXPECT_EQ(line, "a\tfirst");
  EXPECT_EQ(number, 1u) << "the number of the line taken";
}

// The file read in parts on threads, however small, holds the lines that it holds read whole: a
// part starts at the line after the first LF before it, and reads its last line to its LF.
TEST(OldJwts, AFileReadInPartsIsReadAsAWhole) {
  const std::string long_line = "c\t" + std::string(OldJwts::max_line + 1, 'x');
  const std::string longer_than_a_read = "z\t" + std::string(70000, 'q');
  const std::string texts[] = {
      "a\tfirst\nb\tonly\n\nno tab\na\tsecond\n" + long_line + "\nab\tother\nd\tcut short",
      "\xef\xbb\xbf"
      "a\tx\nb\ty\n",
      longer_than_a_read + "\na\tb\n" + longer_than_a_read + "\nc\td\n",
      "n1\tone\nn2\ttwo\nn3\tthree\nn4\tfour\n",
      "\n\n\na\tb\n\n",
      "a\tb",
      "",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    const OldFile whole(text);
    // Parts of a byte each, where the text is short.
    const std::size_t most = std::min<std::size_t>(text.size(), 64);
    for (const std::size_t threads : {std::size_t{2}, std::size_t{3}, std::size_t{8}, most}) {
      SCOPED_TRACE(threads);
      const int fd = memfd_create("old", MFD_CLOEXEC);
      ASSERT_TRUE(write_all(fd, text));
      OldJwts parts;
      ASSERT_TRUE(parts.read(fd, static_cast<unsigned>(threads), 1));
      ASSERT_EQ(parts.lines(), whole.old.lines());
      EXPECT_EQ(parts.every_line_held(), whole.old.every_line_held());
      EXPECT_EQ(parts.starts_with_byte_order_mark(), whole.old.starts_with_byte_order_mark());
      for (std::uint32_t number = 1; number <= parts.lines(); ++number) {
        EXPECT_EQ(parts.offset_of(number), whole.old.offset_of(number)) << number;
        EXPECT_EQ(parts.size_of(number), whole.old.size_of(number)) << number;
      }
      std::string line;
      for (const char* name : {"a", "b", "c", "z", "n3", "ab"}) {
        std::vector<std::string> in_whole, in_parts;
        whole.old.find(name, line, [&](const std::string& each) {
          in_whole.push_back(each);
          return false;
        });
        parts.find(name, line, [&](const std::string& each) {
          in_parts.push_back(each);
          return false;
        });
        EXPECT_EQ(in_parts, in_whole) << name;
      }
    }
  }
  // Read whole, each is what it is.
  EXPECT_FALSE(OldFile(texts[0]).old.every_line_held());
  EXPECT_TRUE(OldFile(texts[1]).old.starts_with_byte_order_mark());
  EXPECT_EQ(OldFile(texts[2]).old.lines(), 2u);
  EXPECT_TRUE(OldFile(texts[3]).old.every_line_held());
  EXPECT_EQ(OldFile(texts[3]).old.lines(), 4u);
}

// The line of a node `name`, the `copy`-th of that name: long enough that a few hundred of them
// fill more than the window.
std::string line_of(const std::string& name, int copy = 0) {
  return name + "\t" + name + "." + std::to_string(copy) + "." + std::string(300, 'j');
}

// The nodes of a run, in its order, guessed against an old file: each guess is the number of
// the old line that holds the node's, and that line, or 0 where it is not read in order.
TEST(OldJwts, TheLineAtTheReadingPointIsTriedFirst) {
  // node-0 to node-1999: 600 KB, more than two windows.
  std::vector<std::string> many;
  for (int n = 0; n < 2000; ++n) many.push_back("node-" + std::to_string(n));
  auto names = [&](int from, int to) {  // many[from] to many[to - 1]
    return std::vector<std::string>(many.begin() + from, many.begin() + to);
  };
  auto numbers = [](std::uint32_t from, std::uint32_t to) {  // from to to - 1
    std::vector<std::uint32_t> each;
    for (std::uint32_t n = from; n < to; ++n) each.push_back(n);
    return each;
  };
  auto join = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto join_numbers = [](std::vector<std::uint32_t> a, const std::vector<std::uint32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* what;
    std::vector<std::string> old_lines;  // names, a line each, as line_of writes them
    std::vector<std::string> nodes;
    std::vector<std::uint32_t> guessed;
    bool whole;             // whether the lines guessed are the old file's, in order, and all of it
    std::string tail = "";  // after the old lines
  };
  const std::string too_long = "long\t" + std::string(OldJwts::max_line, 'x') + "\n";
  const Case cases[] = {
      {"the same nodes in the same order", {"a", "b", "c"}, {"a", "b", "c"}, {1, 2, 3}, true},
      {"a new node between", {"a", "b", "c"}, {"a", "x", "b", "c"}, {1, 0, 2, 3}, false},
      {"a node renamed", {"a", "b", "c"}, {"a", "b2", "c"}, {1, 0, 3}, false},
      {"nodes removed", {"a", "b", "c", "d", "e"}, {"a", "d", "e"}, {1, 4, 5}, false},
      {"a node moved up from further back",
       {"a", "b", "c", "d", "e"},
       {"a", "d", "b", "c", "e"},
       {1, 4, 2, 3, 5},
       false},
      {"a node moved down", {"a", "b", "c", "d"}, {"a", "c", "d", "b"}, {1, 3, 4, 2}, false},
      {"a name twice, for two keys",
       {"a", "b", "b", "c"},
       {"a", "b", "b", "c"},
       {1, 2, 3, 4},
       true},
      {"a node removed before a name given twice",
       {"a", "b", "x", "c", "x"},
       {"a", "x", "c", "x"},
       {1, 3, 4, 5},
       false},
      {"a second key added", {"a", "b", "c"}, {"a", "b", "b", "c"}, {1, 2, 2, 3}, false},
      {"an old file that is empty", {}, {"a"}, {0}, false},
      {"no node", {"a"}, {}, {}, false},
      {"a last line without its LF", {"a", "b"}, {"a", "b", "c"}, {1, 2, 0}, false, "c\tcut"},
      {"a line longer than any JWT's", {"a", "b"}, {"a", "long", "b"}, {1, 0, 2}, false, too_long},
      {"a line of no node", {"a", "b"}, {"a", "b"}, {1, 2}, false, "# no tab\n"},
      {"more than a window, in order", many, many, numbers(1, 2001), true},
      {"more than a window, a node far ahead", many, join({"node-0", "node-1999"}, names(1, 1999)),
       // The far line is left to find(), and the reading goes on where the others are.
       join_numbers({1, 0}, numbers(2, 2000)), false},
      {"more than a window, the first node moved to the end", many,
       join(names(1, 2000), {"node-0"}),
       // Its line lies behind the reading point, outside the window by then.
       join_numbers(numbers(2, 2001), {0}), false},
      {"more than a window, the last nodes moved to the front", many,
       join(names(1990, 2000), names(0, 1990)),
       // The first is far ahead, left to find(), and the reading goes on there. Each of the rest
       // has its line behind the reading point, outside the window, until enough do that the
       // point moves back.
       join_numbers(
           join_numbers(join_numbers({0}, numbers(1992, 2001)), std::vector<std::uint32_t>(8, 0)),
           numbers(9, 1991)),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text;
    std::vector<std::string> lines;  // the old file's node lines, by number less one
    for (const std::string& name : c.old_lines) {
      int copy = 0;
      for (const std::string& line : lines) copy += line.starts_with(name + "\t");
      lines.push_back(line_of(name, copy));
      text += lines.back() + "\n";
    }
    OldFile file(text + c.tail);
    std::vector<std::uint32_t> guessed;
    std::string_view line;
    for (const std::string& name : c.nodes) {
      line = "held before";
      const std::uint32_t number = file.old.guess(name, line);
      guessed.push_back(number);
      if (number != 0) {
        ASSERT_LE(number, lines.size());
        EXPECT_EQ(line, lines[number - 1]) << name;
      }
    }
    EXPECT_EQ(guessed, c.guessed);
    // As UserJwts tells that its output is the old file: each line the next, and all of them.
    bool in_order = true;
    for (std::size_t n = 0; n < guessed.size(); ++n) in_order = in_order && guessed[n] == n + 1;
    EXPECT_EQ(in_order && file.old.whole(static_cast<std::uint32_t>(guessed.size())), c.whole);
  }
}

// A line guessed stands where guess() left it until a later guess moves the window, which says
// so first: the lines guessed since the last say are still the old file's when it comes, and
// the guesses of a file larger than the window say it more than once. Lines out of order too.
TEST(OldJwts, TheLinesGuessedStayUntilAGuessSaysTheyMove) {
  std::vector<std::string> lines;
  std::string text;
  for (int n = 0; n < 2000; ++n) {
    lines.push_back(line_of("node-" + std::to_string(n)));
    text += lines.back() + "\n";
  }
  OldFile file(text);
  // In order, with a node now and then taken from a little further on.
  std::vector<std::uint32_t> order;
  for (std::uint32_t n = 0; n < 2000; ++n) order.push_back(n % 50 == 7 && n + 3 < 2000 ? n + 3 : n);
  std::vector<std::pair<std::string_view, std::uint32_t>> standing;  // guessed since the last say
  int moves = 0;
  std::size_t checked = 0;
  for (const std::uint32_t n : order) {
    std::string_view line;
    const std::uint32_t number = file.old.guess("node-" + std::to_string(n), line, [&] {
      ++moves;
      for (const auto& [view, at] : standing) EXPECT_EQ(view, lines[at - 1]) << at;
      checked += standing.size();
      standing.clear();
    });
    if (number == 0) continue;
    EXPECT_EQ(line, lines[number - 1]);
    standing.emplace_back(line, number);
  }
  EXPECT_GE(moves, 2);
  EXPECT_GT(checked, 1000u);
}

// The line guessed is the caller's to try where it stands: find() passes it over and tries the
// others of its name, the latest first, and the number tells which was taken.
TEST(OldJwts, TheGuessedLineIsPassedOver) {
  OldFile file("a\tfirst\nb\tone\na\tsecond\na\tthird\n");
  std::string_view guessed;
  ASSERT_EQ(file.old.guess("a", guessed), 1u);
  EXPECT_EQ(guessed, "a\tfirst");
  struct Case {
    const char* what;
    std::uint32_t guessed;
    std::string taken;  // the line that take() takes; none if empty
    std::vector<std::string> tried;
    std::uint32_t number;
  };
  const Case cases[] = {
      {"another", 1, "a\tsecond", {"a\tthird", "a\tsecond"}, 3},
      {"none", 1, "", {"a\tthird", "a\tsecond"}, 0},
      {"the guessed, taken only without a guess", 1, "a\tfirst", {"a\tthird", "a\tsecond"}, 0},
      {"no guess", 0, "a\tfirst", {"a\tthird", "a\tsecond", "a\tfirst"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string held;
    std::uint32_t number = c.guessed;
    std::vector<std::string> tried;
    EXPECT_EQ(file.old.find(
                  "a", held,
                  [&](const std::string& each) {
                    tried.push_back(each);
                    return each == c.taken;
                  },
                  number),
              c.number != 0);
    EXPECT_EQ(tried, c.tried);
    EXPECT_EQ(number, c.number);
  }
}

// A file changed where it lies, after it was read: a line that now holds another node's name
// is no guess and no find, and a file cut short gives no more guesses.
TEST(OldJwts, AFileChangedSinceItWasReadGivesOnlyWhatItHolds) {
  const std::string text = line_of("a") + "\n" + line_of("b") + "\n" + line_of("c") + "\n";
  std::string line;
  std::string_view guessed;
  {
    OldFile file(text);
    // The same bytes but for b's name, where it stood.
    std::string changed = text;
    changed[line_of("a").size() + 1] = 'x';
    ASSERT_EQ(pwrite(file.fd, changed.data(), changed.size(), 0),
              static_cast<ssize_t>(changed.size()));
    EXPECT_EQ(file.old.guess("a", guessed), 1u);
    EXPECT_EQ(file.old.guess("b", guessed), 0u);
    EXPECT_EQ(file.old.guess("c", guessed), 3u);
    EXPECT_FALSE(file.old.find("b", line, [](const std::string&) { return true; }));
    EXPECT_FALSE(file.old.find("x", line, [](const std::string&) { return true; }));
  }
  OldFile file(text);
  // Cut in b's line.
  ASSERT_EQ(ftruncate(file.fd, static_cast<off_t>(line_of("a").size() + 10)), 0);
  EXPECT_EQ(file.old.guess("a", guessed), 1u);
  EXPECT_EQ(guessed, line_of("a"));
  EXPECT_EQ(file.old.guess("b", guessed), 0u);
  EXPECT_EQ(file.old.guess("c", guessed), 0u);
  EXPECT_FALSE(file.old.find("b", line, [](const std::string&) { return true; }));
}

// The bytes that an output stands for are read from the file as it was read: a change made
// before they are read, or while they are, fails the read, whatever the bytes it got.
TEST(OldJwts, BytesReadFromAChangedFileAreRefused) {
  const std::string text = line_of("a") + "\n" + line_of("b") + "\n";
  std::string changed = text;
  changed[line_of("a").size() + 1] = 'x';
  for (const bool during : {false, true}) {
    SCOPED_TRACE(during ? "changed as the bytes are read" : "changed before");
    OldFile file(text);
    if (!during) {
      ASSERT_EQ(pwrite(file.fd, changed.data(), changed.size(), 0),
                static_cast<ssize_t>(changed.size()));
    }
    disk_faults() = {};
    disk_faults().before = [&](std::string_view name) {
      if (during && name == "pread" && calls_made("pread") == 0) {
        ASSERT_EQ(pwrite(file.fd, changed.data(), changed.size(), 0),
                  static_cast<ssize_t>(changed.size()));
      }
    };
    std::string bytes(text.size(), '\0');
    errno = 0;
    {
      const DiskSeam seam(failing_disk_calls);
      EXPECT_FALSE(file.old.read_bytes(bytes.data(), bytes.size(), 0));
    }
    EXPECT_EQ(errno, ESTALE);
    disk_faults() = {};
  }
  OldFile file(text);
  std::string bytes(text.size(), '\0');
  ASSERT_TRUE(file.old.read_bytes(bytes.data(), bytes.size(), 0));
  EXPECT_EQ(bytes, text);
}

}  // namespace
