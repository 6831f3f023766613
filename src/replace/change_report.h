#pragma once

#include <array>
#include <cerrno>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lines/key_set.h"
#include "lines/line_reader.h"
#include "lines/name_set.h"
#include "lines/node_line.h"
#include "system/disk.h"
#include "system/logger.h"

// A kind of output's words for what a change of a node does, each told after the node's name.
// Where the old output still grants the node something, its reader's still() comes after
// removed, new_key and renamed_end.
struct ChangeWords {
  std::string_view added, removed, new_key, second_key;
  // A node renamed, same key: "OLD renamed NEW", renamed, OLD, renamed_end.
  std::string_view renamed, renamed_end;
  // What the output holds for a node, one and many: " entry", " entries".
  std::string_view one, many;
  // In place of still(), for an old output that this run revokes (--revoke); empty where the
  // output cannot be revoked.
  std::string_view revoked;
};

// A node of the old output that stands no more in the new one (removed, given a new key or
// renamed), whose old output stays good until revoked.
struct RevokedNode {
  std::string key, name;
  std::int64_t issued;  // the old output's time of issue
  std::int64_t expiry;  // and its expiry; 0 for none
};

// The nodes whose old output a writer made anew though they did not change (a JWT past its
// time, or revoked): how many, and a line about each of the first few that the report tells.
struct Renewals {
  std::uint64_t count = 0;
  std::uint64_t revoked = 0;  // of those, the ones whose old output this run revokes
  std::vector<std::string> lines;
};

// What -o needs of a writer to tell what a new file changes (see ChangeReport):
// - writer.old_reader(), a Writer::OldReader: reads back, line by line, the nodes in an old
//   output that it wrote: kind_of(line, node) says what the line is (OldLine); given_up() the
//   lines that it held as part of a node, and found to be none; held() what it holds when the
//   output ends; whole_entry(bytes, node) takes a whole node's lines at once, where it can;
//   and still() what the old output still grants the last node taken.
// - Writer::change_words: what a change of a node does, in the words of its output.
// - writer.renewals(): the nodes' outputs made anew though the nodes did not change.
template <typename Writer>
concept ChangesTold = requires(const Writer& writer, typename Writer::OldReader old,
                               std::string_view line, data& found) {
  { Writer::change_words } -> std::convertible_to<const ChangeWords&>;
  { writer.old_reader() } -> std::same_as<typename Writer::OldReader>;
  { writer.renewals() } -> std::convertible_to<const Renewals&>;
  { old.kind_of(line, found) } -> std::same_as<OldLine>;
  { old.given_up() } -> std::same_as<std::string_view>;
  { old.held() } -> std::same_as<std::string_view>;
  { old.whole_entry(line, found) } -> std::same_as<std::size_t>;
  { old.still() } -> std::same_as<std::string_view>;
};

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
  ChangeReport(const KeySet& keys, const NameSet& names, std::span<const NameSet::Name> entry_names,
               const ChangeWords& words);

  // Reads the old output from `fd` with `reader`, fresh; `outside` is the new output's text
  // outside its entries, as outside_of() gives it. Where the reader knows the old file's lines
  // (known_lines(), kept_line(), read_line()), they are gone through by their numbers instead:
  // a kept line is counted unread, and only the others are read.
  template <typename OldReader>
  void compare(OldReader reader, int fd, std::string_view outside);

  // The text of `text` outside the entries that `reader`, fresh, finds in it.
  template <typename OldReader>
  static std::string outside_of(OldReader reader, std::string_view text);

  // The nodes whose output the writer made anew: told with the changes, and in the totals.
  void renewed(const Renewals& renewals) { renewals_ = &renewals; }
  // Before compare(): the old nodes whose output this run revokes, told so in the words' `revoked`
  // in place of what the old output still grants, and counted.
  void tell_revoked(const std::vector<RevokedNode>& revoked);

  // Writes the report for the file named `file`: a line for each change, at most most_lines of
  // each kind, the text outside the entries if it changed, and the totals. Or, if the old output
  // could not be read, one line that says so.
  void write(const Logger& log, std::string_view file) const;

 private:
  // `still` is what the old output grants the node still.
  void old_node(std::string_view name, std::string_view key, std::string_view still);
  // What the line of a changed old node tells after its words: `still`, or that it is revoked.
  std::string_view revoking(std::string_view key, std::string_view still) const;
  // Takes `line` of the old output, as the line reader handed it out.
  template <typename OldReader>
  void take_line(OldReader& reader, std::string_view line, data& node) {
    const OldLine kind = reader.kind_of(line, node);
    keep_outside(reader.given_up());
    if (kind == OldLine::outside) {
      keep_outside(line);
      keep_outside("\n");
    } else if (kind == OldLine::entry) {
      old_node(node.Name, node.Nkey, reader.still());
    } else if constexpr (requires { reader.kept_entry(); }) {
      if (kind == OldLine::kept) kept_node(reader.kept_entry());
    }
  }
  // An old node that the new output kept as it was, as entry number `entry`: its key and name
  // are the entry's, as old_node() would find them, told without a look at either.
  void kept_node(std::size_t entry);
  // Keeps text of the old output that lies outside its entries, while there is not too much.
  void keep_outside(std::string_view text) {
    if (outside_over_ || text.empty()) return;
    outside_.append(text);
    outside_over_ = outside_.size() > most_outside;
  }
  void finish(std::string_view outside);
  // Counts a change of `kind`, and keeps its line, made by `line()`, while there are few.
  template <typename Line>
  void note(Kind kind, Line line) {
    if (counts_[kind]++ < most_lines) lines_[kind].push_back(line());
  }

  const KeySet& keys_;
  const NameSet& names_;
  const ChangeWords& words_;
  std::span<const NameSet::Name> entry_names_;
  std::size_t next_ = 0;                  // the entry after the one the last old node had
  std::vector<std::uint8_t> seen_;        // for each entry: its key stood in the old output
  std::vector<std::uint8_t> name_flags_;  // for each name number, below
  std::string outside_;                   // the old output's text outside its entries
  bool outside_over_ = false;             // more of it than most_outside
  std::string unreadable_;                // why the old output could not be read, if it could not
  bool outside_changed_ = false;
  std::array<std::uint64_t, kinds> counts_{};
  std::array<std::vector<std::string>, kinds> lines_;
  const Renewals* renewals_ = nullptr;
  bool revoking_ = false;
  std::vector<std::string> revoked_;  // the keys revoked, sorted
};

