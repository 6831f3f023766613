#include "lines/line_reader.h"

#include <cerrno>
#include <cstring>

#include "system/io.h"

LineReader::Result LineReader::next(std::string_view& line) {
  for (;;) {
    if (const std::size_t size = held_line_size(); size != none) {
      line = without_trailing_cr({buffer_.data() + begin_, size});
      begin_ += size + 1;
      scanned_ = 0;
      return Result::line;
    }
    if (end_ - begin_ == capacity) return Result::too_long;
    if (!input_over_ && fill()) continue;
    // The input is over. At its end, whatever is held is the final line; when reading failed,
    // the bytes held since the last LF may be a line cut short, and are dropped.
    if (read_errno_ != 0) {
      begin_ = end_ = scanned_ = 0;
      return Result::read_error;
    }
    if (begin_ == end_) return Result::end;
    line = without_trailing_cr({buffer_.data() + begin_, end_ - begin_});
    begin_ = end_;
    scanned_ = 0;
    return Result::line;
  }
}

bool LineReader::peek(std::string_view& line) {
  const std::size_t size = held_line_size();
  if (size == none) return false;
  line = without_trailing_cr({buffer_.data() + begin_, size});
  return true;
}

std::size_t LineReader::held_line_size() {
  const char* held = buffer_.data() + begin_;
  const std::size_t held_size = end_ - begin_;
  // A peek may have found the LF already.
  if (scanned_ < held_size && held[scanned_] == '\n') return scanned_;
  const void* lf = std::memchr(held + scanned_, '\n', held_size - scanned_);
  if (lf == nullptr) {
    scanned_ = held_size;
    return none;
  }
  // The bytes before the LF hold none: the next look finds it at once.
  scanned_ = static_cast<std::size_t>(static_cast<const char*>(lf) - held);
  return scanned_;
}

bool LineReader::fill() {
  // Move the partial line held, if any, to the front, so that each read gets all the room left.
  if (begin_ != 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  const ssize_t got = read_some(fd_, buffer_.data() + end_, capacity - end_);
  if (got > 0) {
    end_ += static_cast<std::size_t>(got);
    if (!start_told_) drop_byte_order_mark();
    return true;
  }
  if (got < 0) read_errno_ = errno;
  input_over_ = true;
  return false;
}

void LineReader::drop_byte_order_mark() {
  // Nothing has been handed out yet, and the bytes held start at the buffer's front.
  const std::string_view held(buffer_.data(), end_);
  if (held.size() < byte_order_mark.size() && byte_order_mark.starts_with(held)) {
    return;  // more must come to tell
  }
  start_told_ = true;
  if (!held.starts_with(byte_order_mark)) return;
  begin_ = byte_order_mark.size();
  scanned_ = 0;
}
