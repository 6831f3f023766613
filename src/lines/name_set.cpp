#include "lines/name_set.h"

#include <algorithm>

NameSet::Prepared NameSet::prepare(std::string_view name) const {
  // Only a name of at most max_name bytes reaches add; a longer one needs no more than a tag.
  const std::size_t first_size = std::min({name.find('.'), name.size(), max_name});
  const std::uint32_t tag = tag_of(0, name.substr(0, first_size));
  index_.prefetch(tag);
  return {.name = name, .first_size = first_size, .first_tag = tag};
}

NameSet::Added NameSet::add(const Prepared& prepared, std::size_t entry, Overlaps& overlaps) {
  // Room for every token to be new, made first, so that nothing moves while the tree is walked.
  // A name of n bytes has at most (n + 1) / 2 tokens, and they take n + 1 bytes with their
  // lengths and without the dots.
  const std::string_view name = prepared.name;
  const std::size_t most_tokens = (name.size() + 1) / 2;
  if (name.size() > max_name || entry >= HashIndex::max_items ||
      tokens_.size() + name.size() + 1 > std::numeric_limits<std::uint32_t>::max() ||
      !index_.reserve(nodes_.size() + most_tokens) || !nodes_.reserve(most_tokens) ||
      !tokens_.reserve(name.size() + 1)) {
    return Added::out_of_memory;
  }
  const auto mark = static_cast<std::uint32_t>(entry + 1);
  std::uint32_t first = 0;  // the first entry it overlaps, plus one
  std::uint32_t same = 0;   // the first entry of this very name, plus one
  auto overlapped = [&first](std::uint32_t other) {
    if (other != 0 && (first == 0 || other < first)) first = other;
  };
  std::uint32_t parent = 0;
  std::size_t begin = 0;
  std::size_t end = prepared.first_size;
  std::uint32_t tag = prepared.first_tag;
  for (;;) {
    Node& node = find_or_add(parent, name.substr(begin, end - begin), tag);
    overlapped(node.named);  // an earlier name is this one, or a prefix of it
    if (end == name.size()) {
      overlapped(node.below);  // this name is a prefix of an earlier one
      same = node.named;
      if (node.named == 0) node.named = mark;
      last_name_ = static_cast<Name>(&node - &nodes_[0]);
      break;
    }
    if (node.below == 0) node.below = mark;
    parent = static_cast<std::uint32_t>(&node - &nodes_[0]) + 1;
    begin = end + 1;
    end = std::min(name.find('.', begin), name.size());
    tag = tag_of(parent, name.substr(begin, end - begin));
  }
  overlaps = {.same = same == 0 ? no_entry : same - 1, .first = first == 0 ? no_entry : first - 1};
  return Added::added;
}

NameSet::Node& NameSet::find_or_add(std::uint32_t parent, std::string_view token,
                                    std::uint32_t tag) {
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

NameSet::Name NameSet::find(std::string_view name) const {
  if (name.empty() || name.size() > max_name || nodes_.size() == 0) return no_name;
  std::uint32_t parent = 0;
  for (std::size_t begin = 0;;) {
    const std::size_t end = std::min(name.find('.', begin), name.size());
    const std::string_view token = name.substr(begin, end - begin);
    const HashIndex::Slot& slot = index_.find(tag_of(parent, token), [&](std::size_t held) {
      return nodes_[held].parent == parent && token_of(nodes_[held]) == token;
    });
    if (slot.empty()) return no_name;
    if (end == name.size()) return nodes_[slot.item - 1].named != 0 ? slot.item - 1 : no_name;
    parent = slot.item;
    begin = end + 1;
  }
}

void NameSet::text_of(Name name, std::string& text) const {
  text.clear();
  for (std::uint32_t node = name + 1; node != 0; node = nodes_[node - 1].parent) {
    const std::string_view token = token_of(nodes_[node - 1]);
    text.insert(0, token);
    if (nodes_[node - 1].parent != 0) text.insert(0, 1, '.');
  }
}

bool NameSet::is(Name name, std::string_view text) const {
  for (std::uint32_t node = name + 1;; node = nodes_[node - 1].parent) {
    const std::string_view token = token_of(nodes_[node - 1]);
    if (!text.ends_with(token)) return false;
    text.remove_suffix(token.size());
    if (nodes_[node - 1].parent == 0) return text.empty();
    if (!text.ends_with('.')) return false;
    text.remove_suffix(1);
  }
}
