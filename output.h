#pragma once

#include <string_view>

#include "io.h"

// Where a run's text goes: the entries, and the parts of a template around them.
class Output {
 public:
  virtual ~Output() = default;

  // Writes all of `bytes`; false, with errno set, if that fails.
  virtual bool write(std::string_view bytes) = 0;
  // What messages call it.
  virtual std::string_view name() const = 0;
};

// A file descriptor that takes each write at once, whole, in one write(2) where the file allows:
// standard output, where each entry must be out before the next line is read.
class DirectOutput final : public Output {
 public:
  DirectOutput(int fd, std::string_view name) : fd_(fd), name_(name) {}

  bool write(std::string_view bytes) override { return write_all(fd_, bytes); }
  std::string_view name() const override { return name_; }

 private:
  int fd_;
  std::string_view name_;
};
