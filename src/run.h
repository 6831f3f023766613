#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "flat_array.h"
#include "key_set.h"
#include "logger.h"
#include "name_set.h"
#include "node_line.h"
#include "output.h"

// What writes a run's output for each node: the user entries (UserEntries), or another kind of
// output beside them. The run checks each node line, then asks the writer:
// - refusal(node): the writer's own check of a node whose name and key passed the run's: the
//   reason why it gets no output, or empty. A node it refuses leaves no trace in the run's sets.
// - write(node, output): the node's output, to `output`, once its key and name are in the sets;
//   false, with errno set, if writing failed. A writer may gather what it writes.
// - flush(output): writes all that it gathered; called before every read that may block, so
//   that each node's output is out before the run waits for more input.
// - Writer::OldReader: reads back, line by line, the nodes in an old output that it wrote:
//   take(line, node) says what the line is (OldLine); given_up() the lines that it held as
//   part of a node, and found to be none; held() what it holds when the output ends;
//   take_entry(bytes, node) takes a whole node's lines at once, where it can.
template <typename Writer>
concept NodeWriter = requires(Writer& writer, const data& node, Output& output,
                              typename Writer::OldReader old, std::string_view line, data& found) {
  { writer.refusal(node) } -> std::convertible_to<std::string_view>;
  { writer.write(node, output) } -> std::same_as<bool>;
  { writer.flush(output) } -> std::same_as<bool>;
  { old.take(line, found) } -> std::same_as<OldLine>;
  { old.given_up() } -> std::same_as<std::string_view>;
  { old.held() } -> std::same_as<std::string_view>;
  { old.take_entry(line, found) } -> std::same_as<std::size_t>;
};

// One run over node lists read in turn: each node line checked and handed to the writer, and
// what is kept from line to line to tell repeated keys and overlapping names. Messages go to
// the log.
template <NodeWriter Writer>
class Run {
 public:
  Run(Writer& writer, Output& output, const Logger& log)
      : writer_(writer), output_(output), log_(log) {}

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

  // Keeps the name number of each entry, for a ChangeReport; before the first read().
  void keep_entry_names() { keep_entry_names_ = true; }
  std::span<const NameSet::Name> entry_names() const {
    return {entry_names_.size() != 0 ? &entry_names_[0] : nullptr, entry_names_.size()};
  }
  const KeySet& keys() const { return keys_; }
  const NameSet& names() const { return names_; }
  // Whether the output's text comes from the operator's template, or goes into a file: then no
  // entry at all is no open server, but a file without its nodes.
  void entries_among_other_text() { among_other_text_ = true; }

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
    bool marker_elsewhere = false;  // of a line with no marker in field 3: one in another field
    data node;
    NameSet::Prepared name;
    KeySet::Prepared key;
  };

  void parse(std::string_view line, Parsed& parsed) const;
  Outcome take(const Parsed& line);
  // Whether the node line passes every check that needs no set; `key` then holds its key, and
  // `beyond_ascii` whether its name holds a byte above ASCII.
  bool check(const data& node, PublicKey& key, bool& beyond_ascii);
  // Adds a checked node to the sets, has it written, and tells what it shares with others or
  // what its name hides.
  Outcome admit(const Parsed& line, const PublicKey& key, bool beyond_ascii);
  // Warns that the line's name holds `character`, which does not show.
  void tell_invisible(char32_t character) const;
  // Ends the run for a write that failed, for errno.
  Outcome cannot_write();
  // Ends the run at once, for a failure that leaves it no way on.
  Outcome stop(std::string_view what, int error);
  void reject(std::span<const std::string_view> reason, std::uint64_t earlier_line = 0);
  void reject(std::initializer_list<std::string_view> reason, std::uint64_t earlier_line = 0) {
    reject(std::span(reason.begin(), reason.size()), earlier_line);
  }
  void about_line(Logger::Level level, std::span<const std::string_view> reason,
                  std::uint64_t earlier_line = 0, std::string_view after_earlier = {}) const;
  const Input& input_of(std::uint64_t line) const;

  Writer& writer_;
  Output& output_;
  const Logger& log_;
  KeySet keys_;
  NameSet names_;
  bool keep_entry_names_ = false;
  FlatArray<NameSet::Name> entry_names_;
  bool among_other_text_ = false;
  std::vector<Input> inputs_;
  std::uint64_t lines_ = 0;  // lines read from all inputs: a line's number in the run
  bool failed_ = false;
  bool stopped_ = false;    // by a failure that ends the run at once
  bool cut_short_ = false;  // stopped, or ended by a line over the limit, before the inputs ended
};
