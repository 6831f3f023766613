#pragma once

#include <cstdint>
#include <string_view>

// Writes error messages, one line each, to a file descriptor (standard error in the program):
// "YYYY/MM/DD HH:MM:SS error: " in local time, then the message and an LF, in one write(2).
// Messages are the program's own words: input bytes never reach them, since they could be
// terminal escapes.
class Logger {
 public:
  explicit Logger(int fd);

  // "error: <what>: <detail>", or "error: <what>" without a detail.
  void error(std::string_view what, std::string_view detail = {}) const;

  // "error: line <number>: <reason>", about one line of the input.
  void line_error(std::uint64_t number, std::string_view reason) const;

 private:
  int fd_;
};
