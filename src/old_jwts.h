#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "flat_array.h"
#include "hash_index.h"
#include "keyed_hash.h"

// The lines of an earlier output of JWTs (a name, a tab, a JWT), found by the name they start
// with, so that a node whose JWT is still good can keep it (see UserJwts). Only where each line
// lies is held, 24 bytes a line and its index's slots: a line is read from the file again when
// it is looked up, so that an old output of a million nodes costs tens of megabytes, not its
// size. Once read, it is only looked up, by any number of threads at once.
class OldJwts {
 public:
  // The longest line it keeps, its LF not counted: a name of 255 bytes and a JWT of its claims.
  static constexpr std::size_t max_line = 2048;

  OldJwts() = default;
  // Closes the file.
  ~OldJwts();
  OldJwts(const OldJwts&) = delete;
  OldJwts& operator=(const OldJwts&) = delete;

  // Reads the lines of `fd`, which it takes and closes; false, with errno set, if a read fails
  // or there is no memory for the index. Lines longer than max_line are passed over.
  bool read(int fd);

  // The most lines of one name that a lookup reads: a node has a line for each of its keys,
  // and a file that repeats a name past this is no output of a run's.
  static constexpr std::size_t max_tries = 16;

  // Reads into `line`, in turn, each line that starts with `name` and a tab, without its LF,
  // the latest first, until `take(line)` takes one; false if none is taken.
  template <typename Take>
  bool find(std::string_view name, std::string& line, Take take) const;

 private:
  struct Line {
    std::uint64_t hash;    // of the name
    std::uint64_t offset;  // where it starts in the file
    std::uint32_t size;
    std::uint32_t next;  // the line of the same name before it, plus one; 0 for none
  };

  bool add(std::string_view name, std::uint64_t offset, std::size_t size);
  bool read_line(const Line& found, std::string& line) const;

  int fd_ = -1;
  KeyedHash hash_;
  FlatArray<Line> lines_;
  HashIndex index_;  // of each name's first line
};

template <typename Take>
bool OldJwts::find(std::string_view name, std::string& line, Take take) const {
  if (lines_.size() == 0 || name.size() > KeyedHash::max_text) return false;
  const std::uint64_t hash = hash_(0, name);
  const HashIndex::Slot& slot = index_.find(
      HashIndex::tag_of(hash), [&](std::size_t held) { return lines_[held].hash == hash; });
  std::size_t tries = 0;
  for (std::uint32_t at = slot.item; at != 0 && tries++ < max_tries; at = lines_[at - 1].next) {
    const Line& found = lines_[at - 1];
    if (read_line(found, line) && line.starts_with(name) && line.size() > name.size() &&
        line[name.size()] == '\t' && take(line)) {
      return true;
    }
  }
  return false;
}
