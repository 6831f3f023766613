/*
 * Turns a count of seconds since 1970 into calendar text by integer arithmetic alone. write_date
 * splits the count into a day number and a time of day, finds the date within a 400-year era, and
 * has digits place each field; utc_date wraps the result in a string.
 */
#include "system/dates.h"

#include <climits>
#include <string>

namespace {

// Writes `number` as `width` digits at `at`.
char* digits(char* at, long long number, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + number % 10);
    number /= 10;
  }
  return at + width;
}

}  // namespace

char* write_date(char* at, long long seconds, char separator) {
  long long days = seconds / 86400;
  long day_seconds = static_cast<long>(seconds % 86400);
  // Division truncates toward zero, so a time before 1970 borrows a day: -1 becomes day -1 at
  // 23:59:59.
  if (day_seconds < 0) {
    day_seconds += 86400;
    --days;
  }
  // Days since 1970-01-01 to a civil date (Howard Hinnant's days_from_civil, inverted).
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long of_era = days - era * 146097;
  // The last term keeps the era's final day, 146096, in year 399 instead of 400.
  const long long year_of_era = (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
  const long long day_of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // Months count from March, which puts the leap day last: day 306 gives index 10, January 1 of
  // the next civil year.
  const long long month_index = (5 * day_of_year + 2) / 153;
  const long day = static_cast<long>(day_of_year - (153 * month_index + 2) / 5 + 1);
  const long month = static_cast<long>(month_index < 10 ? month_index + 3 : month_index - 9);
  const long long year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  // Checked before the first write, so that null leaves `at` untouched.
  if (year - 1900 > INT_MAX) return nullptr;
  int width = 4;
  for (long long rest = year / 10000; rest != 0; rest /= 10) ++width;
  at = digits(at, year, width);
  *at++ = separator;
  at = digits(at, month, 2);
  *at++ = separator;
  at = digits(at, day, 2);
  *at++ = ' ';
  at = digits(at, day_seconds / 3600, 2);
  *at++ = ':';
  at = digits(at, day_seconds / 60 % 60, 2);
  *at++ = ':';
  return digits(at, day_seconds % 60, 2);
}

std::string utc_date(std::int64_t seconds) {
  // write_date adds no terminator; the length comes from its end pointer.
  char date[date_room];
  const char* end = write_date(date, seconds, '-');
  if (end == nullptr) return std::to_string(seconds) + " seconds after 1970";
  return std::string(date, static_cast<std::size_t>(end - date)).append(" UTC");
}
