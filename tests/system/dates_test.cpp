#include "system/dates.h"

#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

// The program's own calendar, against the C library's, on the days that calendars get wrong:
// leap days, the turn of centuries, before 1970, and years of five digits and more; with each
// separator that messages use.
TEST(Dates, TheCalendarIsTheCLibrarys) {
  std::vector<long long> times = {0,           -1,           951782400,    951868800,
                                  4107542400,  4107456000,   1766246400,   1766275199,
                                  -2208988800, 253402300799, 253402300800, 9999999999999};
  std::mt19937_64 random(20261220);
  for (int n = 0; n < 10000; ++n) {
    times.push_back(static_cast<long long>(random() % 8000000000ULL) - 2000000000LL);
  }
  for (const long long seconds : times) {
    for (const char separator : {'/', '-'}) {
      SCOPED_TRACE(std::to_string(seconds) + " " + separator);
      char made[date_room];
      const char* end = write_date(made, seconds, separator);
      ASSERT_NE(end, nullptr);
      const std::time_t t = static_cast<std::time_t>(seconds);
      std::tm utc{};
      ASSERT_NE(gmtime_r(&t, &utc), nullptr);
      const std::string format = std::string("%Y") + separator + "%m" + separator + "%d %H:%M:%S";
      char expected[date_room];
      const std::size_t size = std::strftime(expected, sizeof expected, format.c_str(), &utc);
      EXPECT_EQ(std::string(static_cast<const char*>(made), end), std::string(expected, size));
    }
  }
}

// Past the years a struct tm holds, as where the C library gives up, nothing is written.
TEST(Dates, GivesUpWhereTheCLibraryDoes) {
  for (const long long seconds : {LLONG_MAX, 67768036191676800LL, 67768036191676799LL}) {
    SCOPED_TRACE(seconds);
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    char made[date_room];
    EXPECT_EQ(write_date(made, seconds, '-') == nullptr, gmtime_r(&t, &utc) == nullptr);
  }
}

}  // namespace
