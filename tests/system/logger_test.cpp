#include "system/logger.h"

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
  // A time zone far from UTC shows whether the stamp is local, if it is in effect: without its
  // zone data the C library takes UTC instead, and local time could not be told from UTC.
  setenv("TZ", "Asia/Kathmandu", 1);
  tzset();
  std::tm zone{};
  const std::time_t now = std::time(nullptr);
  ASSERT_NE(localtime_r(&now, &zone), nullptr);
  ASSERT_EQ(zone.tm_gmtoff, (5 * 60 + 45) * 60)
      << "Asia/Kathmandu is not in effect: is the Debian package tzdata installed?";
  const std::time_t before = std::time(nullptr);
  const std::string line = logged([](const Logger& log) {
    log.error({"reading", ": ", "Is a directory"});
  });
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
      {[](const Logger& log) { log.error({"no detail"}); }, "error: no detail\n"},
      {[](const Logger& log) {
         log.log(Logger::Level::warning, {"line ", Decimal(1).text(), ": why"});
       },
       "warning: line 1: why\n"},
      {[](const Logger& log) {
         log.error({"line ", Decimal(18446744073709551615u).text()});
       },
       "error: line 18446744073709551615\n"},
      {[](const Logger& log) {
         log.error({"", "a", "", "b"});
       },
       "error: ab\n"},
  };
  for (const Case& c : cases) {
    const std::string line = logged(c.log);
    EXPECT_EQ(line.substr(std::min<std::size_t>(20, line.size())), c.text) << line;
  }
}

TEST(Logger, CutsAnOverlongMessageButEndsTheLine) {
  const std::string line = logged([](const Logger& log) {
    log.error({std::string(10 * max_printable, 'x'), "y"});
  });
  ASSERT_FALSE(line.empty());
  EXPECT_LT(line.size(), 10 * max_printable);
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(Printable, EscapesWhatCouldBreakTheLine) {
  struct Case {
    std::string name, text;
  };
  const Case cases[] = {
      {"nodes.csv", "nodes.csv"}, {"a b/c\xc3\xa9\xff", "a b/c\xc3\xa9\xff"},
      {"a\\b", "a\\\\b"},         {"a\nb\tc\rd", "a\\nb\\tc\\rd"},
      {"\x1b[2J", "\\x1b[2J"},    {std::string("\0\x01\x1f\x7f", 4), "\\x00\\x01\\x1f\\x7f"},
  };
  for (const Case& c : cases) EXPECT_EQ(printable(c.name), c.text) << c.name;
}

TEST(Printable, CutsALongNameBetweenEscapes) {
  EXPECT_EQ(printable(std::string(max_printable, 'a')), std::string(max_printable, 'a'));
  const std::string cut = printable(std::string(max_printable + 1, 'a'));
  EXPECT_EQ(cut, std::string(max_printable - 3, 'a') + "...");
  // Escapes of four bytes, which do not end where the cut would fall.
  const std::string escapes = printable(std::string(max_printable, '\x01'));
  EXPECT_LE(escapes.size(), max_printable);
  ASSERT_TRUE(escapes.ends_with("\\x01..."));
  EXPECT_EQ((escapes.size() - 3) % 4, 0u);
}

}  // namespace
