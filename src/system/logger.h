#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

// Writes messages, one line each, to a file descriptor (standard error in the program):
// "YYYY/MM/DD HH:MM:SS error: " or "... warning: " in local time, then the parts of the message
// one after the other and an LF, in one write(2). Messages are the program's own words: input
// bytes never reach them, since they could be terminal escapes, and file names reach them only
// through `printable`.
class Logger {
 public:
  // A note is what a run did, told with no level word: what -o changed.
  enum class Level { error, warning, note };

  explicit Logger(int fd);

  void log(Level level, std::span<const std::string_view> parts) const;
  void log(Level level, std::initializer_list<std::string_view> parts) const {
    log(level, {parts.begin(), parts.size()});
  }
  void error(std::initializer_list<std::string_view> parts) const { log(Level::error, parts); }

 private:
  int fd_;
};

// The longest text `printable` makes; a message holds two of them and its own words.
inline constexpr std::size_t max_printable = 1024;

// `name` fit to stand in a message of one line: a backslash doubled, each control byte
// (0x00-0x1F, 0x7F) written as an escape ("\n", "\t", "\r", or "\x1b"), other bytes as they are.
// Cut to at most max_printable bytes, ending in "...", if it is longer.
std::string printable(std::string_view name);

// Names one after the other, for a message: "a", "a and b", "a, b and c".
std::string listed(std::span<const std::string_view> names);

// A number's decimal digits, for a message.
class Decimal {
 public:
  explicit Decimal(std::uint64_t number)
      : size_(static_cast<std::size_t>(
            std::to_chars(digits_.data(), digits_.data() + digits_.size(), number).ptr -
            digits_.data())) {}
  std::string_view text() const { return {digits_.data(), size_}; }

 private:
  std::array<char, 20> digits_;  // any 64-bit number
  std::size_t size_;
};
