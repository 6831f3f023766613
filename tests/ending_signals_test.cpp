/*
 * Checks the signal code's two text makers against outside answers: the time stamp against
 * gmtime_r and strftime, byte for byte, and the signal names against literals.
 */
#include "ending_signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

// The handler's own calendar, against the C library's, on the days that calendars get wrong:
// leap days, the turn of centuries, and before 1970.
TEST(EndingSignals, TheHandlersTimeStampIsTheCalendars) {
  std::vector<long long> times = {0,          -1,         951782400,  951868800,   4107542400,
                                  4107456000, 1766246400, 1766275199, -2208988800, 253402300799};
  std::mt19937_64 random(20261220);
  for (int n = 0; n < 10000; ++n) {
    // Spans -2000000000 to 5999999999, so times on both sides of 0 are drawn; the fixed seed gives
    // the same ones on each run.
    times.push_back(static_cast<long long>(random() % 8000000000ULL) - 2000000000LL);
  }
  for (const long long seconds : times) {
    SCOPED_TRACE(seconds);
    char made[32];
    const char* end = ending_signals::write_stamp(made, seconds);
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    ASSERT_NE(gmtime_r(&t, &utc), nullptr);
    char expected[32];
    const std::size_t size = std::strftime(expected, sizeof expected, "%Y/%m/%d %H:%M:%S ", &utc);
    // The stamp's length comes from the returned end pointer alone; the cast gives both pointers
    // one type, which this constructor needs.
    EXPECT_EQ(std::string(static_cast<const char*>(made), end), std::string(expected, size));
  }
}

TEST(EndingSignals, NamesTheSignals) {
  EXPECT_EQ(ending_signals::name(SIGTERM), "SIGTERM");
  EXPECT_EQ(ending_signals::name(SIGKILL), "SIGKILL");
  EXPECT_EQ(ending_signals::name(64), "signal 64");
}

}  // namespace
