// The seam between a run and the writer of its output, with a writer of the test's own: what
// a second kind of output may count on.

#include "lines/line_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/test_keys.h"
#include "system/io.h"

namespace {

using namespace std::chrono_literals;

// Writes each node's name on a line of its own, refuses names that start with "no-", and
// counts the nodes it had written at each flush.
class NamesWriter {
 public:
  std::string_view refusal(const data& node) const {
    return node.Name.starts_with("no-") ? "name is not for this writer" : "";
  }
  bool write(const data& node, Output& output) {
    ++written;
    return output.write(std::string(node.Name) + "\n");
  }
  bool flush(Output&) {
    flushes.push_back(written.load());
    return true;
  }

  std::atomic<int> written = 0;
  std::vector<int> flushes;
};

std::string contents(int fd) {
  std::string bytes(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
  EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  return bytes;
}

std::string node(const std::string& name, std::uint64_t key) {
  return "10.0.0.1," + name + ",nkey-user=" + user_key(key) + "\n";
}

// A node the writer refuses is reported with its reason and leaves no trace: its key and name
// come again on later lines as if for the first time.
TEST(LineLoop, ANodeTheWriterRefusesLeavesNoTrace) {
  const int in = memfd_create("in", MFD_CLOEXEC), out = memfd_create("out", MFD_CLOEXEC),
            err = memfd_create("err", MFD_CLOEXEC);
  ASSERT_TRUE(write_all(
      in, node("no-edge1", 1) + node("edge1", 1) + node("no-edge1.x", 2) + node("edge2", 2)));
  lseek(in, 0, SEEK_SET);
  NamesWriter writer;
  Output output(out, "standard output");
  const Logger log(err);
  ::LineLoop<NamesWriter> run(writer, output, log);
  EXPECT_TRUE(run.read(in, {}));
  EXPECT_EQ(run.finish(), 1);
  EXPECT_EQ(contents(out), "edge1\nedge2\n");
  const std::string said = contents(err);
  EXPECT_NE(said.find("error: line 1: name is not for this writer\n"), std::string::npos) << said;
  EXPECT_NE(said.find("error: line 3: name is not for this writer\n"), std::string::npos) << said;
  EXPECT_EQ(said.find("already given"), std::string::npos) << said;
  EXPECT_EQ(said.find("overlap"), std::string::npos) << said;
  for (const int fd : {in, out, err}) close(fd);
}

// The writer may hold its output back, but is flushed before every read that may wait for
// input: each node is out while the input stays open.
TEST(LineLoop, TheWriterIsFlushedBeforeARunWaitsForInput) {
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  const int out = memfd_create("out", MFD_CLOEXEC), err = memfd_create("err", MFD_CLOEXEC);
  NamesWriter writer;
  Output output(out, "standard output");
  const Logger log(err);
  ::LineLoop<NamesWriter> run(writer, output, log);
  std::thread feeder([&] {
    ASSERT_TRUE(write_all(pipe_fds[1], node("edge1", 1)));
    // The second line comes only once the first was flushed.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (writer.written < 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(write_all(pipe_fds[1], node("edge2", 2) + node("edge3", 3)));
    close(pipe_fds[1]);
  });
  EXPECT_TRUE(run.read(pipe_fds[0], {}));
  feeder.join();
  close(pipe_fds[0]);
  EXPECT_EQ(run.finish(), 0);
  ASSERT_FALSE(writer.flushes.empty());
  EXPECT_EQ(writer.flushes.front(), 1) << "the first node was held while the run waited";
  EXPECT_EQ(writer.flushes.back(), 3);
  for (const int fd : {out, err}) close(fd);
}

}  // namespace
