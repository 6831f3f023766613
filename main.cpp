// node-users: reads a node list, one node per line ("address,name,nkey-user=KEY"), and writes a
// NATS server user entry for each node, allowed to publish and subscribe on "central.>",
// "errorCentral.>" and the node's own "name.>".

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "key_set.h"
#include "line_reader.h"
#include "logger.h"
#include "name_set.h"
#include "nkey.h"
#include "user_entry.h"
#include "write_all.h"

namespace {

// One node: views into the line it came from, valid for one pass of the loop.
struct data {
  std::string_view IP;
  std::string_view Name;
  std::string_view Nkey;
};

constexpr std::string_view key_marker = "nkey-user=";

constexpr std::string_view usage =
    "usage: node-users [-h | --help | --version] [--] [file ...]\n"
    "Writes a NATS server user entry for each node line \"address,name,nkey-user=KEY\"\n"
    "of the files, read in turn, or of standard input for \"-\" or no file. A line\n"
    "whose entry would not load, or would grant more than the node's own subjects,\n"
    "is reported and gets none.\n"
    "  -h, --help  show this summary\n"
    "  --version   show the version\n";

constexpr std::string_view version = "node-users " NODE_USERS_VERSION "\n";

static_assert(LineReader::max_line == 65535, "the message below names the line limit");
constexpr std::string_view too_long_reason =
    "longer than 65535 bytes; the input after it is not read";

static_assert(max_name_size == 255, "the message below names the longest name");
static_assert(max_name_size <= NameSet::max_name);

constexpr std::string_view reason(NameFault fault) {
  switch (fault) {
    case NameFault::unsafe_byte:
      return "name holds '\"', '\\', '*', '>' or a control byte";
    case NameFault::empty:
      return "name is empty";
    case NameFault::white_space:
      return "name holds white space";
    case NameFault::empty_token:
      return "name starts or ends with '.' or holds '..'";
    case NameFault::reserved:
      return "name starts with '$' or '_', which begin NATS's own subjects";
    case NameFault::too_long:
      return "name is longer than 255 bytes";
    case NameFault::none:
      break;
  }
  return {};
}

constexpr std::string_view reason(NkeyForm form) {
  switch (form) {
    case NkeyForm::unsafe_bytes:
      return "key holds a byte other than an ASCII letter or digit";
    case NkeyForm::seed:
      return "key is a private seed: put the seed's public key there, and keep the seed secret";
    case NkeyForm::not_user_key:
      return "key is not a user's public NKey";
    case NkeyForm::user_key:
      break;
  }
  return {};
}

// Big enough for the entry of the longest line.
std::array<char, max_user_entry_size(LineReader::max_line)> entry;

// Writes the entry for `node` with one write(2); false, with errno set, if that fails.
bool write_user_entry(data node, int fd) {
  const std::size_t size = render_user_entry(node.Name, node.Nkey, entry.data());
  return write_all(fd, {entry.data(), size});
}

// Reads a line as a node line: sets `node` to its address, name and the text after the first
// key marker in field 3, up to a second one; false if the line has fewer than three fields, and
// true with `marker` false if field 3 holds no marker.
bool read_node_line(std::string_view line, data& node, bool& marker) {
  constexpr std::size_t none = std::string_view::npos;
  const std::size_t name_at = line.find(',') + 1;  // 0 if there is no comma
  const std::size_t name_end = name_at == 0 ? none : line.find(',', name_at);
  if (name_end == none) return false;
  node.IP = line.substr(0, name_at - 1);
  node.Name = line.substr(name_at, name_end - name_at);
  std::string_view key_field = line.substr(name_end + 1);
  key_field = key_field.substr(0, key_field.find(','));
  const std::size_t marker_at = key_field.find(key_marker);
  marker = marker_at != none;
  if (marker) {
    node.Nkey = key_field.substr(marker_at + key_marker.size());
    node.Nkey = node.Nkey.substr(0, node.Nkey.find(key_marker));
  }
  return true;
}

// One run over the inputs: what it has written, and what it keeps from line to line to tell
// repeated keys and overlapping names.
class Run {
 public:
  Run(int output, int errors) : output_(output), log_(errors) {}

  // Reads the input `fd`, named `name` in messages (empty for standard input), to its end;
  // false if the run must stop there.
  bool read(int fd, std::string_view name);
  // Says that the input named `name` could not be opened, for `error`.
  void cannot_open(std::string_view name, int error);
  // The exit status, once the inputs are read or the run has stopped: 0 only if every node line
  // got its entry, and there was at least one.
  int finish() const;

