#pragma once

#include <string>
#include <string_view>

// The commands of -o, shell commands in which "%s" stands for a path and "%%" for "%": the
// --validate command, the operator's check of the new file before it replaces FILE, such as
// "nats-server -t -c %s", and the --on-change command, run once FILE was replaced. They run as
// bounded_command.h says.

// Whether `command` holds "%s".
bool names_the_file(std::string_view command);

// `command` with each "%s" replaced by `path`, quoted for the shell, and "%%" by "%". A relative
// path that starts with '-' is given as "./-...", so that no command takes it for an option.
std::string with_path(std::string_view command, std::string_view path);

// `path` as one word that a shell reads as `path`, for a message to be pasted into a command,
// "./-..." as with_path gives it: as it is where it holds only ASCII letters, digits and
// "/._-+,:=@%"; else in single quotes; or, where it holds a control byte, as $'...' with
// printable's escapes, so that the message stays one line. One longer than max_printable is
// printable's, cut.
std::string shell_word(std::string_view path);
