// node-users: reads a node list, one node per line ("address,name,nkey-user=KEY"), and writes a
// NATS server user entry for each node, allowed to publish and subscribe on "central.>",
// "errorCentral.>" and the node's own "name.>".

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "change_report.h"
#include "check_command.h"
#include "config_template.h"
#include "ending_signals.h"
#include "io.h"
#include "logger.h"
#include "old_jwts.h"
#include "output.h"
#include "replaced_file.h"
#include "run.h"
#include "signing_key.h"
#include "user_entry.h"
#include "user_jwt.h"

namespace {

constexpr std::string_view usage_lines =
    "usage: node-users [-n] [-o file [--validate command]] [--template file]\n"
    "                  [--] [file ...]\n"
    "       node-users --jwt seed --account jwt [--expires time] [-j n] [-n]\n"
    "                  [-o file [--validate command]] [--] [file ...]\n"
    "       node-users -h | --help | --version\n";

constexpr std::string_view summary =
    "Writes a NATS server user entry for each node line \"address,name,nkey-user=KEY\"\n"
    "of the files, read in turn, or of standard input for \"-\" or no file. A line\n"
    "whose entry would not load, or would grant more than the node's own subjects,\n"
    "is reported and gets none.\n"
    "  -o, --output file     replace file with the output, only if the run succeeds\n"
    "  --validate command    with -o: run command, with %s for the new file, before\n"
    "                        it replaces file; any status but 0 keeps the old file\n"
    "  -n, --dry-run         with -o: tell what would change, and change nothing\n"
    "  --template file       write file with the entries in place of its line\n"
    "                        \"# node-users entries\"\n"
    "  --jwt seed            write a user JWT for each node, signed by the account's\n"
    "                        signing key whose seed the file seed holds\n"
    "  --account jwt         the file that holds the account's JWT\n"
    "  --expires time        with --jwt: the JWTs expire after time: seconds, or a\n"
    "                        number with s, m, h or d\n"
    "  -j, --jobs n          with --jwt: sign with n threads (default: the CPUs)\n"
    "  -h, --help            show this summary\n"
    "  --version             show the version\n";

constexpr std::string_view version = "node-users " NODE_USERS_VERSION "\n";

// What the command line asks for.
struct Command {
  enum class Action { run, help, version, usage_error } action = Action::run;
  std::string usage_error;            // what is wrong with the command line
  const char* output = nullptr;       // the file to replace; standard output if null
  const char* config = nullptr;       // the template, if any
  const char* check = nullptr;        // the command that checks the new file, if any
  const char* seed = nullptr;         // with --jwt, the file of the signing key's seed
  const char* account = nullptr;      // with --jwt, the file of the account's JWT
  std::int64_t expires = 0;           // with --jwt, the JWTs' time to live; 0 for none
  unsigned jobs = 0;                  // with --jwt, the threads that sign; 0 for the CPUs
  bool dry_run = false;               // do all but replace the file
  std::vector<const char*> operands;  // files to read; none for standard input alone
};

// Whether argv[at] is the option `short_name` or `long_name`, which takes a value: the next
// argument, or what follows '=' in "--long=VALUE". Sets `value` to it, or to null if there is
// none or it is empty, and moves `at` past what it took.
bool valued_option(int argc, char* argv[], int& at, std::string_view short_name,
                   std::string_view long_name, const char*& value) {
  const std::string_view arg = argv[at];
  if (arg.starts_with(long_name) && arg.substr(long_name.size()).starts_with('=')) {
    value = argv[at] + long_name.size() + 1;
  } else if (arg == short_name || arg == long_name) {
    value = at + 1 < argc ? argv[++at] : nullptr;
  } else {
    return false;
  }
  if (value != nullptr && *value == '\0') value = nullptr;
  return true;
}

// A time to live, "3600", "60s", "90m", "12h" or "30d", in seconds; 0 for anything else.
std::int64_t seconds_of(std::string_view text) {
  std::int64_t unit = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 's':
        unit = 1;
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'd':
        unit = 86400;
        break;
      default:
        unit = 0;
    }
    if (unit != 0) {
      text.remove_suffix(1);
    } else {
      unit = 1;
    }
  }
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || number <= 0 ||
      number > std::numeric_limits<std::int64_t>::max() / 86400 / 1000) {
    return 0;
  }
  return number * unit;
}

