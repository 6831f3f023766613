// node-users: reads a node list, one node per line ("address,name,nkey-user=KEY"), and writes a
// NATS server user entry for each node, allowed to publish and subscribe on "central.>",
// "errorCentral.>" and the node's own "name.>".

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_template.h"
#include "io.h"
#include "logger.h"
#include "output.h"
#include "replaced_file.h"
#include "run.h"
#include "user_entry.h"

namespace {

constexpr std::string_view usage =
    "usage: node-users [-o file] [--template file] [--] [file ...]\n"
    "       node-users -h | --help | --version\n"
    "Writes a NATS server user entry for each node line \"address,name,nkey-user=KEY\"\n"
    "of the files, read in turn, or of standard input for \"-\" or no file. A line\n"
    "whose entry would not load, or would grant more than the node's own subjects,\n"
    "is reported and gets none.\n"
    "  -o, --output file  replace file with the output, only if the run succeeds\n"
    "  --template file    write file with the entries in place of its line\n"
    "                     \"# node-users entries\"\n"
    "  -h, --help         show this summary\n"
    "  --version          show the version\n";

constexpr std::string_view version = "node-users " NODE_USERS_VERSION "\n";

// What the command line asks for.
struct Command {
  enum class Action { run, help, version, usage_error } action = Action::run;
  std::string usage_error;            // what is wrong with the command line
  const char* output = nullptr;       // the file to replace; standard output if null
  const char* config = nullptr;       // the template, if any
  std::vector<const char*> operands;  // files to read; none for standard input alone
};

// Whether argv[at] is the option `short_name` or `long_name`, which takes a file: the next
// argument, or what follows '=' in "--long=FILE". Sets `file` to it, or to null if there is none
// or it is empty, and moves `at` past what it took.
bool file_option(int argc, char* argv[], int& at, std::string_view short_name,
                 std::string_view long_name, const char*& file) {
  const std::string_view arg = argv[at];
  if (arg.starts_with(long_name) && arg.substr(long_name.size()).starts_with('=')) {
    file = argv[at] + long_name.size() + 1;
  } else if (arg == short_name || arg == long_name) {
    file = at + 1 < argc ? argv[++at] : nullptr;
  } else {
    return false;
  }
  if (file != nullptr && *file == '\0') file = nullptr;
  return true;
}

// Options come before "--"; "-" is an operand, standard input.
Command parse_command_line(int argc, char* argv[]) {
  Command command;
  Command::Action asked = Command::Action::run;
  auto wrong = [&command](std::string why) {
    if (command.usage_error.empty()) command.usage_error = std::move(why);
  };
  auto take = [&wrong](const char* file, const char*& into, std::string_view option,
                       std::string_view what) {
    if (file == nullptr) return wrong(printable(option) + " needs a file");
    if (into != nullptr) return wrong("more than one " + std::string(what));
    into = file;
  };
  bool options_over = false;
  for (int at = 1; at < argc; ++at) {
    const std::string_view arg = argv[at];
    const char* file = nullptr;
    if (options_over || arg == "-" || !arg.starts_with('-')) {
      command.operands.push_back(argv[at]);
    } else if (arg == "--") {
      options_over = true;
    } else if (file_option(argc, argv, at, "-o", "--output", file)) {
      take(file, command.output, arg.substr(0, arg.find('=')), "output file");
    } else if (file_option(argc, argv, at, "--template", "--template", file)) {
      take(file, command.config, "--template", "template");
    } else if (arg == "-h" || arg == "--help" || arg == "--version") {
      if (asked == Command::Action::run) {
        asked = arg == "--version" ? Command::Action::version : Command::Action::help;
      }
    } else {
      wrong("unknown option " + printable(arg));
    }
  }
  // A usage error wins over any other: a typo must not pass for a run that did its work.
  command.action = !command.usage_error.empty() ? Command::Action::usage_error : asked;
  return command;
}

// Reads each operand in turn, "-" being standard input, or standard input alone when there are
// none, as long as the run goes on.
template <NodeWriter Writer>
void read_operands(Run<Writer>& run, const std::vector<const char*>& operands) {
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
    case Command::Action::usage_error:
      log.error({command.usage_error});
      write_all(STDERR_FILENO, usage);
      return 2;
  }

  // The new file is made before anything is read, so that a wrong place for it costs no work.
  std::optional<ReplacedFile> file;
  if (command.output != nullptr && !file.emplace(command.output).open(log)) return 1;
  ConfigTemplate config;
  if (command.config != nullptr && !config.load(command.config, log)) {
    return file ? file->finish(1, log) : 1;
  }
  Output standard_output(STDOUT_FILENO, "standard output");
  UserEntries entries;
  Run run(entries, file ? file->output() : standard_output, log);
  if (run.write_text(config.before())) read_operands(run, command.operands);
  const int status = run.finish(config.after());
  return file ? file->finish(status, log) : status;
}
