#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "system/io.h"

class BlockWriter;
class Output;
class WrittenHash;

// Bytes that an output stands for without holding them (see Output::write_later), and writes
// through the output's own writes only when more must come after them, or at its flush.
class LaterBytes {
 public:
  // Writes the first `size` bytes that it stands for into `output`: false, with errno set, if
  // that fails.
  virtual bool write_into(Output& output, std::uint64_t size) = 0;

 protected:
  ~LaterBytes() = default;
};

// Where a run's text goes: the entries, and the parts of a template around them. Either each
// write goes to the file at once, whole, in one write(2) where the file allows: standard output,
// where each entry must be out before the next line is read. Or the writes are gathered into a
// block, written when it is full: a file that nothing reads before it is complete.
class Output {
 public:
  // Each write at once.
  Output(int fd, std::string_view name) : fd_(fd), name_(name) {}
  // Writes gathered into `block`.
  Output(int fd, std::string_view name, std::span<char> block)
      : fd_(fd), name_(name), block_(block) {}

  // Writes all of `bytes`, or gathers them; false, with errno set, if a write fails.
  bool write(std::string_view bytes) {
    if (block_.empty()) return write_all(fd_, bytes);
    if (later_ != nullptr && !bytes.empty() && !take_later()) return false;
    if (bytes.size() > block_.size() - held_) return write_through(bytes);
    bytes.copy(block_.data() + held_, bytes.size());
    held_ += bytes.size();
    return true;
  }
  // Writes what is gathered, and waits for any write still going on; false, with errno set, if
  // that fails.
  bool flush();
  // Has `writer`, started, write each full block, while the next is gathered into one of the
  // blocks of the block's size that `spares` holds, or into one written (gathered writes only).
  void write_behind(BlockWriter& writer, std::span<char> spares);

  // Whether writes are gathered into a block.
  bool gathers() const { return !block_.empty(); }

  // Has the output so far be the first `size` bytes that `source` stands for, written only when
  // more is written after them or at the flush (gathered writes only): an output that turns out
  // to be a file that is there already need not be written at all. False, and nothing changes,
  // where the output holds other bytes; `size` may only grow.
  bool write_later(LaterBytes& source, std::uint64_t size) {
    if (block_.empty() || (later_ == nullptr && (held_ != 0 || passed_))) return false;
    later_ = &source;
    later_size_ = size;
    return true;
  }
  // The bytes that the output stands for and has not written, if any.
  std::uint64_t later() const { return later_ != nullptr ? later_size_ : 0; }
  // Writes `size` bytes that `read(into, count, offset)` reads straight into the blocks, at most
  // `count` at a time from `offset` on (gathered writes only): false, with errno set, if a read or
  // a write fails.
  template <typename Read>
  bool fill(std::uint64_t size, Read read);

  // What messages call it.
  std::string_view name() const { return name_; }
  // Hashes each block as it is written (gathered writes only).
  void hash_into(WrittenHash* hash) { hash_ = hash; }

 private:
  // Fills the block and writes it, then gathers the rest; what is left of a text larger than a
  // block is written at once.
  bool write_through(std::string_view bytes);
  // Writes the block's bytes gathered, or hands them to the writer and gathers into another.
  bool pass_block();
  // Writes `bytes` as they are, hashed first where asked, once the writer is done.
  bool write_now(std::string_view bytes);
  // Writes what the output stands for of its LaterBytes.
  bool take_later();

  int fd_;
  std::string_view name_;
  std::span<char> block_;
  std::size_t held_ = 0;  // bytes gathered, not yet written
  WrittenHash* hash_ = nullptr;
  BlockWriter* writer_ = nullptr;
  bool passed_ = false;  // bytes have left the block, written or handed to the writer
  LaterBytes* later_ = nullptr;
  std::uint64_t later_size_ = 0;
};

template <typename Read>
bool Output::fill(std::uint64_t size, Read read) {
  for (std::uint64_t at = 0; at < size;) {
    if (held_ == block_.size() && !pass_block()) return false;
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(block_.size() - held_, size - at));
    if (!read(block_.data() + held_, count, at)) return false;
    held_ += count;
    at += count;
  }
  return true;
}
