#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A command of the operator's (--validate, --on-change), run through `/bin/sh -c` and bounded:
// in a process group of its own, with standard input /dev/null and both outputs a pipe whose
// bytes this process copies to its own standard error, so that nothing of it reaches FILE and a
// terminal's `tostop` cannot stop it; past its time it gets SIGTERM, and SIGKILL 5 s later. An
// ending signal meanwhile is passed on to it (see ending_signals.h). What it leaves running in
// its group once it ends is killed: nothing of it outlives the run.

struct CommandEnd {
  enum class How { exited, signaled, ran_past, not_started } how = How::not_started;
  int number = 0;  // the exit status, the signal, or with not_started the errno
  bool passed() const { return how == How::exited && number == 0; }
};

// Runs `line`, waiting at most `timeout_ms` milliseconds for it to end, and then 5 s more.
CommandEnd run_bounded(const std::string& line, std::int64_t timeout_ms);

// What a run says of `command`'s end, where it did not pass: `failed` is the verb of a status
// that is not 0 ("refused the new file", "failed"); `timeout_ms` its time.
std::string end_told(const CommandEnd& end, std::string_view command, std::string_view failed,
                     std::int64_t timeout_ms);
