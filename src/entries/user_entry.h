#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "entries/text_template.h"
#include "lines/line_reader.h"
#include "lines/nkey.h"
#include "lines/node_line.h"
#include "lines/node_name.h"
#include "lines/node_subjects.h"
#include "lines/output.h"
#include "replace/change_report.h"

// The user entry for one node, in the configuration syntax of a NATS server: the node's NKey,
// allowed to publish and subscribe on "central.>", "errorCentral.>" and the node's own subjects.
// Each line of the text below is one line of the entry.
inline constexpr std::string_view myTemplate =
    "\n"
    "{\n"
    "\t# {{.Name}}\n"
    "\tnkey: {{.Nkey}}\n"
    "\tpermissions: {\n"
    "\t\tpublish: {\n"
    "\t\t\t\tallow: [\"central.>\",\"errorCentral.>\",\"{{.Name}}.>\"]\n"
    "\t\t}\n"
    "\t\tsubscribe: {\n"
    "\t\t\t\tallow: [\"central.>\",\"errorCentral.>\",\"{{.Name}}.>\"]\n"
    "\t\t}\n"
    "\t}\n"
    "}\n";

inline constexpr auto user_entry_template = text_template::compile<2>(myTemplate, {"Name", "Nkey"});

// Whether each allow list of `text`, and there are two, names the nodes' subjects of
// node_subjects.h, in their order: the template's text stands as it is, and is held to them.
constexpr bool allows_node_subjects(std::string_view text) {
  constexpr std::string_view list = "allow: [";
  int lists = 0;
  for (std::size_t at = text.find(list); at != std::string_view::npos; at = text.find(list, at)) {
    at += list.size();
    auto take = [&text, &at](std::string_view part) {
      if (text.substr(at, part.size()) != part) return false;
      at += part.size();
      return true;
    };
    for (const std::string_view subject : shared_subjects) {
      if (!take("\"") || !take(subject) || !take("\",")) return false;
    }
    if (!take("\"{{.Name}}") || !take(own_subjects) || !take("\"]")) return false;
    ++lists;
  }
  return lists == 2;
}
static_assert(allows_node_subjects(myTemplate), "the entry grants other subjects than a JWT");

// The most bytes of an entry whose name and key are at most `value_size` bytes each.
constexpr std::size_t max_user_entry_size(std::size_t value_size) {
  return user_entry_template.max_size(value_size);
}

// Bytes of the entry for this name and key.
std::size_t user_entry_size(std::string_view name, std::string_view nkey);

// Writes the entry for this name and key to `out`, which must hold user_entry_size(name, nkey)
// bytes; returns the bytes written.
std::size_t render_user_entry(std::string_view name, std::string_view nkey, char* out);

// The user entries as a run writes them, one node at a time (see NodeWriter in line_loop.h): an
// entry needs nothing beyond the run's own checks, and each entry is written whole at once, so
// that it is out before the next line is read.
class UserEntries {
 public:
  class OldReader;
  // What a new file of entries changes for the nodes, once a server reloads it.
  static constexpr ChangeWords change_words = {
      .added = ": added: a reload lets it log in",
      .removed = ": removed: a reload disconnects it",
      .new_key = ": a new key: a reload disconnects a client on the old one",
      .second_key =
          ": a second key beside its old one, a rotation: a reload lets a client log "
          "in with either",
      .renamed = ", same key: a reload keeps it connected but takes the subjects of ",
      .renamed_end = "",
      .one = " entry",
      .many = " entries",
      .revoked = "",
  };

  // Nothing: the run's checks are the entry's.
  std::string_view refusal(const data&) const { return {}; }
  // Writes the entry of `node` to `output`; false, with errno set, if the write fails.
  bool write(const data& node, Output& output);
  // Nothing is held back.
  bool flush(Output&) { return true; }

  // An old file's entries are read back alone; none is ever made anew for a node unchanged.
  OldReader old_reader() const;
  const Renewals& renewals() const { return renewals_; }

 private:
  // Big enough for the entry of the longest line.
  std::array<char, max_user_entry_size(LineReader::max_line)> entry_;
  Renewals renewals_;
};

// Reads back the entries in an output that UserEntries wrote, fed one line at a time, without
// its LF: a block laid out exactly as an entry is, byte for byte (an empty line and the twelve
// after it), is an entry; any other text, a user written by hand among it, lies outside them.
// Nothing is allocated: a block longer than any entry of a node's name is no entry.
class UserEntries::OldReader {
 public:
  // What `line` is (see OldLine); after OldLine::entry, `node`'s name and key are the entry's,
  // valid until the next call.
  OldLine kind_of(std::string_view line, data& node);
  // The lines, LFs included, that this call found to be no entry after all, though they were
  // held as one; valid until the next call.
  std::string_view given_up() const { return {blocks_[1 - now_].data(), given_up_}; }
  // The lines still held, which no entry ended, once the input is over.
  std::string_view held() const { return {blocks_[now_].data(), lines_ != 0 ? size_ : 0}; }
  // Where nothing is held: the bytes of the entry that `bytes` start with, whole, lines and LFs
  // as kind_of() would have them, or 0 for none; `node` then holds its name and key, views into
  // `bytes`. An entry at a time, where kind_of() needs a call a line.
  std::size_t whole_entry(std::string_view bytes, data& node);
  // An old entry grants nothing once a server reloads the new file.
  std::string_view still() const { return {}; }

 private:
  static constexpr std::size_t max_held = max_user_entry_size(max_name_size + user_nkey_size);

  // Gives up the block held: it lies outside the entries.
  void give_up();

  // The block being held, and the one given up last, in turn.
  std::array<std::array<char, max_held>, 2> blocks_;
  std::size_t now_ = 0;                   // which one is being held
  std::size_t size_ = 0;                  // bytes of the block held
  std::size_t lines_ = 0;                 // its lines, 0 outside a block
  std::size_t given_up_ = 0;              // bytes given up by the last call
  std::size_t name_at_ = 0, key_at_ = 0;  // where the lines of the name and the key start
};

inline UserEntries::OldReader UserEntries::old_reader() const { return {}; }
