#include "system/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

// Writes `bytes` into a pipe read slowly by another thread; returns what arrived.
std::string through_slow_pipe(const std::string& bytes, bool non_blocking) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  if (non_blocking) {
    EXPECT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  }
  std::string received;
  std::thread reader([&] {
    // Signals are for the writing thread.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    char block[1000];
    ssize_t got;
    while ((got = read(fds[0], block, sizeof block)) > 0) {
      received.append(block, static_cast<std::size_t>(got));
      std::this_thread::sleep_for(20us);
    }
  });
  EXPECT_TRUE(write_all(fds[1], bytes)) << std::strerror(errno);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  return received;
}

TEST(WriteAll, WaitsOutAFullNonBlockingPipe) {
  const std::string bytes = pattern(1 << 20);
  EXPECT_TRUE(through_slow_pipe(bytes, true) == bytes);
}

TEST(WriteAll, CompletesWritesCutShortBySignals) {
  // A handler installed without SA_RESTART makes a blocked write(2) return early: with the bytes
  // written so far, or with EINTR when there were none.
  struct sigaction on_alarm {};
  on_alarm.sa_handler = [](int) {};
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGALRM, &on_alarm, &old), 0);
  const itimerval every_ms{.it_interval = {0, 1000}, .it_value = {0, 1000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every_ms, nullptr), 0);
  const std::string bytes = pattern(4 << 20);
  const std::string received = through_slow_pipe(bytes, false);
  const itimerval stop{};
  setitimer(ITIMER_REAL, &stop, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_TRUE(received == bytes);
}

TEST(WriteAll, ReportsAFailedWrite) {
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  errno = 0;
  EXPECT_FALSE(write_all(full, "bytes"));
  EXPECT_EQ(errno, ENOSPC);
  close(full);

  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  EXPECT_FALSE(write_all(fds[1], "bytes"));
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
}

TEST(WriteAll, NothingToWrite) {
  // No write(2) at all: an empty write to a bad descriptor would fail.
  EXPECT_TRUE(write_all(-1, ""));
}

// A pipe has no size to read ahead, so the text grows block by block up to the limit.
TEST(ReadWhole, ReadsToTheEndOrOnePastTheLimit) {
  signal(SIGPIPE, SIG_IGN);
  const std::size_t limit = 200000;
  for (const std::size_t size : {std::size_t{0}, limit - 1, limit, limit + 1, 3 * limit}) {
    SCOPED_TRACE(size);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string bytes = pattern(size);
    std::thread writer([&] {
      write_all(fds[1], bytes);
      close(fds[1]);
    });
    std::string text;
    EXPECT_TRUE(read_whole(fds[0], limit, text));
    close(fds[0]);  // a writer still blocked past the limit sees the pipe closed
    writer.join();
    if (size <= limit) {
      EXPECT_TRUE(text == bytes);
    } else {
      EXPECT_GT(text.size(), limit);
      EXPECT_TRUE(bytes.starts_with(text));
    }
  }
  std::string text;
  const int directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  errno = 0;
  EXPECT_FALSE(read_whole(directory, limit, text));
  EXPECT_EQ(errno, EISDIR);
  close(directory);
}

// A file in memory that holds `bytes`.
int file_of(const std::string& bytes) {
  const int fd = memfd_create("compared", MFD_CLOEXEC);
  EXPECT_TRUE(write_all(fd, bytes));
  return fd;
}

// Files that differ only past the first block read, or only in their size, are not the same.
TEST(SameContents, EveryByteAndTheSize) {
  const std::string large = pattern(200000);
  std::string changed_at_end = large;
  changed_at_end.back() ^= 1;
  struct Pair {
    const char* what;
    std::string a, b;
    bool same;
  };
  const Pair pairs[] = {
      {"both empty", "", "", true},
      {"the same bytes, in several blocks", large, large, true},
      {"the last byte of several blocks differs", large, changed_at_end, false},
      {"one is longer", large, large + "x", false},
      {"one is empty", "", "x", false},
  };
  for (const Pair& pair : pairs) {
    SCOPED_TRACE(pair.what);
    const int a = file_of(pair.a), b = file_of(pair.b);
    EXPECT_EQ(same_contents(a, b), pair.same);
    EXPECT_EQ(same_contents(b, a), pair.same);
    // Read from the start, whatever their offsets, which stay where they were.
    EXPECT_EQ(lseek(a, 0, SEEK_CUR), static_cast<off_t>(pair.a.size()));
    close(a);
    close(b);
  }
  // The same file, open where it cannot be read, is not the same.
  const int a = file_of("x");
  const int unreadable = open(("/proc/self/fd/" + std::to_string(a)).c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(unreadable, 0);
  EXPECT_FALSE(same_contents(a, unreadable));
  EXPECT_FALSE(same_contents(unreadable, a));
  close(unreadable);
  close(a);
}

}  // namespace
