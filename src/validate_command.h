#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

// The --validate command, the operator's check of the new file before it replaces FILE: a shell
// command in which "%s" stands for the new file's path and "%%" for "%", such as
// "nats-server -t -c %s".

// Whether `command` holds "%s".
bool names_the_file(std::string_view command);

// `command` with each "%s" replaced by `path`, quoted for the shell, and "%%" by "%".
std::string with_path(std::string_view command, std::string_view path);

// Runs `/bin/sh -c` on `command` with the path in it, in a process group of its own, with
// standard input /dev/null and standard output and error this process's standard error, and
// waits for it. Returns its wait status, or -1 with errno set if it could not be started.
int run_validate_command(std::string_view command, std::string_view path);
