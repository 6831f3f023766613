#pragma once

#include <array>
#include <cstddef>
#include <string_view>

// Reads a file descriptor as lines, one LF-ended line at a time, holding at most `capacity` bytes
// of one line, its LF included. Input is read in large blocks; each line is handed out as soon as
// its LF has arrived, so a line typed at a terminal or sent down a pipe that stays open is seen at
// once. A UTF-8 byte order mark (EF BB BF) at the very start of the input, which spreadsheets
// put in front of their exports, is dropped: it is no part of the first line.
class LineReader {
 public:
  static constexpr std::size_t capacity = 65536;
  // The longest line, in bytes before its LF, a trailing CR counted.
  static constexpr std::size_t max_line = capacity - 1;
  // What the input may start with, and is then dropped.
  static constexpr std::string_view byte_order_mark = "\xef\xbb\xbf";
  // `line` less one CR at its end, as next() hands a line out, for text split into lines
  // elsewhere that must read as this reader's.
  static constexpr std::string_view without_trailing_cr(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  }

  enum class Result {
    line,        // `line` holds the next line
    end,         // the input has ended; every line has been handed out
    too_long,    // a line filled the buffer without an LF: nothing from it on is read
    read_error,  // reading failed; the lines ended by an LF before have been handed out, and
                 // the bytes after the last LF dropped
  };

  explicit LineReader(int fd) : fd_(fd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // On Result::line, sets `line` to the next line without its LF and without one CR in front of
  // the LF; at the end of the input, the bytes after the last LF, if any, are a final line, again
  // less one trailing CR. `line` stays valid until the next call. Once anything else is
  // returned, it is returned again.
  Result next(std::string_view& line);

  // The line that the next call to next() hands out, if the bytes held hold it whole, its LF
  // come: sets `line` to it and returns true, reading nothing; next() then hands out that very
  // line, at the same place. For work on a line that can start before its turn.
  bool peek(std::string_view& line);

  // The bytes held that next() has not handed out, from the start of a line; for a reader that
  // can take several lines at once. skip(size) hands out `size` of them, which must end in an
  // LF, as lines taken.
  std::string_view held() const { return {buffer_.data() + begin_, end_ - begin_}; }
  void skip(std::size_t size) {
    begin_ += size;
    scanned_ = 0;
  }

  // The errno of the failed read, after Result::read_error.
  int read_errno() const { return read_errno_; }

 private:
  static constexpr std::size_t none = static_cast<std::size_t>(-1);

  // The size of the line held from begin_ on, before its LF, or none if its LF has not come.
  std::size_t held_line_size();
  // Reads more input behind what is held; false when the input has ended or failed.
  bool fill();
  // Drops a byte order mark that the input starts with, once enough of it is held to tell.
  void drop_byte_order_mark();

  int fd_;
  int read_errno_ = 0;
  bool input_over_ = false;
  bool start_told_ = false;  // whether the input is known to start with a byte order mark or not
  std::size_t begin_ = 0;    // start of the bytes not yet handed out
  std::size_t scanned_ = 0;  // bytes from begin_ on that are known to hold no LF
  std::size_t end_ = 0;      // end of the bytes held
  std::array<char, capacity> buffer_;
};
