#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Runs a program for the tests, with its standard streams as a test chooses: by default pipes,
// with standard input written and standard output and error read by this process.

struct ChildOptions {
  std::vector<std::string> args;  // after the program's name
  int stdin_fd = -1;              // a file to read instead of the input pipe
  int stdout_fd = -1;             // a file to write instead of the output pipe
  int stderr_fd = -1;             // a file to write instead of the error pipe
  bool ignore_sigpipe = false;    // start it with SIGPIPE ignored rather than at its default
  std::string directory;          // where it starts, if not here
  std::vector<int> closed;        // standard streams (0, 1, 2) it starts with closed
  std::vector<int> ignored;       // signals it starts with ignored
  std::vector<int> blocked;       // signals it starts with blocked
  // Resource limits it starts with (setrlimit's resource and its soft limit).
  std::vector<std::pair<int, unsigned long>> limits;
};

struct Outcome {
  std::string out;
  std::string err;
  int exit_status = -1;  // when it exited
  int signal = 0;        // when a signal ended it
};

class Child {
 public:
  explicit Child(const std::string& path, const ChildOptions& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Writes to its standard input pipe, in full; false if the pipe is closed.
  bool write_in(std::string_view bytes);
  // Closes its standard input pipe: the input ends.
  void close_in();
  // Reads its standard output pipe until `size` bytes have come, it closes, or `timeout` passes.
  std::string read_out(std::size_t size, std::chrono::milliseconds timeout);
  // Writes `input` and closes standard input, reads both outputs until they close, and waits
  // for it to end, killing it if that takes longer than `timeout`.
  Outcome finish(std::string_view input = {},
                 std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Sends it `signal` and finishes it.
  Outcome stop(int signal, std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_read_;  // what read_out took beyond what it returned
};

// Runs `path` on `input` to the end.
Outcome run_program(const std::string& path, std::string_view input,
                    const ChildOptions& options = {});
