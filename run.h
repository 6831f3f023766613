#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "key_set.h"
#include "logger.h"
#include "name_set.h"
#include "output.h"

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
inline LineKind read_node_line(std::string_view line, data& node) {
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

// One run over node lists read in turn: each node line checked and its entry written to the
// output, and what is kept from line to line to tell repeated keys and overlapping names.
// Messages go to the log.
class Run {
 public:
  Run(Output& output, const Logger& log) : output_(output), log_(log) {}

  // Writes text of the operator's own, a template's part before the entries; false if the run
  // must stop.
  bool write_text(std::string_view text);
  // Reads the input `fd`, named `name` in messages (empty for standard input), to its end;
  // false if the run must stop there.
  bool read(int fd, std::string_view name);
  // Says that the input named `name` could not be opened, for `error`.
  void cannot_open(std::string_view name, int error);
  // Ends the run once the inputs are read or it has stopped: writes the operator's text that
  // comes after the entries, unless the run stopped before its inputs ended. Returns the exit
  // status: 0 only if every node line got its entry, and there was at least one.
  int finish(std::string_view text = {});

 private:
  enum class Outcome { next, stop };

  // An input that was read: its name in messages, and the run's count of lines before it.
  struct Input {
    std::string label;  // empty for standard input, whose lines' messages name no input
    std::uint64_t lines_before;

    // Its name where a message must name it.
    std::string_view shown() const {
      return label.empty() ? std::string_view("standard input") : std::string_view(label);
    }
  };

  // A line taken apart, and if it is a node line, its name's and key's places in the sets on
  // their way to the processor's cache.
  struct Parsed {
    LineKind kind = LineKind::other;
    data node;
    NameSet::Prepared name;
    KeySet::Prepared key;
  };

  void parse(std::string_view line, Parsed& parsed) const;
  Outcome take(const Parsed& line);
  // Ends the run for a write that failed, for errno.
  Outcome cannot_write();
  // Ends the run at once, for a failure that leaves it no way on.
  Outcome stop(std::string_view what, int error);
  void reject(std::initializer_list<std::string_view> reason, std::uint64_t earlier_line = 0);
  void about_line(Logger::Level level, std::initializer_list<std::string_view> reason,
                  std::uint64_t earlier_line = 0, std::string_view after_earlier = {}) const;
  const Input& input_of(std::uint64_t line) const;

  Output& output_;
  const Logger& log_;
  KeySet keys_;
  NameSet names_;
  std::vector<Input> inputs_;
  std::uint64_t lines_ = 0;  // lines read from all inputs: a line's number in the run
  bool failed_ = false;
  bool stopped_ = false;    // by a failure that ends the run at once
  bool cut_short_ = false;  // stopped, or ended by a line over the limit, before the inputs ended
};
