#include "system/bounded_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "system/ending_signals.h"
#include "system/io.h"
#include "system/logger.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A pipe whose ends are close-on-exec; the command gets its write end as descriptors 1 and 2.
bool make_pipe(int (&ends)[2]) {
#ifdef __linux__
  return pipe2(ends, O_CLOEXEC) == 0;
#else
  if (pipe(ends) != 0) return false;
  for (const int end : ends) fcntl(end, F_SETFD, FD_CLOEXEC);
  return true;
#endif
}

// Starts `line`; its pid, or -1 with errno set.
pid_t spawn(const std::string& line, int output) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if ((errno = posix_spawn_file_actions_init(&actions)) != 0) return -1;
  if ((errno = posix_spawnattr_init(&attributes)) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  // Every other descriptor of this process is close-on-exec.
  int made = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (made == 0) made = posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  if (made == 0) made = posix_spawn_file_actions_adddup2(&actions, output, STDERR_FILENO);
  // Its own process group, which a signal to this process is passed on to; no signal blocked,
  // and SIGXFSZ, which this process ignores, at its default.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGXFSZ);
  if (made == 0) made = posix_spawnattr_setpgroup(&attributes, 0);
  if (made == 0) made = posix_spawnattr_setsigmask(&attributes, &none);
  if (made == 0) made = posix_spawnattr_setsigdefault(&attributes, &defaults);
  if (made == 0) {
    made = posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  char sh[] = "sh", dash_c[] = "-c";
  char* argv[] = {sh, dash_c, const_cast<char*>(line.c_str()), nullptr};
  pid_t pid = -1;
  if (made == 0) {
    // The handler must know the command as soon as it is there.
    const ending_signals::Held held;
    made = posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, environ);
    if (made == 0) ending_signals::command(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  errno = made;
  return made == 0 ? pid : -1;
}

// Copies what the pipe `from` holds now to standard error; false once it is at its end.
bool relay(int from) {
  std::array<char, 4096> bytes;
  for (;;) {
    const ssize_t got = read(from, bytes.data(), bytes.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got < 0 && errno == EAGAIN;
    // A standard error that cannot take it loses the command's words, and nothing else.
    static_cast<void>(write_all(STDERR_FILENO, {bytes.data(), static_cast<std::size_t>(got)}));
  }
}

// Whether `pid` has ended, without reaping it, so that its group can still be signalled.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0
             ? errno != EINTR
             : info.si_pid == pid;
}

}  // namespace

CommandEnd run_bounded(const std::string& line, std::int64_t timeout_ms) {
  // Where SIGCHLD was ignored at the start, the system would reap the command unasked.
  signal(SIGCHLD, SIG_DFL);
  int ends[2];
  if (!make_pipe(ends)) return {CommandEnd::How::not_started, errno};
  const pid_t pid = spawn(line, ends[1]);
  const int error = errno;
  close(ends[1]);
  if (pid < 0) {
    close(ends[0]);
    return {CommandEnd::How::not_started, error};
  }
  fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
  int output = ends[0];
  Clock::time_point next = Clock::now() + milliseconds(timeout_ms);
  bool ran_past = false, killed = false;
  milliseconds nap(1);
  while (!has_ended(pid)) {
    const Clock::time_point now = Clock::now();
    if (now >= next && !killed) {
      // Its time is up: SIGTERM, and SIGCONT for a command that was stopped; SIGKILL 5 s later.
      kill(-pid, ran_past ? SIGKILL : SIGTERM);
      if (!ran_past) kill(-pid, SIGCONT);
      killed = ran_past;
      ran_past = true;
      next = now + (killed ? milliseconds(3600000) : milliseconds(5000));
    }
    // Its end is looked for at least every 50 ms, and at once after it wrote.
    const auto until = std::chrono::duration_cast<milliseconds>(next - now) + milliseconds(1);
    pollfd watch{.fd = output, .events = POLLIN, .revents = 0};
    const int ready = poll(&watch, 1, static_cast<int>(std::min(nap, until).count()));
    nap = std::min(nap * 2, milliseconds(50));
    if (ready > 0) {
      nap = milliseconds(1);
      if (!relay(output)) {
        close(output);
        output = -1;
      }
    }
  }
  kill(-pid, SIGKILL);
  if (output >= 0) {
    relay(output);
    close(output);
  }
  int status = 0;
  pid_t waited;
  {
    // Reaped, its pid could be another process's: the handler must not signal it then.
    const ending_signals::Held held;
    while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    ending_signals::command(0);
  }
  if (waited != pid) return {CommandEnd::How::not_started, ECHILD};
  if (ran_past) return {CommandEnd::How::ran_past, 0};
  if (WIFSIGNALED(status)) return {CommandEnd::How::signaled, WTERMSIG(status)};
  return {CommandEnd::How::exited, WEXITSTATUS(status)};
}

namespace {

// The program that `command` runs first, for a message: its first word after any assignments.
std::string_view program_of(std::string_view command) {
  for (;;) {
    const std::size_t begin = command.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    command.remove_prefix(begin);
    const std::string_view word = command.substr(0, command.find_first_of(" \t"));
    if (word.find('=') == std::string_view::npos || word.starts_with('=')) return word;
    command.remove_prefix(word.size());
  }
}

}  // namespace

std::string end_told(const CommandEnd& end, std::string_view command, std::string_view failed,
                     std::int64_t timeout_ms) {
  const std::string shown = printable(command);
  switch (end.how) {
    case CommandEnd::How::not_started:
      return shown + " could not be run: " + std::strerror(end.number);
    case CommandEnd::How::ran_past:
      return shown + " ran past " + std::to_string(timeout_ms / 1000) + " s";
    case CommandEnd::How::signaled:
      return shown + " " + std::string(failed) + " (ended by " + ending_signals::name(end.number) +
             ")";
    case CommandEnd::How::exited:
      break;
  }
  // The shell's statuses for a command it found but could not execute, and one it did not find.
  const std::string program = printable(program_of(command));
  if (end.number == 127) {
    return shown + " could not be run (" + program +
           " not found): name it by its full path, as /usr/sbin/nats-server";
  }
  if (end.number == 126) return shown + " could not be run (" + program + " cannot be executed)";
  return shown + " " + std::string(failed) + " (status " + std::to_string(end.number) + ")";
}
