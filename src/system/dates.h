#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The one calendar of the program, for the time stamps of messages (those of a signal handler
// among them) and the dates that messages tell. It calls nothing, so that a signal handler may
// use it.

// Room for any date that write_date writes.
inline constexpr std::size_t date_room = 32;

// Writes the date and time of `seconds` since 1970 on the proleptic Gregorian calendar as
// "YYYY<separator>MM<separator>DD HH:MM:SS", the year in four digits or more, to `at`; returns
// the end, or null, having written nothing, for a year past what a struct tm can hold. For local
// time, the caller adds its offset from UTC to `seconds`.
char* write_date(char* at, long long seconds, char separator);

// A time as the messages tell it: "YYYY-MM-DD HH:MM:SS UTC", or, past the calendar's years, as
// "N seconds after 1970". Not for a signal handler: it allocates.
std::string utc_date(std::int64_t seconds);
