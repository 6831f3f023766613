// Fuzzes node-users from input bytes to entries and messages. Each input runs through the
// program's own loop, reading and writing real files; the outcome is checked against a plain
// model of the rules: which lines are node lines, which are rejected, where the input stops.

#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "write_all.h"

// Runs the program's loop inside this process on three descriptors; its result is checked as an
// exit status.
int node_users(int input, int output, int errors);

namespace {

// Aborts instead of returning, so the fuzzer sees a crash and keeps the input that caused it.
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
  // Writing left the shared offset at the end; without the rewind, read would return 0 at once.
  lseek(fd, 0, SEEK_SET);
  while ((got = read(fd, block, sizeof block)) > 0) bytes.append(block, static_cast<size_t>(got));
  return bytes;
}

struct Node {
  std::string name, key;
};

struct Expected {
  std::vector<Node> entries;
  std::vector<std::string> messages;  // each "line N: reason"
};

// White space outside ASCII, as UTF-8 byte sequences, so a name need not be valid UTF-8 to be
// searched. Tab, LF and the like are already caught as control bytes.
const std::vector<std::string> unicode_spaces = {
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
    "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
    "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
    "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};

// A quote or backslash would disturb the quoted subject, and '*' and '>' are NATS wildcards. The
// parameter is unsigned so that bytes from 128 up do not turn negative and pass for control bytes.
bool unsafe_name_byte(unsigned char c) {
  return c < 32 || c == 127 || c == '"' || c == '\\' || c == '*' || c == '>';
}

// Returns the first reason that applies, or "" for a good name. The order matters because messages
// are compared exactly: "a *" is reported for its star, not its blank.
std::string name_reason(const std::string& name) {
  for (unsigned char c : name) {
    if (unsafe_name_byte(c)) return "name holds '\"', '\\', '*', '>' or a control byte";
  }
  if (name.empty()) return "name is empty";
  bool space = name.find(' ') != std::string::npos;
  for (const std::string& s : unicode_spaces) space = space || name.find(s) != std::string::npos;
  if (space) return "name holds white space";
  // A dot in these places leaves an empty token in the subject: "a..b" splits into "a", "" and
  // "b".
  if (name.front() == '.' || name.back() == '.' || name.find("..") != std::string::npos) {
    return "name starts or ends with '.' or holds '..'";
  }
  return "";
}

// Whether `key` is a user's public NKey, decoded bit by bit.
bool is_user_key(const std::string& key) {
  if (key.size() != 56) return false;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::vector<int> bits;
  for (char c : key) {
    const std::size_t value = alphabet.find(c);
    if (value == std::string::npos) return false;
    // Each character gives five bits, highest first, so 56 characters give 280 bits, which fill
    // the 35 bytes below exactly.
    for (int bit = 4; bit >= 0; --bit) bits.push_back((value >> bit) & 1);
  }
  std::vector<unsigned> bytes(35, 0);
  for (std::size_t i = 0; i < bits.size(); ++i) bytes[i / 8] = bytes[i / 8] << 1 | bits[i];
  // The first byte must be 160, binary 10100000. Its top five bits are 20, the letter 'U'; its low
  // three come from the second character, which must therefore be 'A' to 'D'.
  if (bytes[0] != (20 << 3)) return false;
  // CRC-16 with polynomial 0x1021, starting from 0, over the type byte and the 32 key bytes. The
  // last two bytes hold it low byte first: 0x1234 is stored as 0x34, 0x12.
  unsigned crc = 0;
  for (std::size_t i = 0; i < 33; ++i) {
    crc ^= bytes[i] << 8;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) & 0xffff : (crc << 1) & 0xffff;
  }
  return crc == (bytes[33] | bytes[34] << 8);
}

std::string key_reason(const std::string& key) {
  for (unsigned char c : key) {
    // The test for 127 comes first, so the answer for higher bytes does not depend on the locale.
    // Lower-case letters pass here and fail later as no user key.
    if (c > 127 || !std::isalnum(c)) return "key holds a byte other than an ASCII letter or digit";
  }
  // Must come before is_user_key, which would turn a seed down too, but with the general reason.
  if (!key.empty() && key[0] == 'S') {
    return "key is a private seed: put the seed's public key there, and keep the seed secret";
  }
  if (!is_user_key(key)) return "key is not a user's public NKey";
  return "";
}

