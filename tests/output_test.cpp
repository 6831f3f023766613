#include "output.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// What the file behind `fd` holds.
std::string held(int fd) {
  std::string bytes(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
  EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  return bytes;
}

TEST(Output, GathersWritesIntoBlocks) {
  // Texts of every size around the block's, so that each way through a write is taken: into
  // the room left, filling it exactly, across its end, and larger than a block.
  for (const std::vector<std::size_t>& sizes : std::vector<std::vector<std::size_t>>{
           {1, 2, 3, 4, 5, 6, 7, 8, 9}, {8, 8, 8}, {7, 1, 7, 2}, {20}, {3, 20, 3}, {0, 8, 0, 9}}) {
    const int fd = memfd_create("output", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<char> block(8);
    Output output(fd, "test", block);
    std::string written;
    for (const std::size_t size : sizes) {
      const std::string text(size, static_cast<char>('a' + written.size() % 26));
      ASSERT_TRUE(output.write(text));
      written += text;
      // What is in the file is what was written, but at most a block's worth of it.
      const std::string in_file = held(fd);
      EXPECT_EQ(in_file, written.substr(0, in_file.size()));
      EXPECT_LT(written.size() - in_file.size(), block.size() + 1);
    }
    ASSERT_TRUE(output.flush());
    EXPECT_EQ(held(fd), written) << sizes.size() << " writes";
    close(fd);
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

}  // namespace
