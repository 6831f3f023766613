#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

// A flat array of plain items that grows by doubling with realloc, which can move a large
// block's pages rather than copy them: the old and the new array need not both be held. Nothing
// else is allocated, and running out of memory is an answer, not an exception.
template <typename Item>
class FlatArray {
  static_assert(std::is_trivially_copyable_v<Item>);

 public:
  FlatArray() = default;
  ~FlatArray() { std::free(items_); }
  FlatArray(const FlatArray&) = delete;
  FlatArray& operator=(const FlatArray&) = delete;

  // Makes room for `more` items beyond those held; false, leaving the array as it was, when there
  // is no memory for them.
  bool reserve(std::size_t more) {
    if (more <= capacity_ - size_) return true;
    std::size_t capacity = capacity_ == 0 ? 64 : capacity_;
    while (capacity - size_ < more) {
      if (capacity > std::numeric_limits<std::size_t>::max() / 2 / sizeof(Item)) return false;
      capacity *= 2;
    }
    void* grown = std::realloc(items_, capacity * sizeof(Item));
    if (grown == nullptr) return false;
    items_ = static_cast<Item*>(grown);
    capacity_ = capacity;
    return true;
  }

  // Appends `item`, for which reserve made room.
  void push_back(const Item& item) { items_[size_++] = item; }
  // Appends `count` items, for which reserve made room.
  void append(const Item* from, std::size_t count) {
    if (count != 0) std::memcpy(items_ + size_, from, count * sizeof(Item));
    size_ += count;
  }

  Item& operator[](std::size_t at) { return items_[at]; }
  const Item& operator[](std::size_t at) const { return items_[at]; }
  std::size_t size() const { return size_; }
  const Item* data() const { return items_; }

 private:
  Item* items_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};