// Options come before "--"; "-" is an operand, standard input.
Command parse_command_line(int argc, char* argv[]) {
  Command command;
  Command::Action asked = Command::Action::run;
  auto wrong = [&command](std::string why) {
    if (command.usage_error.empty()) command.usage_error = std::move(why);
  };
  auto take = [&wrong](const char* value, const char*& into, std::string_view option,
                       std::string_view needs, std::string_view what) {
    if (value == nullptr) return wrong(printable(option) + " needs " + std::string(needs));
    if (into != nullptr) return wrong("more than one " + std::string(what));
    into = value;
  };
  bool options_over = false;
  for (int at = 1; at < argc; ++at) {
    const std::string_view arg = argv[at];
    const char* value = nullptr;
    if (options_over || arg == "-" || !arg.starts_with('-')) {
      command.operands.push_back(argv[at]);
    } else if (arg == "--") {
      options_over = true;
    } else if (valued_option(argc, argv, at, "-o", "--output", value)) {
      take(value, command.output, arg.substr(0, arg.find('=')), "a file", "output file");
    } else if (valued_option(argc, argv, at, "--template", "--template", value)) {
      take(value, command.config, "--template", "a file", "template");
    } else if (valued_option(argc, argv, at, "--validate", "--validate", value)) {
      take(value, command.check, "--validate", "a command", "--validate command");
    } else if (valued_option(argc, argv, at, "--jwt", "--jwt", value)) {
      take(value, command.seed, "--jwt", "a file", "--jwt seed file");
    } else if (valued_option(argc, argv, at, "--account", "--account", value)) {
      take(value, command.account, "--account", "a file", "--account file");
    } else if (valued_option(argc, argv, at, "-j", "--jobs", value)) {
      const char* jobs = nullptr;
      take(value, jobs, arg.substr(0, arg.find('=')), "a number", "");
      if (jobs != nullptr) {
        if (command.jobs != 0) wrong("more than one -j");
        const std::string_view text = jobs;
        unsigned number = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (error != std::errc() || end != text.data() + text.size() || number == 0 ||
            number > 1024) {
          wrong("-j needs a number of threads from 1 to 1024");
        }
        command.jobs = number;
      }
    } else if (valued_option(argc, argv, at, "--expires", "--expires", value)) {
      const char* expires = nullptr;
      take(value, expires, "--expires", "a time", "");
      if (expires != nullptr) {
        if (command.expires != 0) wrong("more than one --expires");
        command.expires = seconds_of(expires);
        if (command.expires <= 0) {
          wrong("--expires needs a time: seconds, or a number with s, m, h or d");
        }
      }
    } else if (arg == "-n" || arg == "--dry-run") {
      command.dry_run = true;
    } else if (arg == "-h" || arg == "--help" || arg == "--version") {
      if (asked == Command::Action::run) {
        asked = arg == "--version" ? Command::Action::version : Command::Action::help;
      }
    } else {
      wrong("unknown option " + printable(arg));
    }
  }
  if (command.output == nullptr) {
    if (command.check != nullptr) wrong("--validate goes with -o: there is no new file to check");
    if (command.dry_run) wrong("--dry-run goes with -o: there is no file to leave as it is");
  }
  if ((command.seed == nullptr) != (command.account == nullptr)) {
    wrong("--jwt and --account go together: the signing key and its account");
  }
  if (command.seed != nullptr && command.config != nullptr) {
    wrong("--template does not go with --jwt: the JWTs are lines of their own");
  }
  if (command.seed == nullptr && command.expires != 0) wrong("--expires goes with --jwt");
  if (command.seed == nullptr && command.jobs != 0) wrong("-j goes with --jwt");
  if (command.check != nullptr && !names_the_file(command.check)) {
    wrong("--validate needs %s in its command, where the new file's path goes");
  }
  // A usage error wins over any other: a typo must not pass for a run that did its work.
  command.action = !command.usage_error.empty() ? Command::Action::usage_error : asked;
  return command;
}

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

