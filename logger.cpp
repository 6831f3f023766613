#include "logger.h"

#include <charconv>
#include <ctime>
#include <initializer_list>

#include "write_all.h"

namespace {

// Long enough for any message of the program; a longer one is cut, keeping its LF.
constexpr std::size_t max_message = 512;

void log_line(int fd, std::initializer_list<std::string_view> parts) {
  char message[max_message];
  std::size_t size = 0;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) != nullptr) {
    size = std::strftime(message, sizeof message, "%Y/%m/%d %H:%M:%S ", &local);
  }
  for (std::string_view part : parts) {
    const std::size_t room = sizeof message - 1 - size;
    if (part.size() > room) part = part.substr(0, room);
    part.copy(message + size, part.size());
    size += part.size();
  }
  message[size++] = '\n';
  // Nothing is left to tell a failure to; the exit status still says that something went wrong.
  write_all(fd, {message, size});
}

}  // namespace

Logger::Logger(int fd) : fd_(fd) { tzset(); }

void Logger::error(std::string_view what, std::string_view detail) const {
  if (detail.empty()) {
    log_line(fd_, {"error: ", what});
  } else {
    log_line(fd_, {"error: ", what, ": ", detail});
  }
}

void Logger::line_error(std::uint64_t number, std::string_view reason) const {
  char digits[20];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, number);
  (void)ec;  // 20 digits hold any 64-bit number
  log_line(fd_, {"error: line ", {digits, static_cast<std::size_t>(end - digits)}, ": ", reason});
}
