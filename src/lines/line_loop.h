#pragma once

#include <algorithm>
#include <array>
#include <cerrno>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lines/flat_array.h"
#include "lines/key_set.h"
#include "lines/line_reader.h"
#include "lines/look_ahead.h"
#include "lines/name_set.h"
#include "lines/nkey.h"
#include "lines/node_line.h"
#include "lines/node_name.h"
#include "lines/output.h"
#include "system/io.h"
#include "system/logger.h"

// What writes a run's output for each node: the user entries (UserEntries), or another kind of
// output beside them. The run checks each node line, then asks the writer:
// - refusal(node): the writer's own check of a node whose name and key passed the run's: the
//   reason why it gets no output, or empty. A node it refuses leaves no trace in the run's sets.
// - write(node, output): the node's output, to `output`, once its key and name are in the sets;
//   false, with errno set, if writing failed. A writer may gather what it writes.
// - flush(output): writes all that it gathered; called before every read that may block, so
//   that each node's output is out before the run waits for more input.
// What -o needs of a writer to tell what a new file changes is ChangesTold, in change_report.h.
template <typename Writer>
concept NodeWriter = requires(Writer& writer, const data& node, Output& output) {
  { writer.refusal(node) } -> std::convertible_to<std::string_view>;
  { writer.write(node, output) } -> std::same_as<bool>;
  { writer.flush(output) } -> std::same_as<bool>;
};

// One run over node lists read in turn: each node line checked and handed to the writer, and
// what is kept from line to line to tell repeated keys and overlapping names. Messages go to
// the log.
template <NodeWriter Writer>
class LineLoop {
 public:
  LineLoop(Writer& writer, Output& output, const Logger& log)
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

  // Keeps the name number of each entry, for what -o tells of a change; before the first read().
  void keep_entry_names() { keep_entry_names_ = true; }
  std::span<const NameSet::Name> entry_names() const {
    return {entry_names_.size() != 0 ? &entry_names_[0] : nullptr, entry_names_.size()};
  }
  const KeySet& keys() const { return keys_; }
  const NameSet& names() const { return names_; }
  // What finish() says when no node got its output: by default, that an empty users list lets
  // every client in, which is true of bare entries alone.
  void when_none_written(std::string_view message) { none_written_ = message; }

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
  std::string_view none_written_ =
      "no node got an entry, and an empty users list lets every client in";
  std::vector<Input> inputs_;
  std::uint64_t lines_ = 0;  // lines read from all inputs: a line's number in the run
  bool failed_ = false;
  bool stopped_ = false;    // by a failure that ends the run at once
  bool cut_short_ = false;  // stopped, or ended by a line over the limit, before the inputs ended
};

// The definitions, here for every writer: a template's must be seen where it is used.

namespace run_words {

static_assert(LineReader::max_line == 65535, "the message below names the line limit");
inline constexpr std::string_view too_long =
    "longer than 65535 bytes; the input after it is not read";

static_assert(max_name_size <= NameSet::max_name);

}  // namespace run_words

template <NodeWriter Writer>
bool LineLoop<Writer>::write_text(std::string_view text) {
  if (output_.write(text)) return true;
  cannot_write();
  return false;
}

// What is prepared here is prepared ahead: it depends on the line alone, never on the sets'
// contents (see LookAhead).
template <NodeWriter Writer>
void LineLoop<Writer>::parse(std::string_view line, Parsed& parsed) const {
  parsed.kind = line.starts_with('#') ? LineKind::other : read_node_line(line, parsed.node);
  if (parsed.kind == LineKind::no_marker) {
    parsed.marker_elsewhere = line.find(key_marker) != std::string_view::npos;
  }
  if (parsed.kind == LineKind::node_line) {
    parsed.name = names_.prepare(parsed.node.Name);
    parsed.key = keys_.prepare(parsed.node.Nkey);
  }
}

