#pragma once

#include <string>
#include <string_view>

class Logger;

// Gives the new file, open as `fd`, the mode, owner and group of the file at `path` that it
// replaces, and its POSIX ACL and its user.* and security.selinux attributes, so that a server
// reading FILE as a user of its own still can; or 0666 less the umask where there is no such
// file, as a shell's redirection would. Where the owner may not be kept, the new file is this
// process's, as an editor's would be. An attribute that cannot be kept is a warning to `log`,
// with `shown` naming FILE; an ACL lost so leaves the group's bits, which were its mask, no
// wider than the group's own entry allowed. False, with errno set, if the mode cannot be given,
// FILE or the list of its attributes cannot be read, or an ACL that the directory's default ACL
// gave the new file cannot be removed: the new file must not be open to others than FILE is.
bool copy_attributes(const std::string& path, int fd, std::string_view shown, const Logger& log);
