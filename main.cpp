// node-users: reads a node list, one node per line ("address,name,nkey-user=KEY"), and writes a
// NATS server user entry for each node, allowed to publish and subscribe on "central.>",
// "errorCentral.>" and the node's own "name.>".

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "io.h"
#include "logger.h"
#include "output.h"
#include "run.h"

namespace {

constexpr std::string_view usage =
    "usage: node-users [-h | --help | --version] [--] [file ...]\n"
    "Writes a NATS server user entry for each node line \"address,name,nkey-user=KEY\"\n"
    "of the files, read in turn, or of standard input for \"-\" or no file. A line\n"
    "whose entry would not load, or would grant more than the node's own subjects,\n"
    "is reported and gets none.\n"
    "  -h, --help  show this summary\n"
    "  --version   show the version\n";

constexpr std::string_view version = "node-users " NODE_USERS_VERSION "\n";

// What the command line asks for.
struct Command {
  enum class Action { run, help, version, bad_option } action = Action::run;
  std::string_view bad_option;
  std::vector<const char*> operands;  // files to read; none for standard input alone
};

// Options come before "--"; "-" is an operand, standard input.
Command parse_command_line(int argc, char* argv[]) {
  Command command;
  bool options_over = false;
  Command::Action asked = Command::Action::run;
  for (int at = 1; at < argc; ++at) {
    const std::string_view arg = argv[at];
    if (options_over || arg == "-" || !arg.starts_with('-')) {
      command.operands.push_back(argv[at]);
    } else if (arg == "--") {
      options_over = true;
    } else if (arg == "-h" || arg == "--help" || arg == "--version") {
      if (asked == Command::Action::run) {
        asked = arg == "--version" ? Command::Action::version : Command::Action::help;
      }
    } else if (command.bad_option.empty()) {
      command.bad_option = arg;
    }
  }
  // A bad option wins over any other: a typo must not pass for a run that did its work.
  command.action = !command.bad_option.empty() ? Command::Action::bad_option : asked;
  return command;
}

// Reads each operand in turn, "-" being standard input, or standard input alone when there are
// none, as long as the run goes on.
void read_operands(Run& run, const std::vector<const char*>& operands) {
  if (operands.empty()) {
    run.read(STDIN_FILENO, {});
    return;
  }
  for (const char* operand : operands) {
    if (std::string_view(operand) == "-") {
      if (!run.read(STDIN_FILENO, {})) return;
      continue;
    }
    const int fd = open_file(operand, O_RDONLY);
    if (fd < 0) {
      run.cannot_open(operand, errno);
      continue;
    }
    const bool go_on = run.read(fd, operand);
    close(fd);
    if (!go_on) return;
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  const Command command = parse_command_line(argc, argv);
  const Logger log(STDERR_FILENO);
  switch (command.action) {
    case Command::Action::run:
      break;
    case Command::Action::help:
    case Command::Action::version:
      if (!write_all(STDOUT_FILENO, command.action == Command::Action::help ? usage : version)) {
        log.error({"writing standard output: ", std::strerror(errno)});
        return 1;
      }
      return 0;
    case Command::Action::bad_option:
      log.error({"unknown option ", printable(command.bad_option)});
      write_all(STDERR_FILENO, usage);
      return 2;
  }
  DirectOutput output(STDOUT_FILENO, "standard output");
  Run run(output, log);
  read_operands(run, command.operands);
  return run.finish();
}
