// node-users: reads a node list, one node per line ("address,name,nkey-user=KEY"), and writes a
// NATS server user entry for each node, allowed to publish and subscribe on "central.>",
// "errorCentral.>" and the node's own "name.>".

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "line_reader.h"
#include "logger.h"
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

static_assert(LineReader::max_line == 65535, "the message below names the line limit");
constexpr std::string_view too_long_reason =
    "longer than 65535 bytes; the input after it is not read";

// Big enough for the entry of the longest line.
std::array<char, max_user_entry_size(LineReader::max_line)> entry;

// Writes the entry for `node` with one write(2); false, with errno set, if that fails.
bool write_user_entry(data node, int fd) {
  const std::size_t size = render_user_entry(node.Name, node.Nkey, entry.data());
  return write_all(fd, {entry.data(), size});
}

// Splits `text` at its first `separator` into the bytes before it and those after it; false if
// `text` holds no separator.
bool split_at(std::string_view text, std::string_view separator, std::string_view& before,
              std::string_view& after) {
  const std::size_t at = text.find(separator);
  if (at == std::string_view::npos) return false;
  before = text.substr(0, at);
  after = text.substr(at + separator.size());
  return true;
}

}  // namespace

// The program, reading from `input` and writing entries to `output` and messages to `errors`;
// returns the exit status. Apart from main, so that the fuzzer can run it on files of its own.
int node_users(int input, int output, int errors) {
  const Logger log(errors);
  LineReader reader(input);
  std::uint64_t line_number = 0;
  bool rejected = false;
  auto reject = [&](std::string_view reason) {
    log.line_error(line_number, reason);
    rejected = true;
  };

  std::string_view line;
  LineReader::Result result;
  while ((result = reader.next(line)) == LineReader::Result::line) {
    ++line_number;
    data node;
    std::string_view rest;
    if (!split_at(line, ",", node.IP, rest) || !split_at(rest, ",", node.Name, rest)) {
      continue;  // fewer than three fields: not a node line
    }
    const std::string_view key_field = rest.substr(0, rest.find(','));
    std::string_view before_marker;
    std::string_view after_marker;
    if (!split_at(key_field, key_marker, before_marker, after_marker)) {
      reject("no \"nkey-user=\" in field 3");
      continue;
    }
    node.Nkey = after_marker.substr(0, after_marker.find(key_marker));
    if (!is_safe_name(node.Name)) {
      reject("name holds '\"', '\\', '*', '>' or a control byte");
      continue;
    }
    if (!is_safe_nkey(node.Nkey)) {
      reject("key holds a byte other than an ASCII letter or digit");
      continue;
    }
    if (!write_user_entry(node, output)) {
      log.error("writing standard output", std::strerror(errno));
      return 1;
    }
  }

  switch (result) {
    case LineReader::Result::too_long:
      log.line_error(line_number + 1, too_long_reason);
      return 1;
    case LineReader::Result::read_error:
      log.error("reading standard input", std::strerror(reader.read_errno()));
      return 1;
    case LineReader::Result::end:
    case LineReader::Result::line:
      break;
  }
  return rejected ? 1 : 0;
}

int main() { return node_users(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO); }
