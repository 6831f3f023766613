#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "system/io.h"

class BlockWriter;
class WrittenHash;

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
    if (bytes.size() > block_.size() - held_) return write_through(bytes);
    bytes.copy(block_.data() + held_, bytes.size());
    held_ += bytes.size();
    return true;
  }
  // Writes what is gathered, and waits for any write still going on; false, with errno set, if
  // that fails.
  bool flush();
  // Has `writer`, started, write each full block, while the next is gathered into `spare`, of
  // the block's size (gathered writes only).
  void write_behind(BlockWriter& writer, std::span<char> spare) {
    writer_ = &writer;
    spare_ = spare;
  }

  // Whether writes are gathered into a block.
  bool gathers() const { return !block_.empty(); }

  // What messages call it.
  std::string_view name() const { return name_; }
  // Hashes each block as it is written (gathered writes only).
  void hash_into(WrittenHash* hash) { hash_ = hash; }

 private:
  // Fills the block and writes it, then gathers the rest; what is left of a text larger than a
  // block is written at once.
  bool write_through(std::string_view bytes);
  // Writes the block's bytes gathered, or hands them to the writer and gathers into the spare.
  bool pass_block();
  // Writes `bytes` as they are, hashed first where asked, once the writer is done.
  bool write_now(std::string_view bytes);

  int fd_;
  std::string_view name_;
  std::span<char> block_;
  std::size_t held_ = 0;  // bytes gathered, not yet written
  WrittenHash* hash_ = nullptr;
  BlockWriter* writer_ = nullptr;
  std::span<char> spare_;
};
