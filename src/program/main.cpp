// node-users: reads a node list, one node per line ("address,name,nkey-user=KEY"), and writes
// for each node a NATS server user entry, or with --jwt a user JWT, that allows it to publish
// and subscribe on "central.>", "errorCentral.>" and the node's own "name.>". With -o, the
// output replaces a file, all or nothing. This file is the command line; entries_mode and jwt_mode
// are the runs.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "account/make_account.h"
#include "program/command_line.h"
#include "program/entries_mode.h"
#include "program/jwt_mode.h"
#include "program/push_mode.h"
#include "replace/replaced_file.h"
#include "system/ending_signals.h"
#include "system/io.h"
#include "system/logger.h"

namespace {

constexpr std::string_view version = "node-users " NODE_USERS_VERSION "\n";

// Which of the standard streams were closed at the start.
struct Closed {
  bool input = false, output = false, errors = false;
};

// Opens /dev/null on each standard stream that is closed, so that no file the program opens
// takes its place: a new file of -o as descriptor 2 would take the messages.
Closed open_closed_streams() {
  Closed closed;
  for (bool* was : {&closed.input, &closed.output, &closed.errors}) {
    const int fd = static_cast<int>(was - &closed.input);
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    *was = true;
    const int opened = open("/dev/null", O_RDWR);
    if (opened != fd) {
      // Nothing else can be made safe: a file opened later could be read or written as it.
      if (opened >= 0) close(opened);
      _exit(1);
    }
  }
  return closed;
}

int run_command(const Command& command, const Closed& closed, const Logger& log) {
  if (command.account_dir != nullptr) return make_account(command.account_dir, log);
  if (command.seed == nullptr && command.push_urls != nullptr) {
    return push_as_it_stands(command, log);
  }
  const Streams streams{.input = closed.input ? -1 : STDIN_FILENO,
                        .output = closed.output ? -1 : STDOUT_FILENO};
  // The new file is made before anything is read, so that a wrong place for it costs no work.
  std::optional<ReplacedFile> file;
  const ReplaceOptions options{.wait_ms = command.wait * 1000,
                               .hashed = command.validate != nullptr,
                               .dry_run = command.dry_run};
  if (command.output != nullptr) {
    // Whatever ends the run from here leaves FILE as it was, and says so.
    ending_signals::catch_all(printable(command.output));
    if (!file.emplace(command.output, options).open(log)) return 1;
  }
  if (command.seed != nullptr) return write_all_jwts(command, file, streams, log);
  return write_all_entries(command, file, streams, log);
}

}  // namespace

int main(int argc, char* argv[]) {
  const Closed closed = open_closed_streams();
  // A file size limit makes a write fail with EFBIG, which is told, rather than end the run.
  signal(SIGXFSZ, SIG_IGN);
  const Logger log(closed.errors ? -1 : STDERR_FILENO);
  const char* output = nullptr;
  try {
    const Command command = parse_command_line(argc, argv);
    output = command.output;
    switch (command.action) {
      case Command::Action::run:
        return run_command(command, closed, log);
      case Command::Action::help:
      case Command::Action::version: {
        const std::string text = command.action == Command::Action::help
                                     ? std::string(usage_lines).append(summary)
                                     : std::string(version);
        if (!write_all(closed.output ? -1 : STDOUT_FILENO, text)) {
          log.error({"writing standard output: ", std::strerror(errno)});
          return 1;
        }
        return 0;
      }
      case Command::Action::usage_error:
        log.error({command.usage_error});
        write_all(closed.errors ? -1 : STDERR_FILENO, usage_lines);
        return 2;
    }
  } catch (const std::bad_alloc&) {
    // What was made is undone on the way here: the new file of -o is gone.
    log.error({"out of memory"});
    if (output != nullptr) log.error({"left ", printable(output), " as it was"});
    return 1;
  } catch (const std::system_error& error) {
    // As above, for what the C++ library makes of a system call that failed.
    log.error({"a system call failed: ", error.code().message()});
    if (output != nullptr) log.error({"left ", printable(output), " as it was"});
    return 1;
  }
  return 1;
}