// take, check and admit are inlined into the loop of read(): that measured 5% of the wall time
// of a million lines.
template <NodeWriter Writer>
[[gnu::always_inline]] inline typename LineLoop<Writer>::Outcome LineLoop<Writer>::take(
    const Parsed& line) {
  ++lines_;
  switch (line.kind) {
    case LineKind::other:
      return Outcome::next;
    case LineKind::short_with_marker:
      reject({"\"nkey-user=\" in a line of fewer than three comma-separated fields"});
      return Outcome::next;
    case LineKind::no_marker:
      // An inventory's first line without a key at all is most likely its header row.
      if (lines_ - inputs_.back().lines_before == 1 && !line.marker_elsewhere) {
        reject(
            {"no \"nkey-user=\" in field 3 (it looks like a header row: put # before it, or "
             "drop it)"});
      } else {
        reject({"no \"nkey-user=\" in field 3"});
      }
      return Outcome::next;
    case LineKind::node_line:
      break;
  }
  PublicKey key;
  bool beyond_ascii = false;
  if (!check(line.node, key, beyond_ascii)) return Outcome::next;
  return admit(line, key, beyond_ascii);
}

template <NodeWriter Writer>
[[gnu::always_inline]] inline bool LineLoop<Writer>::check(const data& node, PublicKey& key,
                                                           bool& beyond_ascii) {
  if (const NameFault fault = name_fault(node.Name, &beyond_ascii); fault != NameFault::none) {
    reject({name_fault_reason(fault)});
    return false;
  }
  if (const NkeyForm form = read_user_nkey(node.Nkey, key); form != NkeyForm::user_key) {
    const NkeyFaultReason reason(form, node.Nkey.size());
    reject(reason.parts());
    return false;
  }
  if (const std::string_view refusal = writer_.refusal(node); !refusal.empty()) {
    reject({refusal});
    return false;
  }
  return true;
}

template <NodeWriter Writer>
[[gnu::always_inline]] inline typename LineLoop<Writer>::Outcome LineLoop<Writer>::admit(
    const Parsed& line, const PublicKey& key, bool beyond_ascii) {
  // One key makes one user: nats-server refuses a file that names a key twice.
  std::size_t earlier = 0;
  switch (keys_.add(line.key, key, lines_, earlier)) {
    case KeySet::Added::added:
      break;
    case KeySet::Added::given_before:
      reject({"key already given on"}, keys_.line_of(earlier));
      return Outcome::next;
    case KeySet::Added::out_of_memory:
      return stop("keeping the keys given", ENOMEM);
  }
  // Each entry has one key, so an entry's number is its key's in keys_: the name set numbers
  // names by it, and keys_.line_of then tells the line of any entry that it names.
  const std::size_t entry_number = keys_.size() - 1;
  NameSet::Overlaps overlaps;
  if (names_.add(line.name, entry_number, overlaps) == NameSet::Added::out_of_memory ||
      (keep_entry_names_ && !entry_names_.reserve(1))) {
    return stop("keeping the names given", ENOMEM);
  }
  if (keep_entry_names_) entry_names_.push_back(names_.last_name());
  if (!writer_.write(line.node, output_)) return cannot_write();
  if (beyond_ascii) {
    if (const char32_t hidden = invisible_character(line.node.Name); hidden != 0) {
      tell_invisible(hidden);
    }
  }
  // Shared subjects can be meant (a key being replaced, listed with the old one until every
  // server has the new; a gateway above its site's nodes), so they are told, not refused.
  if (overlaps.same != NameSet::no_entry) {
    const std::string_view reason[] = {"name already given on"};
    about_line(Logger::Level::warning, reason, keys_.line_of(overlaps.same),
               ": both nodes get the same subjects");
  } else if (overlaps.first != NameSet::no_entry) {
    const std::string_view reason[] = {"name's subjects overlap those of"};
    about_line(Logger::Level::warning, reason, keys_.line_of(overlaps.first));
  }
  return Outcome::next;
}

template <NodeWriter Writer>
void LineLoop<Writer>::tell_invisible(char32_t character) const {
  // "U+" and at least four upper-case hexadecimal digits, as Unicode writes a code point.
  char digits[8];
  std::size_t size = 0;
  for (char32_t rest = character; rest != 0 || size < 4; rest >>= 4) {
    digits[size++] = "0123456789ABCDEF"[rest & 0xf];
  }
  std::reverse(digits, digits + size);
  const std::string_view reason[] = {"name holds U+",
                                     {digits, size},
                                     ", which shows as nothing: the node gets only its own "
                                     "subjects, but its name may look like another's"};
  about_line(Logger::Level::warning, reason);
}

