#include "lines/output.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lines/block_writer.h"

namespace {

// What the file behind `fd` holds.
std::string held(int fd) {
  std::string bytes(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
  EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  return bytes;
}

// An output into a file in memory, gathered into blocks of 8 bytes; with `spares`, written by a
// writer's thread while the next block is gathered into one of those, or into one written.
struct Gathered {
  int fd = memfd_create("output", MFD_CLOEXEC);
  std::vector<char> block = std::vector<char>(8), spare;
  Output output{fd, "test", block};
  BlockWriter writer;
  explicit Gathered(std::size_t spares) : spare(8 * spares) {
    if (spares != 0) {
      EXPECT_TRUE(writer.start());
      output.write_behind(writer, spare);
    }
  }
  ~Gathered() { close(fd); }
  Gathered(const Gathered&) = delete;
  Gathered& operator=(const Gathered&) = delete;
};

TEST(Output, GathersWritesIntoBlocks) {
  // Texts of every size around the block's, so that each way through a write is taken: into
  // the room left, filling it exactly, across its end, and larger than a block; each written by
  // the caller, and by a writer's thread while the next block is gathered in a spare.
  for (const std::size_t spares : {0, 1, 3}) {
    const bool behind = spares != 0;
    for (const std::vector<std::size_t>& sizes :
         std::vector<std::vector<std::size_t>>{{1, 2, 3, 4, 5, 6, 7, 8, 9},
                                               {8, 8, 8},
                                               {7, 1, 7, 2},
                                               {20},
                                               {3, 20, 3},
                                               {0, 8, 0, 9}}) {
      SCOPED_TRACE(behind ? std::to_string(spares) + " spares" : "at once");
      Gathered gathered(spares);
      ASSERT_GE(gathered.fd, 0);
      Output& output = gathered.output;
      const int fd = gathered.fd;
      std::string written;
      for (const std::size_t size : sizes) {
        const std::string text(size, static_cast<char>('a' + written.size() % 26));
        ASSERT_TRUE(output.write(text));
        written += text;
        // What is in the file is what was written, but at most a block's worth of it once the
        // writer is waited for; before, a part of what was handed over, in order.
        const bool waited = !behind || written.size() % 3 != 0;
        if (behind && waited) {
          ASSERT_TRUE(gathered.writer.wait());
        }
        const std::string in_file = held(fd);
        EXPECT_EQ(in_file, written.substr(0, in_file.size()));
        if (waited) {
          EXPECT_LT(written.size() - in_file.size(), gathered.block.size() + 1);
        }
      }
      ASSERT_TRUE(output.flush());
      EXPECT_EQ(held(fd), written) << sizes.size() << " writes";
    }
  }
}

TEST(Output, WritesAtOnceWithoutABlock) {
  const int fd = memfd_create("output", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  Output output(fd, "test");
  ASSERT_TRUE(output.write("entry"));
  EXPECT_EQ(held(fd), "entry");
  close(fd);
}

TEST(Output, ReportsAFailedWrite) {
  std::vector<char> block(8);
  Output output(-1, "test", block);
  EXPECT_TRUE(output.write("1234")) << "gathered, not written yet";
  errno = 0;
  EXPECT_FALSE(output.write("56789"));
  EXPECT_EQ(errno, EBADF);
}

TEST(Output, ReportsAFailedWriteOfTheWritersThread) {
  std::vector<char> block(8), spare(8);
  Output output(-1, "test", block);
  BlockWriter writer;
  ASSERT_TRUE(writer.start());
  output.write_behind(writer, spare);
  // The full block goes to the thread: its failure is told by the next call that waits for it,
  // and by every later one that writes or waits.
  EXPECT_TRUE(output.write("123456789"));
  errno = 0;
  EXPECT_FALSE(output.flush());
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_FALSE(output.write("123456789"));
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_FALSE(output.write(std::string(20, 'x')));
  EXPECT_EQ(errno, EBADF);
}

// Bytes that an output stands for, from a text, read into its blocks.
struct TextLater final : LaterBytes {
  std::string text;
  int writes = 0;
  bool write_into(Output& output, std::uint64_t size) override {
    ++writes;
    return output.fill(size, [this](char* into, std::size_t count, std::uint64_t offset) {
      text.copy(into, count, static_cast<std::size_t>(offset));
      return true;
    });
  }
};

// An output that stands for bytes writes nothing until more comes or it is flushed, and then
// writes them first, once, across as many blocks as they take; it takes them only while it holds
// nothing else.
TEST(Output, WritesTheBytesItStandsForFirstAndOnlyWhenItMust) {
  struct Case {
    const char* what;
    std::vector<std::size_t> later;  // the sizes stood for, growing
    std::string after;               // written after them
  };
  const Case cases[] = {
      {"flushed", {3}, ""},
      {"more written", {3}, "xy"},
      {"grown across blocks", {2, 9, 21}, "z"},
      {"nothing written after but an empty text", {5}, ""},
  };
  for (const std::size_t spares : {0, 1, 3}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(spares) + " spares");
      Gathered gathered(spares);
      ASSERT_GE(gathered.fd, 0);
      Output& output = gathered.output;
      const int fd = gathered.fd;
      TextLater later;
      later.text = "0123456789abcdefghijklmnop";
      for (const std::size_t size : c.later) ASSERT_TRUE(output.write_later(later, size));
      ASSERT_TRUE(output.write(""));
      EXPECT_EQ(output.later(), c.later.back());
      EXPECT_EQ(held(fd), "");
      ASSERT_TRUE(output.write(c.after));
      ASSERT_TRUE(output.flush());
      EXPECT_EQ(held(fd), later.text.substr(0, c.later.back()) + c.after);
      EXPECT_EQ(later.writes, 1);
      EXPECT_EQ(output.later(), 0u);
    }
  }
  // Bytes written before, gathered or gone to the file, are not the source's.
  for (const std::string& first : {std::string("ab"), std::string(9, 'c')}) {
    std::vector<char> block(8);
    const int fd = memfd_create("output", MFD_CLOEXEC);
    Output output(fd, "test", block);
    TextLater later;
    ASSERT_TRUE(output.write(first));
    EXPECT_FALSE(output.write_later(later, 3));
    EXPECT_EQ(output.later(), 0u);
    close(fd);
  }
  // Standard output, whose writes go out at once, stands for nothing.
  Output at_once(-1, "test");
  TextLater later;
  EXPECT_FALSE(at_once.write_later(later, 3));
}

}  // namespace
