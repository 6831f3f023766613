#pragma once

#include <optional>
#include <string>
#include <string_view>

class Logger;

// The file that -o replaces: FILE, or the file its symbolic links lead to, which need not be
// there yet, as with a shell's redirection. Followed only where a shell would follow: a link in
// a world-writable sticky directory only if this user or the directory's owner owns it, as
// Linux's protected_symlinks has it, and FILE there only if one of them owns it, as with
// protected_regular. Nothing, having told `log` why, with `shown` naming FILE, if a link is not
// followed or cannot be read, or if the file is there and is not a regular file (-o /dev/null
// must not replace a device) or is not to be trusted.
std::optional<std::string> target_of(const char* path, std::string_view shown, const Logger& log);

// Follows `target` through symbolic links to the file they lead to, which need not be there, as
// target_of follows them; false, having told `log` why, if a link is not followed or cannot be
// read.
bool follow_links(std::string& target, std::string_view shown, const Logger& log);

// The directory part of `path`, with its '/'; empty for a path in ".".
std::string directory_of(const std::string& path);