// Goes through the old output open as `fd`, from its start, as `reader` reads it. Where the
// reader knows the old file's lines (known_lines(), kept_line(), read_line()), a line that the run
// kept goes to `kept(entry)` unread, and each other is read on its own; else an entry that the
// reader takes whole goes to `whole(node)`. Every other line goes to `take(line)`, as the line
// reader would hand it out. False, with `why` saying why, if the old output cannot be read whole.
template <typename OldReader, typename Kept, typename Whole, typename Take>
bool read_old_output(OldReader& reader, int fd, Kept kept, Whole whole, Take take,
                     std::string& why) {
  if (disk().lseek(fd, 0, SEEK_SET) != 0) {
    why = std::strerror(errno);
    return false;
  }
  if constexpr (requires { reader.reads(fd); }) reader.reads(fd);
  if constexpr (requires { reader.known_lines(); }) {
    // Nearly every line of a rerun's old file is one that it kept: those are counted unread.
    if (const std::uint32_t count = reader.known_lines(); count != 0) {
      std::string text;
      for (std::uint32_t number = 1; number <= count; ++number) {
        if (const std::size_t entry = reader.kept_line(number); entry != 0) {
          kept(entry - 1);
          continue;
        }
        if (!reader.read_line(fd, number, text)) {
          why = std::strerror(errno);
          return false;
        }
        std::string_view line = text;
        if (number == 1 && line.starts_with(LineReader::byte_order_mark)) {
          line.remove_prefix(LineReader::byte_order_mark.size());
        }
        take(LineReader::without_trailing_cr(line));
      }
      return true;
    }
  }
  LineReader lines(fd);
  std::string_view line;
  data node;
  LineReader::Result result;
  for (;;) {
    // Most of an old output is entries, one after another: each taken whole where it can be.
    if (const std::size_t size = reader.whole_entry(lines.held(), node); size != 0) {
      whole(node);
      lines.skip(size);
      continue;
    }
    if ((result = lines.next(line)) != LineReader::Result::line) break;
    take(line);
  }
  if (result == LineReader::Result::too_long) {
    why = "a line is longer than 65535 bytes";
  } else if (result == LineReader::Result::read_error) {
    why = std::strerror(lines.read_errno());
  }
  return result == LineReader::Result::end;
}

template <typename OldReader>
void ChangeReport::compare(OldReader reader, int fd, std::string_view outside) {
  data node;
  std::string why;
  read_old_output(
      reader, fd, [this](std::size_t entry) { kept_node(entry); },
      [&](const data& whole) { old_node(whole.Name, whole.Nkey, reader.still()); },
      [&](std::string_view line) { take_line(reader, line, node); }, why);
  unreadable_ = why;
  keep_outside(reader.held());
  finish(outside);
}

template <typename OldReader>
std::string ChangeReport::outside_of(OldReader reader, std::string_view text) {
  std::string outside;
  data node;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    const std::string_view line = LineReader::without_trailing_cr(text.substr(0, lf));
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    const OldLine kind = reader.kind_of(line, node);
    outside.append(reader.given_up());
    if (kind == OldLine::outside) outside.append(line).push_back('\n');
  }
  return outside.append(reader.held());
}
