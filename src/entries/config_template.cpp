/*
 * Splits a template's text around its one marker line, so that the entries can go between the two
 * halves. use() does the splitting and keeps only offsets into text_, which before() and after()
 * slice on demand; load() feeds it a file's text and turns its verdict into a message. The halves
 * mean something only after Found::one.
 */
#include "entries/config_template.h"

#include "system/named_file.h"

namespace {

std::string_view trimmed(std::string_view line) {
  // The CR goes first, as it would shield blanks before it from the trimming below.
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::size_t begin = line.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return line.substr(begin, line.find_last_not_of(" \t") + 1 - begin);
}

}  // namespace

bool ConfigTemplate::load(const char* path, const Logger& log) {
  const std::string name = printable(path);
  std::string text;
  if (!read_named_file(path, max_size, text, log)) return false;
  static_assert(max_size == 16777216, "the message below names the largest template");
  if (text.size() > max_size) {
    log.error({name, ": longer than 16777216 bytes, more than a template may hold"});
    return false;
  }
  switch (use(std::move(text))) {
    case Found::one:
      return true;
    case Found::none:
      log.error({name, ": no line \"", marker, "\" to put the entries in"});
      return false;
    case Found::two:
      log.error({name, ": lines ", Decimal(first_line_).text(), " and ",
                 Decimal(second_line_).text(), " both read \"", marker,
                 "\": the entries go in one place"});
      return false;
  }
  return false;
}

ConfigTemplate::Found ConfigTemplate::use(std::string text) {
  text_ = std::move(text);
  // A byte order mark, as an editor may write, is no part of the configuration: it is dropped,
  // as an input's is.
  if (text_.starts_with("\xef\xbb\xbf")) text_.erase(0, 3);
  // A number left from an earlier call would make this text's first marker line count as its
  // second.
  first_line_ = second_line_ = 0;
  // Viewed only now, since the move and the erase above change the bytes.
  const std::string_view all = text_;
  std::uint64_t number = 1;
  for (std::size_t begin = 0; begin < all.size(); ++number) {
    const std::size_t lf = all.find('\n', begin);
    const std::string_view line = all.substr(begin, lf - begin);  // to the end, without an LF
    const std::size_t end = lf == std::string_view::npos ? all.size() : lf + 1;
    if (trimmed(line) == marker) {
      if (first_line_ != 0) {
        second_line_ = number;
        return Found::two;
      }
      first_line_ = number;
      marker_begin_ = begin;
      marker_end_ = end;
    }
    begin = end;
  }
  return first_line_ != 0 ? Found::one : Found::none;
}
