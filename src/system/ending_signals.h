#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

// The signals that end a process by default and leave no core: what a run with -o catches, so
// that its new files go first (new_files.h), and the command running on one, if any, within 5 s.
// Only async-signal-safe calls are made in the handler, on state set up before: the registry of
// new files, the command's process group, and a message that names FILE.
namespace ending_signals {

// Catches each of them that was not ignored at start (nohup, a background job: it stays
// ignored). `shown` is FILE as messages name it: a signal writes
// "error: ended by SIGNAME: left FILE as it was" before the process ends by it.
void catch_all(std::string_view shown);

// Memory to wipe before an ending signal ends the process: a secret key, one of two at most.
// Catches the signals too, where catch_all has not (a run without -o), with no message.
void wipe_on_end(void* secret, std::size_t size);
// The secret is freed: nothing to wipe there any more.
void wipe_no_more(void* secret);

// The set of them, to block while the handler's state changes.
sigset_t set();

// Blocks them while it lives, so that the handler never sees its state half made.
class Held {
 public:
  Held();
  ~Held() { release(); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  // Keeps them blocked to the end of the process.
  void keep() { held_ = false; }
  // Lets them through again: one that came meanwhile is delivered now.
  void release();
  // Whether one of them came meanwhile.
  static bool one_pending();
  // Lets them through from here on, blocked here or not, even where they were blocked at the
  // start: one that came is delivered now.
  static void let_through();

 private:
  sigset_t was_;
  bool held_ = true;
};

// The process group of the command that runs (--validate, --on-change), which a signal is passed
// on to, with SIGCONT, and waited for, at most 5 s before SIGKILL; 0 for none.
void command(pid_t group);

// Once FILE is replaced: what a signal says from then on, after "ended by SIGNAME", with the
// --on-change command `shown` running. Nothing is left to undo.
void replaced(std::string_view shown, std::string_view command);

// The signal's name, as messages write it ("SIGTERM"); "signal N" for one it does not know.
std::string name(int signal);

}  // namespace ending_signals
