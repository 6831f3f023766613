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

// Whether a node name can go into an entry as it is: it stands in a comment and inside the
// quotes of a subject pattern, so it must not hold a byte that ends the comment (a control
// byte), ends or escapes the quotes ('"', '\'), or widens the pattern to other subjects ('*', '>').
bool is_safe_name(std::string_view name);

// Whether a key can go into an entry as it is: it stands unquoted, where anything but ASCII
// letters and digits could end the value, start a variable reference ('$') or add syntax.
bool is_safe_nkey(std::string_view nkey);