// Reads each operand in turn, "-" being standard input, or standard input alone when there are
// none, as long as the run goes on. A standard input that was closed reads as one.
template <NodeWriter Writer>
void read_operands(Run<Writer>& run, const std::vector<const char*>& operands, int input) {
  if (operands.empty()) {
    run.read(input, {});
    return;
  }
  for (const char* operand : operands) {
    if (std::string_view(operand) == "-") {
      if (!run.read(input, {})) return;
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

// What a wait status says of the check command, for a message.
std::string check_end(int status) {
  if (WIFEXITED(status)) return "status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "ended by " + ending_signals::name(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// The end of a run with -o whose output is all written, `status` being the run's: the new file
// completed, checked, compared with FILE and put in its place, unless the run failed, the check
// refused it, nothing would change, or it is a dry run.
template <NodeWriter Writer>
int replace_file(ReplacedFile& file, const Run<Writer>& run, const Command& command,
                 const ConfigTemplate& config, const Logger& log, int status) {
  if (status != 0) return file.abandon(log);
  if (!file.complete(log)) return 1;
  const int old = file.open_old();
  if (old < 0 && errno != ENOENT) {
    log.log(Logger::Level::warning,
            {"reading ", file.shown(), " to compare: ", std::strerror(errno)});
  }
  // The same bytes: nothing changes, and nothing that watches FILE need fire.
  if (old >= 0 && file.same_as(old)) {
    close(old);
    file.discard();
    if (command.dry_run) log.log(Logger::Level::note, {file.shown(), ": unchanged"});
    return 0;
  }
  if (command.check != nullptr) {
    const int checked = run_check(command.check, file.new_path());
    if (checked != 0) {
      if (old >= 0) close(old);
      if (checked < 0) {
        log.error({"running ", printable(command.check), ": ", std::strerror(errno)});
      } else {
        log.error({printable(command.check), " refused the new file (", check_end(checked), ")"});
      }
      return file.abandon(log);
    }
  }
  if (old >= 0) {
    ChangeReport report(run.keys(), run.names(), run.entry_names(), Writer::change_words);
    report.compare<typename Writer::OldReader>(
        old, ChangeReport::outside_of<typename Writer::OldReader>(std::string(config.before()) +
                                                                  std::string(config.after())));
    report.write(log, file.shown());
  } else if (old < 0 && command.dry_run) {
    const Decimal entries(run.keys().size());
    log.log(Logger::Level::note,
            {file.shown(), ": new, ", entries.text(),
             run.keys().size() == 1 ? Writer::change_words.one : Writer::change_words.many});
  }
  if (old >= 0) close(old);
  if (command.dry_run) {
    file.discard();
    return 0;
  }
  return file.replace(log);
}

// Reads the operands into the writer's output, and ends the run: the file of -o, or standard
// output.
template <NodeWriter Writer>
int write_all_nodes(Writer& writer, std::optional<ReplacedFile>& file, const Command& command,
                    const ConfigTemplate& config, const Closed& closed, std::string_view none,
                    const Logger& log) {
  Output standard_output(closed.output ? -1 : STDOUT_FILENO, "standard output");
  Run run(writer, file ? file->output() : standard_output, log);
  if (!none.empty()) run.when_none_written(none);
  if (file) run.keep_entry_names();
  if (run.write_text(config.before())) {
    read_operands(run, command.operands, closed.input ? -1 : STDIN_FILENO);
  }
  const int status = run.finish(config.after());
  return file ? replace_file(*file, run, command, config, log, status) : status;
}

// The CPUs this process may run on: on Linux its affinity, elsewhere those online.
unsigned cpus_to_use() {
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
  }
#endif
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(std::min(online, 1024L)) : 1;
}

// The time of issue of the JWTs: SOURCE_DATE_EPOCH where it is set, as builds that must give
// the same bytes twice set it, or now; -1 if it is set to anything but seconds.
std::int64_t issue_time() {
  const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
  if (epoch == nullptr) return static_cast<std::int64_t>(std::time(nullptr));
  const std::string_view text = epoch;
  std::int64_t seconds = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  return error == std::errc() && end == text.data() + text.size() && !text.empty() && seconds >= 0
             ? seconds
             : -1;
}

int run_command(const Command& command, const Closed& closed, const Logger& log) {
  if (command.seed != nullptr) {
    // The signing key must reach no core file: SIGQUIT and SIGXCPU would write one.
    const rlimit no_core{.rlim_cur = 0, .rlim_max = 0};
    setrlimit(RLIMIT_CORE, &no_core);
#ifdef __linux__
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
  }
  // The new file is made before anything is read, so that a wrong place for it costs no work.
  std::optional<ReplacedFile> file;
  if (command.output != nullptr && !file.emplace(command.output).open(log)) return 1;
  auto fail = [&file, &log] { return file ? file->abandon(log) : 1; };
  ConfigTemplate config;
  if (command.config != nullptr && !config.load(command.config, log)) return fail();
  if (command.seed == nullptr) {
    UserEntries entries;
    const std::string_view among_text =
        file || command.config != nullptr ? "no node line got an entry" : "";
    return write_all_nodes(entries, file, command, config, closed, among_text, log);
  }
  const std::int64_t issued = issue_time();
  if (issued < 0) {
    log.error({"SOURCE_DATE_EPOCH is not a number of seconds since 1970"});
    return fail();
  }
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  if (command.expires != 0 && issued + command.expires <= now) {
    log.error(
        {"the JWTs would have expired when issued: SOURCE_DATE_EPOCH lies more than "
         "--expires ago"});
    return fail();
  }
  SigningKey key;
  if (!key.load(command.seed, command.account, now, log)) return fail();
  // The lines of FILE that are still good stay as they are.
  OldJwts old;
  UserJwts jwts(key, issued, command.expires, command.jobs != 0 ? command.jobs : cpus_to_use());
  if (file) {
    const int fd = file->open_old();
    if (fd >= 0 && old.read(fd)) {
      jwts.keep_from(old, now);
    } else if (fd >= 0 || errno != ENOENT) {
      log.log(Logger::Level::warning, {"reading ", file->shown(), " for the JWTs it holds: ",
                                       std::strerror(errno), ": every node gets a new one"});
    }
  }
  return write_all_nodes(jwts, file, command, config, closed, "no node line got a JWT", log);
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
  }
  return 1;
}
