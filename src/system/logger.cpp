#include "system/logger.h"

#include <ctime>

#include "system/dates.h"
#include "system/io.h"

namespace {

// Room for the longest message of the program; a longer one would be cut, keeping its LF.
constexpr std::size_t max_message = 2 * max_printable + 1024;

void log_line(int fd, std::string_view level, std::span<const std::string_view> parts) {
  char message[max_message];
  std::size_t size = 0;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) != nullptr) {
    if (char* end = write_date(message, static_cast<long long>(now) + local.tm_gmtoff, '/')) {
      *end++ = ' ';
      size = static_cast<std::size_t>(end - message);
    }
  }
  auto add = [&](std::string_view part) {
    const std::size_t room = sizeof message - 1 - size;
    if (part.size() > room) part = part.substr(0, room);
    part.copy(message + size, part.size());
    size += part.size();
  };
  add(level);
  for (std::string_view part : parts) add(part);
  message[size++] = '\n';
  // Nothing is left to tell a failure to; the exit status still says that something went wrong.
  write_all(fd, {message, size});
}

}  // namespace

Logger::Logger(int fd) : fd_(fd) { tzset(); }

void Logger::log(Level level, std::span<const std::string_view> parts) const {
  static constexpr std::string_view words[] = {"error: ", "warning: ", ""};
  log_line(fd_, words[static_cast<int>(level)], parts);
}

std::string printable(std::string_view name) {
  constexpr std::string_view hex = "0123456789abcdef";
  std::string text;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '\n' || c == '\t' || c == '\r') {
      text += '\\';
      text += c == '\n' ? 'n' : c == '\t' ? 't' : c == '\r' ? 'r' : '\\';
    } else if (byte < 0x20 || byte == 0x7f) {
      text += "\\x";
      text += hex[byte >> 4];
      text += hex[byte & 15];
    } else {
      text += c;
    }
    if (text.size() > 4 * max_printable) break;  // cut below in any case
  }
  if (text.size() <= max_printable) return text;
  // Cut at the start of an escape or byte, so that no escape is left half written.
  constexpr std::string_view cut = "...";
  std::size_t keep = 0;
  for (;;) {
    const std::size_t unit = text[keep] != '\\' ? 1 : text[keep + 1] == 'x' ? 4 : 2;
    if (keep + unit > max_printable - cut.size()) break;
    keep += unit;
  }
  text.resize(keep);
  return text.append(cut);
}

std::string listed(std::span<const std::string_view> names) {
  std::string text;
  for (std::size_t at = 0; at < names.size(); ++at) {
    if (at > 0) text.append(at + 1 == names.size() ? " and " : ", ");
    text.append(names[at]);
  }
  return text;
}
