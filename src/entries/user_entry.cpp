#include "entries/user_entry.h"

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

// An entry's text up to its name, and between its name and its key: each value ends at the LF
// after it, since neither holds one.
constexpr std::size_t name_placeholder = myTemplate.find("{{.Name}}");
constexpr std::size_t key_placeholder = myTemplate.find("{{.Nkey}}");
constexpr std::string_view before_name = myTemplate.substr(0, name_placeholder);
constexpr std::string_view name_to_key =
    myTemplate.substr(name_placeholder + 9, key_placeholder - name_placeholder - 9);
static_assert(name_placeholder < key_placeholder && name_to_key.starts_with('\n') &&
                  name_to_key.find("{{") == std::string_view::npos &&
                  myTemplate.substr(key_placeholder + 9).starts_with('\n'),
              "an entry is read back from its name's and its key's lines");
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

void UserEntries::OldReader::give_up() {
  if (size_ == 0) return;
  given_up_ = size_;
  now_ = 1 - now_;
  size_ = 0;
  lines_ = 0;
}

OldLine UserEntries::OldReader::kind_of(std::string_view line, data& node) {
  given_up_ = 0;
  if (line.empty()) {
    give_up();  // an empty line starts a block afresh
  } else if (lines_ == 0) {
    size_ = 0;
    return OldLine::outside;
  }
  if (line.size() + 1 > max_held - size_) {
    give_up();
    return OldLine::outside;
  }
  char* const block = blocks_[now_].data();
  if (lines_ == name_place.line) name_at_ = size_;
  if (lines_ == key_place.line) key_at_ = size_;
  line.copy(block + size_, line.size());
  size_ += line.size();
  block[size_++] = '\n';
  if (++lines_ < template_lines) return OldLine::held;

  const std::string_view held(block, size_);
  auto value = [held](std::size_t at, std::string_view before) {
    const std::string_view line = held.substr(at, held.find('\n', at) - at);
    return line.starts_with(before) ? line.substr(before.size()) : std::string_view();
  };
  const std::string_view name = value(name_at_, name_place.before);
  const std::string_view key = value(key_at_, key_place.before);
  // The block is an entry if it is the one these values make.
  std::array<char, max_held> made;
  if (name.size() > max_name_size || key.size() > user_nkey_size ||
      user_entry_size(name, key) != size_ ||
      (render_user_entry(name, key, made.data()),
       !std::equal(held.begin(), held.end(), made.begin()))) {
    give_up();
    return OldLine::held;
  }
  node.Name = name;
  node.Nkey = key;
  size_ = 0;
  lines_ = 0;
  return OldLine::entry;
}

std::size_t UserEntries::OldReader::whole_entry(std::string_view bytes, data& node) {
  if (lines_ != 0 || !bytes.starts_with(before_name)) return 0;
  const std::size_t name_end = bytes.find('\n', before_name.size());
  if (name_end == std::string_view::npos || !bytes.substr(name_end).starts_with(name_to_key)) {
    return 0;
  }
  const std::size_t key_begin = name_end + name_to_key.size();
  const std::size_t key_end = bytes.find('\n', key_begin);
  if (key_end == std::string_view::npos) return 0;
  const std::string_view name = bytes.substr(before_name.size(), name_end - before_name.size());
  const std::string_view key = bytes.substr(key_begin, key_end - key_begin);
  if (name.size() > max_name_size || key.size() > user_nkey_size) return 0;
  const std::size_t size = user_entry_size(name, key);
  if (bytes.size() < size) return 0;
  char* const made = blocks_[now_].data();
  render_user_entry(name, key, made);
  if (!std::equal(made, made + size, bytes.begin())) return 0;
  node.Name = name;
  node.Nkey = key;
  return size;
}
