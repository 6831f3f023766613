// Fuzzes node-users from input bytes to entries and messages. Each input runs through the
// program's own loop, reading and writing real files; the outcome is checked against a plain
// model of the rules: which lines are node lines, which are rejected, where the input stops.

#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "write_all.h"

int node_users(int input, int output, int errors);

namespace {

void check(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

std::string contents(int fd) {
  std::string bytes;
  char block[65536];
  ssize_t got;
  lseek(fd, 0, SEEK_SET);
  while ((got = read(fd, block, sizeof block)) > 0) bytes.append(block, static_cast<size_t>(got));
  return bytes;
}

struct Node {
  std::string name, key;
};

struct Expected {
  std::vector<Node> entries;
  std::vector<std::uint64_t> rejected_lines;
  std::uint64_t too_long_line = 0;  // 0 if no line is too long
};

// The rules, written out plainly: lines, fields, the key marker, the bytes a name or key may hold.
Expected model(std::string_view input) {
  const std::string marker = "nkey-user=";
  Expected expected;
  std::uint64_t number = 0;
  while (!input.empty()) {
    ++number;
    std::size_t lf = input.find('\n');
    const bool has_lf = lf != std::string_view::npos;
    std::string line(input.substr(0, has_lf ? lf : input.size()));
    if (line.size() > 65535) {
      expected.too_long_line = number;
      break;
    }
    input.remove_prefix(has_lf ? lf + 1 : input.size());
    if (!line.empty() && line.back() == '\r') line.pop_back();

    std::vector<std::string> fields{""};
    for (char c : line) {
      if (c == ',') {
        fields.emplace_back();
      } else {
        fields.back() += c;
      }
    }
    if (fields.size() < 3) continue;
    const std::size_t at = fields[2].find(marker);
    if (at == std::string::npos) {
      expected.rejected_lines.push_back(number);
      continue;
    }
    std::string key = fields[2].substr(at + marker.size());
    key = key.substr(0, key.find(marker));
    bool safe = true;
    for (unsigned char c : fields[1]) {
      if (c < 32 || c == 127 || c == '"' || c == '\\' || c == '*' || c == '>') safe = false;
    }
    for (unsigned char c : key) {
      if (!std::isalnum(c) || c > 127) safe = false;
    }
    if (safe) {
      expected.entries.push_back({fields[1], key});
    } else {
      expected.rejected_lines.push_back(number);
    }
  }
  return expected;
}

// Takes the next entry from `out`, checking its 13-line layout; returns its name and key.
Node take_entry(std::string_view& out) {
  auto take = [&out](std::string_view text) {
    check(out.starts_with(text), "entry layout");
    out.remove_prefix(text.size());
  };
  auto take_value = [&out]() {
    const std::size_t lf = out.find('\n');
    check(lf != std::string_view::npos, "entry line ends");
    std::string value(out.substr(0, lf));
    out.remove_prefix(lf + 1);
    return value;
  };
  const std::size_t size_before = out.size();
  take("\n{\n\t# ");
  Node node;
  node.name = take_value();
  take("\tnkey: ");
  node.key = take_value();
  const std::string allow =
      "\t\t\t\tallow: [\"central.>\",\"errorCentral.>\",\"" + node.name + ".>\"]\n";
  take("\tpermissions: {\n\t\tpublish: {\n");
  take(allow);
  take("\t\t}\n\t\tsubscribe: {\n");
  take(allow);
  take("\t\t}\n\t}\n}\n");
  check(size_before - out.size() == 166 + 3 * node.name.size() + node.key.size(), "entry size");
  return node;
}

// The line numbers of the "line N:" messages, each line checked for its stamp and ending.
std::vector<std::uint64_t> message_lines(std::string_view err, bool& other_message) {
  std::vector<std::uint64_t> lines;
  other_message = false;
  while (!err.empty()) {
    const std::size_t lf = err.find('\n');
    check(lf != std::string_view::npos, "message ends in LF");
    std::string_view message = err.substr(0, lf);
    err.remove_prefix(lf + 1);
    check(message.size() > 20 && message[4] == '/' && message[7] == '/' && message[10] == ' ' &&
              message[13] == ':' && message[16] == ':' && message[19] == ' ',
          "message stamp");
    message.remove_prefix(20);
    check(message.starts_with("error: "), "message is an error");
    message.remove_prefix(7);
    if (message.starts_with("line ")) {
      lines.push_back(std::strtoull(std::string(message.substr(5)).c_str(), nullptr, 10));
    } else {
      other_message = true;
    }
  }
  return lines;
}

int memory_file(const char* name) {
  const int fd = memfd_create(name, MFD_CLOEXEC);
  check(fd >= 0, "memfd_create");
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const int in = memory_file("in"), out = memory_file("out"), err = memory_file("err");
  check(write_all(in, input), "input written");
  lseek(in, 0, SEEK_SET);
  const int status = node_users(in, out, err);
  const std::string written = contents(out), messages = contents(err);
  close(in);
  close(out);
  close(err);

  const Expected expected = model(input);
  std::string_view rest = written;
  std::size_t count = 0;
  while (!rest.empty()) {
    const Node node = take_entry(rest);
    check(count < expected.entries.size(), "no more entries than accepted node lines");
    check(node.name == expected.entries[count].name, "entries in input order: name");
    check(node.key == expected.entries[count].key, "entries in input order: key");
    for (unsigned char c : node.name) {
      check(c >= 32 && c != 127 && c != '"' && c != '\\' && c != '*' && c != '>', "safe name");
    }
    for (unsigned char c : node.key) check(c < 128 && std::isalnum(c), "safe key");
    ++count;
  }
  check(count == expected.entries.size(), "one entry per accepted node line");

  bool other_message = false;
  std::vector<std::uint64_t> lines = message_lines(messages, other_message);
  std::vector<std::uint64_t> expected_lines = expected.rejected_lines;
  if (expected.too_long_line != 0) expected_lines.push_back(expected.too_long_line);
  check(lines == expected_lines, "a message for each rejected line, in order");
  check(!other_message, "no read or write error on memory files");
  check(status == (expected_lines.empty() ? 0 : 1), "exit status");
  return 0;
}
