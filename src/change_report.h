#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "key_set.h"
#include "line_reader.h"
#include "logger.h"
#include "name_set.h"
#include "node_line.h"

// What a new output changes, node by node, against the old one it replaces: the old one read as
// a stream by its writer's OldReader, each of its nodes looked up in the run's own sets, so that
// no second copy of the list is held. A node is the same where its key is; the run's name
// numbers tell whether its name is too.
class ChangeReport {
 public:
  enum Kind { added, removed, new_key, second_key, renamed, kinds };
  // Lines of each kind at the most; then how many more.
  static constexpr std::size_t most_lines = 20;
  // Past this, the text outside the entries is no template's, and counts as changed.
  static constexpr std::size_t most_outside = std::size_t{17} << 20;

  // `entry_names` holds the name number of each of the run's entries.
  ChangeReport(const KeySet& keys, const NameSet& names,
               std::span<const NameSet::Name> entry_names);

  // Reads the old output from `fd` with a fresh `OldReader`; `outside` is the new output's text
  // outside its entries, as outside_of() gives it.
  template <typename OldReader>
  void compare(int fd, std::string_view outside);

  // The text of `text` outside the entries that OldReader finds in it.
  template <typename OldReader>
  static std::string outside_of(std::string_view text);

  // Writes the report for the file named `file`: a line for each change, at most most_lines of
  // each kind, the text outside the entries if it changed, and the totals. Or, if the old output
  // could not be read, one line that says so.
  void write(const Logger& log, std::string_view file) const;

 private:
  void old_node(std::string_view name, std::string_view key);
  void finish(std::string_view outside);
  void note(Kind kind, std::string line);

  const KeySet& keys_;
  const NameSet& names_;
  std::span<const NameSet::Name> entry_names_;
  std::vector<std::uint8_t> seen_;        // for each entry: its key stood in the old output
  std::vector<std::uint8_t> name_flags_;  // for each name number, below
  std::string outside_;                   // the old output's text outside its entries
  bool outside_over_ = false;             // more of it than most_outside
  std::string unreadable_;                // why the old output could not be read, if it could not
  bool outside_changed_ = false;
  std::array<std::uint64_t, kinds> counts_{};
  std::array<std::vector<std::string>, kinds> lines_;
};

template <typename OldReader>
void ChangeReport::compare(int fd, std::string_view outside) {
  OldReader reader;
  LineReader lines(fd);
  std::string_view line;
  data node;
  LineReader::Result result;
  while ((result = lines.next(line)) == LineReader::Result::line) {
    if (!outside_over_) {
      outside_.append(line).push_back('\n');
      outside_over_ = outside_.size() > most_outside;
    }
    if (!reader.take(line, node)) continue;
    if (!outside_over_) outside_.resize(outside_.size() - reader.block_size());
    old_node(node.Name, node.Nkey);
  }
  if (result == LineReader::Result::too_long) {
    unreadable_ = "a line is longer than 65535 bytes";
  } else if (result == LineReader::Result::read_error) {
    unreadable_ = std::strerror(lines.read_errno());
  }
  finish(outside);
}

template <typename OldReader>
std::string ChangeReport::outside_of(std::string_view text) {
  OldReader reader;
  std::string outside;
  data node;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // As LineReader hands out the old output's lines.
    if (line.ends_with('\r')) line.remove_suffix(1);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    outside.append(line).push_back('\n');
    if (reader.take(line, node)) outside.resize(outside.size() - reader.block_size());
  }
  return outside;
}
