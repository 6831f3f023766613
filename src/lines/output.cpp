/*
 * Moves gathered bytes from the block to the descriptor, either directly or through a BlockWriter
 * that writes one block while the next one fills.
 */
#include "lines/output.h"

#include "lines/block_writer.h"
#include "lines/written_hash.h"

bool Output::write_now(std::string_view bytes) {
  if (writer_ != nullptr && !writer_->wait()) return false;
  passed_ = passed_ || !bytes.empty();
  if (hash_ != nullptr) hash_->add(bytes);
  return write_all(fd_, bytes);
}

bool Output::pass_block() {
  const std::string_view full(block_.data(), held_);
  held_ = 0;
  if (writer_ == nullptr) return write_now(full);
  if (full.empty()) return true;
  passed_ = true;
  const std::span<char> next = writer_->hand_over(fd_, block_, full.size(), hash_);
  if (next.empty()) return false;
  block_ = next;
  return true;
}

void Output::write_behind(BlockWriter& writer, std::span<char> spares) {
  writer_ = &writer;
  writer.give(spares, block_.size());
}

bool Output::flush() {
  return take_later() && pass_block() && (writer_ == nullptr || writer_->wait());
}

// later_ is cleared before the call because write_into comes back through this output's own
// writes, which would otherwise start the same source again.
bool Output::take_later() {
  if (later_ == nullptr) return true;
  LaterBytes& source = *later_;
  later_ = nullptr;
  return source.write_into(*this, later_size_);
}

// With a block of 8 bytes holding 6, a text of 5 puts 2 in, passes the full block on and gathers
// 3.
bool Output::write_through(std::string_view bytes) {
  const std::size_t room = block_.size() - held_;
  bytes.copy(block_.data() + held_, room);
  held_ = block_.size();
  bytes.remove_prefix(room);
  if (!pass_block()) return false;
  if (bytes.size() >= block_.size()) return write_now(bytes);
  bytes.copy(block_.data(), bytes.size());
  held_ = bytes.size();
  return true;
}
