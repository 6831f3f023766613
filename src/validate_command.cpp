#include "validate_command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "ending_signals.h"

extern char** environ;

bool names_the_file(std::string_view command) {
  for (std::size_t at = 0; at + 1 < command.size(); ++at) {
    if (command[at] != '%') continue;
    if (command[at + 1] == 's') return true;
    if (command[at + 1] == '%') ++at;
  }
  return false;
}

std::string with_path(std::string_view command, std::string_view path) {
  // In single quotes the shell takes every byte as it is but the quote itself, which ends them:
  // a quote is written as '\''.
  std::string quoted = "'";
  for (const char c : path) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  std::string line;
  for (std::size_t at = 0; at < command.size(); ++at) {
    if (command[at] == '%' && at + 1 < command.size() && command[at + 1] == 's') {
      line += quoted;
      ++at;
    } else if (command[at] == '%' && at + 1 < command.size() && command[at + 1] == '%') {
      line += '%';
      ++at;
    } else {
      line += command[at];
    }
  }
  return line;
}

int run_validate_command(std::string_view command, std::string_view path) {
  const std::string line = with_path(command, path);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  // Every other descriptor of this process is close-on-exec.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  // Its own process group, which a signal to this process is passed on to; no signal blocked,
  // and SIGXFSZ, which this process ignores, at its default.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char sh[] = "sh", dash_c[] = "-c";
  char* argv[] = {sh, dash_c, const_cast<char*>(line.c_str()), nullptr};

  // The handler must know the child as soon as it is there.
  pid_t pid = -1;
  int spawned;
  {
    const ending_signals::Held held;
    spawned = posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, environ);
    if (spawned == 0) ending_signals::child(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    errno = spawned;
    return -1;
  }
  int status = 0;
  pid_t waited;
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  {
    const ending_signals::Held held;
    ending_signals::child(0);
  }
  return waited == pid ? status : -1;
}
