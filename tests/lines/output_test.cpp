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

TEST(Output, GathersWritesIntoBlocks) {
  // Texts of every size around the block's, so that each way through a write is taken: into
  // the room left, filling it exactly, across its end, and larger than a block; each written by
  // the caller, and by a writer's thread while the next block is gathered in the spare.
  for (const bool behind : {false, true}) {
    for (const std::vector<std::size_t>& sizes :
         std::vector<std::vector<std::size_t>>{{1, 2, 3, 4, 5, 6, 7, 8, 9},
                                               {8, 8, 8},
                                               {7, 1, 7, 2},
                                               {20},
                                               {3, 20, 3},
                                               {0, 8, 0, 9}}) {
      SCOPED_TRACE(behind ? "behind" : "at once");
      const int fd = memfd_create("output", MFD_CLOEXEC);
      ASSERT_GE(fd, 0);
      std::vector<char> block(8), spare(8);
      Output output(fd, "test", block);
      BlockWriter writer;
      if (behind) {
        ASSERT_TRUE(writer.start());
        output.write_behind(writer, spare);
      }
      std::string written;
      for (const std::size_t size : sizes) {
        const std::string text(size, static_cast<char>('a' + written.size() % 26));
        ASSERT_TRUE(output.write(text));
        written += text;
        // What is in the file is what was written, but at most a block's worth of it, or two
        // where one is being written.
        if (behind) {
          ASSERT_TRUE(writer.wait());
        }
        const std::string in_file = held(fd);
        EXPECT_EQ(in_file, written.substr(0, in_file.size()));
        EXPECT_LT(written.size() - in_file.size(), block.size() + 1);
      }
      ASSERT_TRUE(output.flush());
      EXPECT_EQ(held(fd), written) << sizes.size() << " writes";
      close(fd);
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

}  // namespace
