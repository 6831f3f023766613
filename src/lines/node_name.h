#pragma once

#include <cstddef>
#include <string_view>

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

// The first fault of `name`, in the order above; `beyond_ascii`, if given, is set to whether it
// holds a byte above ASCII.
NameFault name_fault(std::string_view name, bool* beyond_ascii = nullptr);

// The first character of `name`, read as UTF-8, that Unicode counts as a format character
// (category Cf: U+200B, U+202E, U+FEFF and the like), which shows as nothing or turns the text
// around it; 0 if there is none. Such a name gets only its own subjects, but may look like
// another node's name.
char32_t invisible_character(std::string_view name);

// Whether `name` is well-formed UTF-8, as JSON, which a JWT's claims are, must be.
bool is_utf8(std::string_view name);

// What a message says of a name with `fault`; empty for NameFault::none.
std::string_view name_fault_reason(NameFault fault);
