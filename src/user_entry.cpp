#include "user_entry.h"

#include <algorithm>

namespace {

// Where in myTemplate each value stands first: its line, counted from 0, and the text before
// it on that line. An old entry's name and key are read from those lines.
struct ValuePlace {
  std::size_t line;
  std::string_view before;
};

constexpr ValuePlace place_of(std::string_view placeholder) {
  const std::size_t at = myTemplate.find(placeholder);
  const std::size_t begin = myTemplate.rfind('\n', at) + 1;
  const std::size_t end = myTemplate.find('\n', at);
  // The value ends its line, so what follows the text before it is the value.
  if (at + placeholder.size() != end) throw "a value does not end its line";
  return {static_cast<std::size_t>(std::count(myTemplate.begin(), myTemplate.begin() + at, '\n')),
          myTemplate.substr(begin, at - begin)};
}

constexpr ValuePlace name_place = place_of("{{.Name}}");
constexpr ValuePlace key_place = place_of("{{.Nkey}}");
constexpr std::size_t template_lines = std::count(myTemplate.begin(), myTemplate.end(), '\n');
static_assert(myTemplate.starts_with('\n') && myTemplate.ends_with('\n'),
              "an entry is read back from the empty line that starts it");

}  // namespace

std::size_t user_entry_size(std::string_view name, std::string_view nkey) {
  return user_entry_template.size({name, nkey});
}

std::size_t render_user_entry(std::string_view name, std::string_view nkey, char* out) {
  return user_entry_template.render({name, nkey}, out);
}

bool UserEntries::write(const data& node, Output& output) {
  const std::size_t size = render_user_entry(node.Name, node.Nkey, entry_.data());
  return output.write({entry_.data(), size});
}

bool UserEntries::OldReader::take(std::string_view line, data& node) {
  if (line.empty()) {
    size_ = 0;
    lines_ = 0;
  } else if (lines_ == 0) {
    return false;
  }
  if (line.size() + 1 > max_held - size_) {
    lines_ = 0;
    return false;
  }
  if (lines_ == name_place.line) name_at_ = size_;
  if (lines_ == key_place.line) key_at_ = size_;
  line.copy(held_.data() + size_, line.size());
  size_ += line.size();
  held_[size_++] = '\n';
  if (++lines_ < template_lines) return false;
  lines_ = 0;
  // The next block starts afresh; size_ stays, for block_size().

  const std::string_view block(held_.data(), size_);
  auto value = [block](std::size_t at, std::string_view before) {
    const std::string_view line = block.substr(at, block.find('\n', at) - at);
    return line.starts_with(before) ? line.substr(before.size()) : std::string_view();
  };
  const std::string_view name = value(name_at_, name_place.before);
  const std::string_view key = value(key_at_, key_place.before);
  // The block is an entry if it is the one these values make.
  std::array<char, max_held> made;
  if (name.size() > max_name_size || key.size() > user_nkey_size ||
      user_entry_size(name, key) != size_) {
    return false;
  }
  render_user_entry(name, key, made.data());
  if (!std::equal(block.begin(), block.end(), made.begin())) return false;
  node.Name = name;
  node.Nkey = key;
  return true;
}
