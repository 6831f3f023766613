#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "system/logger.h"

// An operator's server configuration, or the file a configuration includes, with one line that
// marks where the entries go: the marker, with blanks and tabs at either end and a final CR
// aside. Being a comment, it loads in nats-server as it stands, with the users written by hand.
// The output is the text before that line, the entries, and the text after it.
class ConfigTemplate {
 public:
  static constexpr std::string_view marker = "# node-users entries";
  // Larger than any configuration, and small enough to hold whole.
  static constexpr std::size_t max_size = std::size_t{16} << 20;

  // Reads the file at `path` whole and takes it as the template; false, having told `log` why,
  // if it cannot serve: it cannot be read, is too large, or has no marker line or two.
  bool load(const char* path, const Logger& log);

  enum class Found { one, none, two };
  // Takes `text` as the template, and finds its marker line.
  Found use(std::string text);

  // The text before the marker line, and after it, its LF included in what it replaces.
  std::string_view before() const { return std::string_view(text_).substr(0, marker_begin_); }
  std::string_view after() const { return std::string_view(text_).substr(marker_end_); }

  // After Found::two, the numbers of the first two marker lines, counted from 1.
  std::uint64_t first_marker_line() const { return first_line_; }
  std::uint64_t second_marker_line() const { return second_line_; }

 private:
  std::string text_;
  std::size_t marker_begin_ = 0;  // where the marker line starts
  std::size_t marker_end_ = 0;    // past its LF, or the end of the text
  std::uint64_t first_line_ = 0;  // of the marker lines found, 0 for none
  std::uint64_t second_line_ = 0;
};