// The rules, written out plainly: lines, fields, the key marker, what a name and a key must be,
// one entry per key.
Expected model(std::string_view input) {
  const std::string marker = "nkey-user=";
  Expected expected;
  // Filled only when a line is accepted, so a key on a rejected line stays free for a later one.
  std::map<std::string, std::uint64_t> given;  // key: the line it got its entry on
  std::uint64_t number = 0;
  // Captures number by reference, so a message names the line being handled at the time of the
  // call.
  auto reject = [&](const std::string& reason) {
    expected.messages.push_back("line " + std::to_string(number) + ": " + reason);
  };
  while (!input.empty()) {
    ++number;
    std::size_t lf = input.find('\n');
    const bool has_lf = lf != std::string_view::npos;
    std::string line(input.substr(0, has_lf ? lf : input.size()));
    // The length is taken before the CR is stripped, so a CR counts and the LF does not: 65535
    // bytes pass, 65536 end the input.
    if (line.size() > 65535) {
      reject("longer than 65535 bytes; the input after it is not read");
      break;
    }
    input.remove_prefix(has_lf ? lf + 1 : input.size());
    // Takes off one CR at most; a second one stays in the last field.
    if (!line.empty() && line.back() == '\r') line.pop_back();

    // Starts with one empty field, so "a,,b" gives three fields and an empty line gives one.
    std::vector<std::string> fields{""};
    for (char c : line) {
      if (c == ',') {
        fields.emplace_back();
      } else {
        fields.back() += c;
      }
    }
    // Too few fields means no node line: it is skipped without a message, though it was counted.
    if (fields.size() < 3) continue;
    const std::size_t at = fields[2].find(marker);
    if (at == std::string::npos) {
      reject("no \"nkey-user=\" in field 3");
      continue;
    }
    std::string key = fields[2].substr(at + marker.size());
    // A second marker ends the key: "nkey-user=Ankey-user=B" gives "A". Without one, find returns
    // npos and the whole rest is kept.
    key = key.substr(0, key.find(marker));
    // One reason per line: the name is judged first, then the key, then whether the key was given
    // before.
    std::string reason = name_reason(fields[1]);
    if (reason.empty()) reason = key_reason(key);
    if (reason.empty() && given.contains(key)) {
      reason = "key already given on line " + std::to_string(given[key]);
    }
    if (!reason.empty()) {
      reject(reason);
      continue;
    }
    given[key] = number;
    expected.entries.push_back({fields[1], key});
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
  // Built from the name in the comment line, so both allow lists must repeat that same name.
  const std::string allow =
      "\t\t\t\tallow: [\"central.>\",\"errorCentral.>\",\"" + node.name + ".>\"]\n";
  take("\tpermissions: {\n\t\tpublish: {\n");
  take(allow);
  take("\t\t}\n\t\tsubscribe: {\n");
  take(allow);
  take("\t\t}\n\t}\n}\n");
  // The name stands in an entry three times and the key once: a 5-byte name and a 56-byte key make
  // 166 + 15 + 56 = 237 bytes.
  check(size_before - out.size() == 166 + 3 * node.name.size() + node.key.size(), "entry size");
  return node;
}

// The messages, each line checked for its stamp and ending and stripped of them and of "error: ".
std::vector<std::string> messages_in(std::string_view err) {
  std::vector<std::string> messages;
  while (!err.empty()) {
    const std::size_t lf = err.find('\n');
    check(lf != std::string_view::npos, "message ends in LF");
    std::string_view message = err.substr(0, lf);
    err.remove_prefix(lf + 1);
    // The size is tested first, so the indexes that follow are in range. They are the separators
    // of "YYYY/MM/DD HH:MM:SS ", which is 20 bytes long.
    check(message.size() > 20 && message[4] == '/' && message[7] == '/' && message[10] == ' ' &&
              message[13] == ':' && message[16] == ':' && message[19] == ' ',
          "message stamp");
    message.remove_prefix(20);
    check(message.starts_with("error: "), "message is an error");
    message.remove_prefix(7);
    messages.emplace_back(message);
  }
  return messages;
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
  // The input was written through this same descriptor, so it must be rewound or the program would
  // see an empty input.
  lseek(in, 0, SEEK_SET);
  const int status = node_users(in, out, err);
  const std::string written = contents(out), messages = contents(err);
  // The fuzzer calls this function many times in one process; descriptors left open would run out.
  close(in);
  close(out);
  close(err);

  const Expected expected = model(input);
  std::string_view rest = written;
  std::size_t count = 0;
  std::set<std::string> keys;
  while (!rest.empty()) {
    const Node node = take_entry(rest);
    // Guards the indexing below: an entry too many must stop here, not read past the vector.
    check(count < expected.entries.size(), "no more entries than accepted node lines");
    check(node.name == expected.entries[count].name, "entries in input order: name");
    check(node.key == expected.entries[count].key, "entries in input order: key");
    // These three checks look at the output itself and not at the model's list, so a slip shared
    // by program and model can still show.
    check(name_reason(node.name).empty(), "the name heads a subject");
    check(is_user_key(node.key), "the key is a user's public key");
    check(keys.insert(node.key).second, "no key twice");
    ++count;
  }
  // The loop catches surplus or wrong entries; this catches missing ones.
  check(count == expected.entries.size(), "one entry per accepted node line");

  // Files in memory neither fail to read nor to write, so every message is about a line.
  check(messages_in(messages) == expected.messages, "a message for each rejected line, in order");
  check(status == (expected.messages.empty() ? 0 : 1), "exit status");
  return 0;
}
