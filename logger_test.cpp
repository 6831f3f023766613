/*
 * Checks a logger through a real pipe: each test hands logged a function that writes one message,
 * then examines the bytes read back. The first 20 bytes are the time stamp, which one test
 * compares with the clock and another cuts off before comparing the text.
 */
#include "logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <string>

namespace {

// What a logger writes into a pipe for `log`, read back in one read(2): a message is one write.
std::string logged(void (*log)(const Logger&)) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  log(Logger(fds[1]));
  // With the write end closed, a logger that wrote nothing makes read return 0 instead of waiting
  // forever.
  close(fds[1]);
  char block[4096];
  const ssize_t got = read(fds[0], block, sizeof block);
  close(fds[0]);
  return got > 0 ? std::string(block, static_cast<std::size_t>(got)) : std::string();
}

std::string local_stamp(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  return {stamp, std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local)};
}

TEST(Logger, StampsEachLineWithTheLocalTime) {
  // A time zone far from UTC shows whether the stamp is local.
  setenv("TZ", "Asia/Kathmandu", 1);
  // The second may change while the message is written, so the stamp may match the clock from
  // before or after. TZ must be set before logged builds the logger, whose constructor calls
  // tzset.
  const std::time_t before = std::time(nullptr);
  const std::string line =
      logged([](const Logger& log) { log.error("reading", "Is a directory"); });
  const std::time_t after = std::time(nullptr);
  unsetenv("TZ");
  const std::string text = "error: reading: Is a directory\n";
  ASSERT_EQ(line.size(), 20 + text.size()) << line;
  const std::string stamp = line.substr(0, 20);
  EXPECT_TRUE(stamp == local_stamp(before) || stamp == local_stamp(after)) << line;
  EXPECT_EQ(line.substr(20), text);
}

TEST(Logger, Messages) {
  struct Case {
    void (*log)(const Logger&);
    std::string text;
  };
  const Case cases[] = {
      {[](const Logger& log) { log.error("no detail"); }, "error: no detail\n"},
      {[](const Logger& log) { log.line_error(1, "why"); }, "error: line 1: why\n"},
      {[](const Logger& log) { log.line_error(18446744073709551615u, "why"); },
       "error: line 18446744073709551615: why\n"},
  };
  for (const Case& c : cases) {
    const std::string line = logged(c.log);
    // substr throws past the end, so a message shorter than its stamp is cut at its own length.
    EXPECT_EQ(line.substr(std::min<std::size_t>(20, line.size())), c.text) << line;
  }
}

TEST(Logger, CutsAnOverlongMessageButEndsTheLine) {
  const std::string line = logged([](const Logger& log) { log.error(std::string(2000, 'x')); });
  ASSERT_FALSE(line.empty());
  EXPECT_LT(line.size(), 2000u);
  // The first LF being the last byte shows both that the cut kept it and that there is just one.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

}  // namespace
