#pragma once

#include <string_view>

// One node: views into the line it came from.
struct data {
  std::string_view IP;
  std::string_view Name;
  std::string_view Nkey;
};

inline constexpr std::string_view key_marker = "nkey-user=";

// What a line is, for the fields it has.
enum class LineKind {
  other,              // fewer than three fields, and no key marker
  short_with_marker,  // fewer than three fields, one of them holding a key marker
  no_marker,          // three or more, and no key marker in field 3
  node_line,          // three or more, and a key after the marker in field 3
};

// Takes `line` apart at its commas: for a node line, sets `node` to field 1, field 2 and the
// text after the first key marker in field 3, up to a second marker or the end of the field.
// Inlined into the run's parse: a call a line measured 19 instructions more.
[[gnu::always_inline]] inline LineKind read_node_line(std::string_view line, data& node) {
  constexpr std::size_t none = std::string_view::npos;
  const std::size_t name_at = line.find(',') + 1;  // 0 if there is no comma
  const std::size_t name_end = name_at == 0 ? none : line.find(',', name_at);
  if (name_end == none) {
    return line.find(key_marker) == none ? LineKind::other : LineKind::short_with_marker;
  }
  node.IP = line.substr(0, name_at - 1);
  node.Name = line.substr(name_at, name_end - name_at);
  std::string_view key_field = line.substr(name_end + 1);
  key_field = key_field.substr(0, key_field.find(','));
  const std::size_t marker_at = key_field.find(key_marker);
  if (marker_at == none) return LineKind::no_marker;
  node.Nkey = key_field.substr(marker_at + key_marker.size());
  node.Nkey = node.Nkey.substr(0, node.Nkey.find(key_marker));
  return LineKind::node_line;
}

// What a line of an old output is, to the reader of a writer's old output (see ChangesTold).
enum class OldLine {
  outside,  // outside the entries
  held,     // held as part of an entry that may come: a later call tells
  entry,    // the last line of an entry
  kept,     // an entry that the new output keeps as it was: its reader knows whose it is
};
