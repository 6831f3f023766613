#include "name_set.h"

#include <algorithm>
#include <array>
#include <cstring>

NameSet::Added NameSet::add(std::string_view name, std::size_t entry, std::size_t& overlapped) {
  // Room for every token to be new, made first, so that nothing moves while the tree is walked.
  const auto tokens = static_cast<std::size_t>(std::count(name.begin(), name.end(), '.')) + 1;
  const std::size_t token_bytes = name.size() + 1;  // a length byte a token, no dots
  if (name.size() > max_name || entry >= HashIndex::max_items ||
      tokens_.size() + token_bytes > std::numeric_limits<std::uint32_t>::max() ||
      !index_.reserve(nodes_.size() + tokens) || !nodes_.reserve(tokens) ||
      !tokens_.reserve(token_bytes)) {
    return Added::out_of_memory;
  }
  const auto mark = static_cast<std::uint32_t>(entry + 1);
  std::uint32_t first = 0;  // the first entry it overlaps, plus one
  auto overlaps = [&first](std::uint32_t other) {
    if (other != 0 && (first == 0 || other < first)) first = other;
  };
  std::uint32_t parent = 0;
  for (std::size_t begin = 0;;) {
    const std::size_t dot = name.find('.', begin);
    Node& node = find_or_add(parent, name.substr(begin, dot - begin));
    overlaps(node.named);  // an earlier name is this one, or a prefix of it
    if (dot == std::string_view::npos) {
      overlaps(node.below);  // this name is a prefix of an earlier one
      if (node.named == 0) node.named = mark;
      break;
    }
    if (node.below == 0) node.below = mark;
    parent = static_cast<std::uint32_t>(&node - &nodes_[0]) + 1;
    begin = dot + 1;
  }
  overlapped = first == 0 ? no_entry : first - 1;
  return Added::added;
}

NameSet::Node& NameSet::find_or_add(std::uint32_t parent, std::string_view token) {
  // The hash covers the parent's number and the token's bytes.
  std::array<char, sizeof parent + max_name> keyed;
  std::memcpy(keyed.data(), &parent, sizeof parent);
  std::memcpy(keyed.data() + sizeof parent, token.data(), token.size());
  const std::uint32_t tag =
      HashIndex::tag_of(siphash13(hash_key_, {keyed.data(), sizeof parent + token.size()}));
  HashIndex::Slot& slot = index_.find(tag, [&](std::size_t held) {
    return nodes_[held].parent == parent && token_of(nodes_[held]) == token;
  });
  if (!slot.empty()) return nodes_[slot.item - 1];
  const auto at = static_cast<std::uint32_t>(tokens_.size());
  tokens_.push_back(static_cast<char>(token.size()));
  tokens_.append(token.data(), token.size());
  nodes_.push_back({.parent = parent, .token = at, .named = 0, .below = 0});
  slot = {.tag = tag, .item = static_cast<std::uint32_t>(nodes_.size())};
  return nodes_[nodes_.size() - 1];
}
