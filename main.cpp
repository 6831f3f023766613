// node-users: reads a node list, one node per line ("address,name,nkey-user=KEY"), and writes a
// NATS server user entry for each node, allowed to publish and subscribe on "central.>",
// "errorCentral.>" and the node's own "name.>".

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "key_set.h"
#include "line_reader.h"
#include "logger.h"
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

static_assert(LineReader::max_line == 65535, "the message below names the line limit");
constexpr std::string_view too_long_reason =
    "longer than 65535 bytes; the input after it is not read";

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

constexpr std::string_view given_before = "key already given on line ";
using GivenBeforeReason = std::array<char, given_before.size() + 20>;

// "key already given on line <earlier_line>", in `buffer`.
std::string_view given_before_reason(std::uint64_t earlier_line, GivenBeforeReason& buffer) {
  char* const digits = std::copy(given_before.begin(), given_before.end(), buffer.data());
  char* const end = std::to_chars(digits, buffer.data() + buffer.size(), earlier_line).ptr;
  return {buffer.data(), static_cast<std::size_t>(end - buffer.data())};
}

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
  auto reject = [&](std::string_view why) {
    log.line_error(line_number, why);
    rejected = true;
  };
  KeySet keys;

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
    if (const NameFault fault = name_fault(node.Name); fault != NameFault::none) {
      reject(reason(fault));
      continue;
    }
    PublicKey key;
    if (const NkeyForm form = read_user_nkey(node.Nkey, key); form != NkeyForm::user_key) {
      reject(reason(form));
      continue;
    }
    // One key makes one user: nats-server refuses a file that names a key twice.
    std::uint64_t earlier_line = 0;
    switch (keys.add(key, line_number, earlier_line)) {
      case KeySet::Added::added:
        break;
      case KeySet::Added::given_before: {
        GivenBeforeReason why;
        reject(given_before_reason(earlier_line, why));
        continue;
      }
      case KeySet::Added::out_of_memory:
        log.error("keeping the keys given", std::strerror(ENOMEM));
        return 1;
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
