#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "lines/line_reader.h"

// Hands out the lines of a LineReader, each prepared by `prepare(line, prepared)`, and prepares
// the line after it as well whenever the reader already holds that one whole, reading nothing
// for it. Preparing a line starts the loads that checking it will wait for (the places of its
// key and name in the sets); done a line ahead, those waits overlap the work on the line before,
// its write to the output among it.
//
// So line n + 1 is prepared before line n has been taken: what `prepare` makes may depend only
// on the line's text and on what stays the same for the whole run (the sets' hash keys), never
// on what the sets hold.
template <typename Prepared, typename Prepare>
class LookAhead {
 public:
  LookAhead(LineReader& reader, Prepare prepare) : reader_(reader), prepare_(prepare) {}

  // The next line, prepared, valid until the next call; null once the reader returns anything
  // but a line, which `result` then holds.
  const Prepared* next(LineReader::Result& result) {
    std::string_view line;
    result = reader_.next(line);
    if (result != LineReader::Result::line) return nullptr;
    // A line that was held ahead is the one the reader hands out now, at the same place.
    if (held_ahead_) {
      now_ = 1 - now_;
    } else {
      prepare_(line, prepared_[now_]);
    }
    std::string_view ahead;
    held_ahead_ = reader_.peek(ahead);
    if (held_ahead_) prepare_(ahead, prepared_[1 - now_]);
    return &prepared_[now_];
  }

  // Whether the reader holds the line after the one last handed out: if not, the next call may
  // read, and wait for input.
  bool next_held() const { return held_ahead_; }

 private:
  LineReader& reader_;
  Prepare prepare_;
  std::array<Prepared, 2> prepared_{};  // this line's, and the next one's if it was held ahead
  std::size_t now_ = 0;                 // which one is this line's
  bool held_ahead_ = false;
};
