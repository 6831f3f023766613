#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "lines/flat_array.h"
#include "lines/hash_index.h"
#include "lines/keyed_hash.h"

// The names of the entries written so far, to tell which earlier entry a new one shares
// subjects with: one of the same name, or one whose name is a dotted prefix of the other's
// ("site1" and "site1.edge": "site1.>" covers "site1.edge.x"). The names are kept as a tree of
// their tokens, the parts between the dots, so that names which share their first tokens share
// what is kept of them. Tokens are compared byte for byte: an answer never rests on a hash.
class NameSet {
 public:
  // The longest name it takes: a length byte holds a token's size.
  static constexpr std::size_t max_name = 255;
  static_assert(max_name <= KeyedHash::max_text);
  static constexpr std::size_t no_entry = std::numeric_limits<std::size_t>::max();

  enum class Added {
    added,          // the name is in the set
    out_of_memory,  // there was no room for it; the set is as it was
  };

  // A name, its first token hashed and that token's place in the index on its way to the
  // processor's cache, so that the name can be checked meanwhile: what add takes.
  struct Prepared {
    std::string_view name;
    std::size_t first_size = 0;  // of the first token
    std::uint32_t first_tag = 0;
  };
  Prepared prepare(std::string_view name) const;

  // The entries before a new one whose names share subjects with its name: each the first
  // such entry, or no_entry.
  struct Overlaps {
    std::size_t same = no_entry;   // whose name is this very name
    std::size_t first = no_entry;  // whose name is this one, a dotted prefix of it or has it as one
  };

  // Adds the name of entry number `entry`, which comes after every entry added before; the
  // name has at most max_name bytes and no empty token. Sets `overlaps` to the entries before
  // it that it overlaps.
  Added add(const Prepared& name, std::size_t entry, Overlaps& overlaps);

  // Each name in the set has a number of its own, the same for every entry of that name.
  using Name = std::uint32_t;
  static constexpr Name no_name = std::numeric_limits<Name>::max();
  // The number of the name of the entry added last.
  Name last_name() const { return last_name_; }
  // The number of `name`, or no_name if no entry has that very name.
  Name find(std::string_view name) const;
  // Whether name number `name` is `text`: cheaper than find, from the name's last token back.
  bool is(Name name, std::string_view text) const;
  // The name of number `name`, into `text`.
  void text_of(Name name, std::string& text) const;
  // One more than the highest number a name may have now.
  std::size_t names_bound() const { return nodes_.size(); }

 private:
  struct Node {
    std::uint32_t parent;  // the node of the token before, plus one; 0 for a first token
    std::uint32_t token;   // where the token lies in tokens_: a length byte, then the bytes
    std::uint32_t named;   // the first entry whose name ends here, plus one; 0 for none
    std::uint32_t below;   // the first entry whose name goes on past here, plus one; 0 for none
  };

  std::uint32_t tag_of(std::uint32_t parent, std::string_view token) const {
    return HashIndex::tag_of(hash_(parent, token));
  }
  std::string_view token_of(const Node& node) const {
    return {&tokens_[node.token + 1], static_cast<unsigned char>(tokens_[node.token])};
  }
  // The node for `token`, hashed to `tag`, after the node `parent` (plus one), made if there is
  // none; there must be room for it.
  Node& find_or_add(std::uint32_t parent, std::string_view token, std::uint32_t tag);

  KeyedHash hash_;
  Name last_name_ = no_name;  // a name's number is the node its last token ends at
  FlatArray<Node> nodes_;
  FlatArray<char> tokens_;
  HashIndex index_;
};
