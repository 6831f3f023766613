#pragma once

#include <cstddef>
#include <string_view>

#include "text_template.h"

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

// The most bytes of an entry whose name and key are at most `value_size` bytes each.
constexpr std::size_t max_user_entry_size(std::size_t value_size) {
  return user_entry_template.max_size(value_size);
}

// Bytes of the entry for this name and key.
std::size_t user_entry_size(std::string_view name, std::string_view nkey);

// Writes the entry for this name and key to `out`, which must hold user_entry_size(name, nkey)
// bytes; returns the bytes written.
std::size_t render_user_entry(std::string_view name, std::string_view nkey, char* out);

// The longest name a node gets an entry for: no host name is longer, and past about 4,000 bytes
// a node could not use its own subjects within the server's default max_control_line of 4,096.
inline constexpr std::size_t max_name_size = 255;

// What keeps a node name out of an entry, if anything. The name stands in a comment and heads
// a subject pattern inside quotes, where nats-server reads it as subject tokens split at '.'.
enum class NameFault {
  none,
  quoted,       // starts and ends with '"', as a quoted CSV field does: an unsafe byte, below
  unsafe_byte,  // '"' or '\' ends or escapes the quotes, a control byte ends the comment, and
                // '*' or '>' widens the pattern to other nodes' subjects
  empty,        // ".>" is no subject
  white_space,  // the server splits a subscription at white space into subject and queue group,
                // and trims it off the ends: the name would stand for another, or for none
  empty_token,  // a '.' at either end, or two in a row, make no subject
  reserved,     // a first '$' or '_' would give the node NATS's own subjects: "$JS.>", "_INBOX.>"
  too_long,     // longer than max_name_size
};

// The first fault of `name`, in the order above.
NameFault name_fault(std::string_view name);
