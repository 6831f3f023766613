#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "system/logger.h"

// A Logger for a unit's tests, whose messages are read back from a file in memory.
class Messages {
 public:
  Messages() : fd_(memfd_create("messages", MFD_CLOEXEC)), log(fd_) {}
  ~Messages() { close(fd_); }
  Messages(const Messages&) = delete;
  Messages& operator=(const Messages&) = delete;

  // Each line, with its time stamp cut off.
  std::vector<std::string> lines() const {
    std::string text(static_cast<std::size_t>(lseek(fd_, 0, SEEK_END)), '\0');
    if (pread(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return {};
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      lines.push_back(text.substr(at + 20, end - at - 20));  // "YYYY/MM/DD HH:MM:SS "
      at = end + 1;
    }
    return lines;
  }

 private:
  int fd_;

 public:
  const Logger log;
};
