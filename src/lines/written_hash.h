#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// The BLAKE2b hash of the bytes written to the new file of -o, kept as they are written, so that
// the file can be found as it was after the --validate command has had it: the check's verdict
// holds only for the bytes it saw. libsodium's state lies in storage of its own here, so that
// what includes this needs no sodium.h.
class WrittenHash {
 public:
  using Digest = std::array<unsigned char, 32>;

  WrittenHash();
  void add(std::string_view bytes);
  // The hash of what was added so far, which can go on being added to.
  Digest digest() const;
  std::uint64_t size() const { return size_; }

  static constexpr std::size_t state_size = 384;  // libsodium's crypto_generichash_state

 private:
  alignas(64) unsigned char state_[state_size];
  std::uint64_t size_ = 0;
};