 private:
  enum class Outcome { next, stop };

  // An input that was read: its name in messages, and the run's count of lines before it.
  struct Input {
    std::string label;  // empty for standard input, whose lines' messages name no input
    std::uint64_t lines_before;

    // Its name where a message must name it.
    std::string_view shown() const {
      return label.empty() ? std::string_view("standard input") : std::string_view(label);
    }
  };

  // A line taken apart, and if it is a node line, its name's and key's places in the sets on
  // their way to the processor's cache.
  struct Parsed {
    enum class Kind { other, no_marker, node_line } kind = Kind::other;
    data node;
    NameSet::Prepared name;
    KeySet::Prepared key;
  };

  void parse(std::string_view line, Parsed& parsed) const;
  Outcome take(const Parsed& line);
  // Ends the run at once, for a failure that leaves it no way on.
  Outcome stop(std::string_view what, int error);
  void reject(std::string_view reason, std::uint64_t earlier_line = 0);
  void about_line(Logger::Level level, std::string_view reason, std::uint64_t earlier_line) const;
  const Input& input_of(std::uint64_t line) const;

  int output_;
  Logger log_;
  KeySet keys_;
  NameSet names_;
  std::vector<Input> inputs_;
  std::uint64_t lines_ = 0;  // lines read from all inputs: a line's number in the run
  bool failed_ = false;
  bool stopped_ = false;  // by a failure that ends the run at once
};

bool Run::read(int fd, std::string_view name) {
  inputs_.push_back({.label = printable(name), .lines_before = lines_});
  LineReader reader(fd);
  // Each line is taken apart ahead of its turn, when the line before it comes, if the reader
  // holds it whole by then: the waits for the sets' memory then overlap the work on the line
  // before, its write to the output among it. Nothing is read ahead for it.
  std::array<Parsed, 2> parsed;    // this line's, and the next line's if it came ahead
  std::size_t now = 0;             // which is this line's
  const char* ahead_at = nullptr;  // where the line taken apart ahead lies
  std::string_view line;
  LineReader::Result result;
  while ((result = reader.next(line)) == LineReader::Result::line) {
    if (line.data() == ahead_at) {
      now = 1 - now;
    } else {
      parse(line, parsed[now]);
    }
    std::string_view next;
    ahead_at = reader.peek(next) ? next.data() : nullptr;
    if (ahead_at != nullptr) parse(next, parsed[1 - now]);
    if (take(parsed[now]) == Outcome::stop) return false;
  }
  switch (result) {
    case LineReader::Result::too_long:
      ++lines_;
      reject(too_long_reason);
      return false;
    case LineReader::Result::read_error:
      log_.error({"reading ", inputs_.back().shown(), ": ", std::strerror(reader.read_errno())});
      failed_ = true;
      break;
    case LineReader::Result::end:
    case LineReader::Result::line:
      break;
  }
  return true;
}

void Run::cannot_open(std::string_view name, int error) {
  log_.error({"opening ", printable(name), ": ", std::strerror(error)});
  failed_ = true;
}

int Run::finish() const {
  if (stopped_) return 1;
  if (keys_.size() == 0) {
    log_.error({"no node got an entry, and an empty users list lets every client in"});
    return 1;
  }
  return failed_ ? 1 : 0;
}

void Run::parse(std::string_view line, Parsed& parsed) const {
  bool marker = false;
  if (line.starts_with('#') || !read_node_line(line, parsed.node, marker)) {
    parsed.kind = Parsed::Kind::other;  // a comment, or fewer than three fields
  } else if (!marker) {
    parsed.kind = Parsed::Kind::no_marker;
  } else {
    parsed.kind = Parsed::Kind::node_line;
    parsed.name = names_.prepare(parsed.node.Name);
    parsed.key = keys_.prepare(parsed.node.Nkey);
  }
}

Run::Outcome Run::take(const Parsed& line) {
  ++lines_;
  switch (line.kind) {
    case Parsed::Kind::other:
      return Outcome::next;
    case Parsed::Kind::no_marker:
      reject("no \"nkey-user=\" in field 3");
      return Outcome::next;
    case Parsed::Kind::node_line:
      break;
  }
  const data& node = line.node;
  if (const NameFault fault = name_fault(node.Name); fault != NameFault::none) {
    reject(reason(fault));
    return Outcome::next;
  }
  PublicKey key;
  if (const NkeyForm form = read_user_nkey(node.Nkey, key); form != NkeyForm::user_key) {
    reject(reason(form));
    return Outcome::next;
  }
  // One key makes one user: nats-server refuses a file that names a key twice.
  std::size_t earlier = 0;
  switch (keys_.add(line.key, key, lines_, earlier)) {
    case KeySet::Added::added:
      break;
    case KeySet::Added::given_before:
      reject("key already given on", keys_.line_of(earlier));
      return Outcome::next;
    case KeySet::Added::out_of_memory:
      return stop("keeping the keys given", ENOMEM);
  }
  std::size_t overlapped = NameSet::no_entry;
  if (names_.add(line.name, keys_.size() - 1, overlapped) == NameSet::Added::out_of_memory) {
    return stop("keeping the names given", ENOMEM);
  }
  if (!write_user_entry(node, output_)) return stop("writing standard output", errno);
  // Overlapping subjects can be meant (a gateway above its site's nodes, a key being replaced),
  // so they are told, not refused.
  if (overlapped != NameSet::no_entry) {
    about_line(Logger::Level::warning, "name's subjects overlap those of",
               keys_.line_of(overlapped));
  }
  return Outcome::next;
}

Run::Outcome Run::stop(std::string_view what, int error) {
  log_.error({what, ": ", std::strerror(error)});
  stopped_ = true;
  return Outcome::stop;
}

void Run::reject(std::string_view reason, std::uint64_t earlier_line) {
  about_line(Logger::Level::error, reason, earlier_line);
  failed_ = true;
}

// "[file: ]line N: <reason>", and " line M[ of <file>]" for an earlier line of the run, if any.
void Run::about_line(Logger::Level level, std::string_view reason,
                     std::uint64_t earlier_line) const {
  const Input& input = inputs_.back();
  const std::string_view file_colon = input.label.empty() ? "" : ": ";
  const Decimal line(lines_ - input.lines_before);
  if (earlier_line == 0) {
    log_.log(level, {input.label, file_colon, "line ", line.text(), ": ", reason});
    return;
  }
  const Input& earlier_input = input_of(earlier_line);
  const Decimal earlier(earlier_line - earlier_input.lines_before);
  // The earlier line's input, if it is not this one.
  const std::string_view other = &earlier_input != &input ? earlier_input.shown() : "";
  log_.log(level, {input.label, file_colon, "line ", line.text(), ": ", reason, " line ",
                   earlier.text(), other.empty() ? "" : " of ", other});
}

const Run::Input& Run::input_of(std::uint64_t line) const {
  // The last input that had read fewer lines before it than `line`.
  const auto after = std::upper_bound(
      inputs_.begin(), inputs_.end(), line - 1,
      [](std::uint64_t before, const Input& input) { return before < input.lines_before; });
  return *(after - 1);
}

int open_input(const char* path) {
  int fd;
  while ((fd = open(path, O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
  }
  return fd;
}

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

}  // namespace

// The run: each of `operands` read in turn, "-" being `standard_input`, or standard input alone
// when there are none; entries go to `output` and messages to `errors`. Returns the exit status.
// Apart from main, so that the fuzzer can run it on files of its own.
int node_users(std::span<const char* const> operands, int standard_input, int output, int errors) {
  Run run(output, errors);
  static constexpr std::array<const char* const, 1> standard_input_alone = {"-"};
  for (const char* operand :
       operands.empty() ? std::span<const char* const>(standard_input_alone) : operands) {
    if (std::string_view(operand) == "-") {
      if (!run.read(standard_input, {})) break;
      continue;
    }
    const int fd = open_input(operand);
    if (fd < 0) {
      run.cannot_open(operand, errno);
      continue;
    }
    const bool go_on = run.read(fd, operand);
    close(fd);
    if (!go_on) break;
  }
  return run.finish();
}

int main(int argc, char* argv[]) {
  const Command command = parse_command_line(argc, argv);
  switch (command.action) {
    case Command::Action::run:
      return node_users(command.operands, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
    case Command::Action::help:
    case Command::Action::version:
      if (!write_all(STDOUT_FILENO, command.action == Command::Action::help ? usage : version)) {
        Logger(STDERR_FILENO).error({"writing standard output: ", std::strerror(errno)});
        return 1;
      }
      return 0;
    case Command::Action::bad_option:
      Logger(STDERR_FILENO).error({"unknown option ", printable(command.bad_option)});
      write_all(STDERR_FILENO, usage);
      return 2;
  }
  return 2;
}
