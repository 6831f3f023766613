/*
 * Gathers output in one block and writes it out when full or flushed, feeding the same bytes to
 * the hash if one is set.
 */
#include "output.h"

#include "written_hash.h"

bool Output::write_now(std::string_view bytes) {
  if (hash_ != nullptr) hash_->add(bytes);
  return write_all(fd_, bytes);
}

bool Output::flush() {
  const bool written = write_now({block_.data(), held_});
  held_ = 0;
  return written;
}

bool Output::write_through(std::string_view bytes) {
  // `bytes` must hold at least `room` bytes: the block counts as full after the copy.
  const std::size_t room = block_.size() - held_;
  bytes.copy(block_.data() + held_, room);
  held_ = block_.size();
  bytes.remove_prefix(room);
  if (!flush()) return false;
  if (bytes.size() >= block_.size()) return write_now(bytes);
  bytes.copy(block_.data(), bytes.size());
  held_ = bytes.size();
  return true;
}
