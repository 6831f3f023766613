/*
 * Starts a program with chosen streams, signals and limits, and exchanges data with it over pipes.
 * The constructor forks and keeps the parent's pipe ends; write_in and read_out may then converse
 * with the child, and finish feeds the remaining input, gathers both outputs and reaps it. A
 * descriptor or pid of -1 marks what is closed or already reaped, and the methods rely on this to
 * skip it. The destructor kills and reaps a child that was never finished.
 */
#include "support/test_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "system/io.h"

namespace {

void fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    // Close-on-exec keeps the pipes' own descriptors out of the new program. Otherwise it would
    // hold the write end of its own input and never see that input end; the copies dup2 makes do
    // not carry the flag.
    if (pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
    read = fds[0];
    write = fds[1];
  }
};

// What is left until `deadline`, for poll(2); 0 once it has passed.
int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // Never negative, because poll takes a negative timeout as waiting without end. Less than a
  // millisecond left counts as 0.
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Reads what `fd` has into `into`; false once it is closed.
bool drain(int fd, std::string& into) {
  char block[65536];
  const ssize_t got = read(fd, block, sizeof block);
  if (got > 0) {
    into.append(block, static_cast<std::size_t>(got));
    return true;
  }
  // A read of 0 bytes is the end of the stream; an interrupted read is not, so the caller tries
  // again.
  return got < 0 && errno == EINTR;
}

}  // namespace

Child::Child(const std::string& path, const ChildOptions& options) {
  // A child that stops reading must not end this process by SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  Pipe in, out, err;
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) fail("fork");
  if (pid_ == 0) {
    const int child_in = options.stdin_fd >= 0 ? options.stdin_fd : in.read;
    const int child_out = options.stdout_fd >= 0 ? options.stdout_fd : out.write;
    const int child_err = options.stderr_fd >= 0 ? options.stderr_fd : err.write;
    if (dup2(child_in, STDIN_FILENO) < 0 || dup2(child_out, STDOUT_FILENO) < 0 ||
        dup2(child_err, STDERR_FILENO) < 0) {
      // _exit skips the exit handlers and stdio buffers copied from the parent. Status 126 tells a
      // failed setup from 127, a failed exec.
      _exit(126);
    }
    // An ignored signal stays ignored across exec, so the parent's SIG_IGN from above must be
    // undone here unless the test wants it.
    signal(SIGPIPE, options.ignore_sigpipe ? SIG_IGN : SIG_DFL);
    for (const int ignored : options.ignored) signal(ignored, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal : options.blocked) sigaddset(&blocked, signal);
    if (sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0) _exit(126);
    for (const auto& [resource, value] : options.limits) {
      const rlimit limit{.rlim_cur = value, .rlim_max = RLIM_INFINITY};
      const rlimit hard_too{.rlim_cur = value, .rlim_max = value};
      // Raising the hard limit to unlimited needs privilege if it is lower now; the second try
      // lowers it to the same value instead.
      if (setrlimit(resource, &limit) != 0 && setrlimit(resource, &hard_too) != 0) _exit(126);
    }
    for (const int fd : options.closed) close(fd);
    if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) _exit(126);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  // The parent must drop its copies of the child's ends: while it held out.write open, reading the
  // output would never reach an end.
  close(in.read);
  close(out.write);
  close(err.write);
  in_ = in.write;
  out_ = out.read;
  err_ = err.read;
  if (options.stdin_fd >= 0) close_fd(in_);
  if (options.stdout_fd >= 0) close_fd(out_);
  if (options.stderr_fd >= 0) close_fd(err_);
}

Child::~Child() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  if (pid_ > 0) {
    // SIGKILL cannot be caught or ignored, so the wait after it ends; the wait keeps the child
    // from staying behind as a zombie.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool Child::write_in(std::string_view bytes) { return in_ >= 0 && write_all(in_, bytes); }

void Child::close_in() { close_fd(in_); }

std::string Child::read_out(std::size_t size, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out_ >= 0 && out_read_.size() < size) {
    const int left = milliseconds_until(deadline);
    if (left == 0) break;
    pollfd watch{.fd = out_, .events = POLLIN, .revents = 0};
    const int ready = poll(&watch, 1, left);
    if (ready < 0 && errno != EINTR) fail("poll");
    if (ready > 0 && !drain(out_, out_read_)) close_fd(out_);
  }
  // A read may bring more than was asked for: with `size` 5 and 12 bytes read, 5 are returned and
  // 7 stay in out_read_ for the next call or for finish.
  const std::string taken = out_read_.substr(0, size);
  out_read_.erase(0, taken.size());
  return taken;
}

Outcome Child::finish(std::string_view input, std::chrono::milliseconds timeout) {
  Outcome outcome;
  outcome.out = std::move(out_read_);
  out_read_.clear();
  // With a blocking pipe, a large write could stall here while the child stalls on a full output
  // pipe that nobody reads. Non-blocking writes take what fits and return to the loop.
  if (in_ >= 0) fcntl(in_, F_SETFL, fcntl(in_, F_GETFL) | O_NONBLOCK);
  if (input.empty()) close_fd(in_);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (in_ >= 0 || out_ >= 0 || err_ >= 0) {
    const int left = milliseconds_until(deadline);
    if (left == 0) {
      // The child is reaped by the destructor, as pid_ is still set when this throws.
      kill(pid_, SIGKILL);
      throw std::runtime_error("the program did not finish in time");
    }
    // poll skips negative descriptors and sets their revents to 0, so closed streams can keep
    // their places in the array.
    pollfd watch[3] = {{.fd = in_, .events = POLLOUT, .revents = 0},
                       {.fd = out_, .events = POLLIN, .revents = 0},
                       {.fd = err_, .events = POLLIN, .revents = 0}};
    if (poll(watch, 3, left) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    if (watch[0].revents != 0) {
      const ssize_t written = write(in_, input.data(), input.size());
      if (written > 0) input.remove_prefix(static_cast<std::size_t>(written));
      // A program that has stopped reading gets no more: EPIPE ends the input.
      if ((written < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) close_fd(in_);
    }
    if (watch[1].revents != 0 && !drain(out_, outcome.out)) close_fd(out_);
    if (watch[2].revents != 0 && !drain(err_, outcome.err)) close_fd(err_);
  }

  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
  // Once reaped, the number may go to another process, which the destructor or stop must not
  // signal.
  pid_ = -1;
  if (WIFEXITED(status)) outcome.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return outcome;
}

Outcome Child::stop(int signal, std::chrono::milliseconds timeout) {
  // The signal goes out before the input is closed, so the child can act on it first; finish then
  // collects what it still writes.
  if (pid_ > 0) kill(pid_, signal);
  return finish({}, timeout);
}

Outcome run_program(const std::string& path, std::string_view input, const ChildOptions& options) {
  return Child(path, options).finish(input);
}