template <NodeWriter Writer>
bool LineLoop<Writer>::read(int fd, std::string_view name) {
  inputs_.push_back({.label = printable(name), .lines_before = lines_});
  LineReader reader(fd);
  auto prepare = [this](std::string_view line, Parsed& parsed) { parse(line, parsed); };
  LookAhead<Parsed, decltype(prepare)> lines(reader, prepare);
  LineReader::Result result;
  while (const Parsed* line = lines.next(result)) {
    if (take(*line) == Outcome::stop) return false;
    // What the writer gathered goes out before a read that would wait for more input; a read
    // that returns at once, as a regular file's does, need not wait for it.
    if (!lines.next_held() && !readable_now(fd) && !writer_.flush(output_)) {
      return cannot_write(), false;
    }
  }
  if (!writer_.flush(output_)) return cannot_write(), false;
  switch (result) {
    case LineReader::Result::too_long:
      ++lines_;
      reject({run_words::too_long});
      cut_short_ = true;
      return false;
    case LineReader::Result::read_error:
      log_.error({"reading ", inputs_.back().shown(), ": ", std::strerror(reader.read_errno())});
      failed_ = true;
      break;
    case LineReader::Result::end:
    case LineReader::Result::line:
      break;
  }
  return true;
}

template <NodeWriter Writer>
void LineLoop<Writer>::cannot_open(std::string_view name, int error) {
  log_.error({"opening ", printable(name), ": ", std::strerror(error)});
  failed_ = true;
}

template <NodeWriter Writer>
int LineLoop<Writer>::finish(std::string_view text) {
  if (!cut_short_) write_text(text);
  if (stopped_) return 1;
  if (keys_.size() == 0) {
    log_.error({none_written_});
    return 1;
  }
  return failed_ ? 1 : 0;
}

template <NodeWriter Writer>
typename LineLoop<Writer>::Outcome LineLoop<Writer>::cannot_write() {
  const int error = errno;
  return stop("writing " + std::string(output_.name()), error);
}

template <NodeWriter Writer>
typename LineLoop<Writer>::Outcome LineLoop<Writer>::stop(std::string_view what, int error) {
  log_.error({what, ": ", std::strerror(error)});
  stopped_ = cut_short_ = true;
  return Outcome::stop;
}

template <NodeWriter Writer>
void LineLoop<Writer>::reject(std::span<const std::string_view> reason,
                              std::uint64_t earlier_line) {
  about_line(Logger::Level::error, reason, earlier_line);
  failed_ = true;
}

// "[file: ]line N: <reason>", and for an earlier line of the run, " line M[ of <file>]" and
// `after_earlier`.
template <NodeWriter Writer>
void LineLoop<Writer>::about_line(Logger::Level level, std::span<const std::string_view> reason,
                                  std::uint64_t earlier_line,
                                  std::string_view after_earlier) const {
  const Input& input = inputs_.back();
  const Decimal line(lines_ - input.lines_before);
  // Its own words and numbers take 9 parts at the most; the reason may have the rest.
  std::array<std::string_view, 16> parts;
  std::size_t count = 0;
  auto add = [&parts, &count](std::initializer_list<std::string_view> more) {
    for (const std::string_view part : more) {
      if (count == parts.size()) throw std::logic_error("a message of more parts than it holds");
      parts[count++] = part;
    }
  };
  if (!input.label.empty()) add({input.label, ": "});
  add({"line ", line.text(), ": "});
  for (const std::string_view part : reason) add({part});
  Decimal earlier(0);
  if (earlier_line != 0) {
    const Input& earlier_input = input_of(earlier_line);
    earlier = Decimal(earlier_line - earlier_input.lines_before);
    add({" line ", earlier.text()});
    if (&earlier_input != &input) add({" of ", earlier_input.shown()});
    add({after_earlier});
  }
  log_.log(level, {parts.data(), count});
}

template <NodeWriter Writer>
const typename LineLoop<Writer>::Input& LineLoop<Writer>::input_of(std::uint64_t line) const {
  // The last input that had read fewer lines before it than `line`.
  const auto after = std::upper_bound(
      inputs_.begin(), inputs_.end(), line - 1,
      [](std::uint64_t before, const Input& input) { return before < input.lines_before; });
  return *(after - 1);
}
