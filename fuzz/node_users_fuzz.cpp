// Fuzzes node-users from input bytes to entries and messages. Each input runs through the
// program's own run, reading and writing real files; the outcome is checked against a plain
// model of the rules: which lines are node lines, which are rejected or warned of, where the
// input stops. An input that holds the separator below is cut there into several inputs: the
// first is read as standard input, the others as files named as on the command line.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "entries/config_template.h"
#include "entries/user_entry.h"
#include "lines/line_loop.h"
#include "lines/output.h"
#include "support/expected.h"
#include "system/io.h"
#include "system/logger.h"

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

struct Modelled {
  std::vector<Node> entries;
  std::vector<std::string> messages;  // each "error: ..." or "warning: ..."
  bool failed = false;                // the exit status is 1
};

const std::string_view separator = "\n--next input--\n";
constexpr std::size_t most_inputs = 3;

bool unsafe_name_byte(unsigned char c) {
  return c < 32 || c == 127 || c == '"' || c == '\\' || c == '*' || c == '>';
}

std::string name_reason(const std::string& name) {
  for (unsigned char c : name) {
    if (!unsafe_name_byte(c)) continue;
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      return expected::quoted_name;
    }
    return expected::unsafe_name;
  }
  if (name.empty()) return expected::empty_name;
  bool space = name.find(' ') != std::string::npos;
  for (const std::string& s : expected::unicode_spaces) {
    space = space || name.find(s) != std::string::npos;
  }
  if (space) return expected::white_space;
  if (name.front() == '.' || name.back() == '.' || name.find("..") != std::string::npos) {
    return expected::empty_token;
  }
  if (name.front() == '$' || name.front() == '_') {
    return expected::reserved_name;
  }
  if (name.size() > 255) return expected::long_name;
  return "";
}

// Whether two names' subjects overlap: the same name, or one a dotted prefix of the other.
bool overlap(const std::string& a, const std::string& b) {
  const std::string& shorter = a.size() < b.size() ? a : b;
  const std::string& longer = a.size() < b.size() ? b : a;
  return longer == shorter || longer.starts_with(shorter + ".");
}

enum class KeyIs { user_key, not_user_key, bad_checksum };

// What `key` is, decoded bit by bit: a user's public NKey, or one but for its checksum, or
// neither.
KeyIs read_key(const std::string& key) {
  if (key.size() != 56) return KeyIs::not_user_key;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::vector<int> bits;
  for (char c : key) {
    const std::size_t value = alphabet.find(c);
    if (value == std::string::npos) return KeyIs::not_user_key;
    for (int bit = 4; bit >= 0; --bit) bits.push_back((value >> bit) & 1);
  }
  std::vector<unsigned> bytes(35, 0);
  for (std::size_t i = 0; i < bits.size(); ++i) bytes[i / 8] = bytes[i / 8] << 1 | bits[i];
  if (bytes[0] != (20 << 3)) return KeyIs::not_user_key;
  unsigned crc = 0;
  for (std::size_t i = 0; i < 33; ++i) {
    crc ^= bytes[i] << 8;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) & 0xffff : (crc << 1) & 0xffff;
  }
  return crc == (bytes[33] | bytes[34] << 8) ? KeyIs::user_key : KeyIs::bad_checksum;
}

bool is_user_key(const std::string& key) { return read_key(key) == KeyIs::user_key; }

// The first format character (Unicode's category Cf) in `name`, read as UTF-8 strictly, as
// "XXXX"; empty if there is none.
std::string invisible_in(const std::string& name) {
  for (std::size_t at = 0; at < name.size();) {
    const auto byte = [&name](std::size_t i) { return static_cast<unsigned char>(name[i]); };
    const unsigned lead = byte(at);
    const std::size_t size = lead < 0x80                    ? 1
                             : lead >= 0xc2 && lead <= 0xdf ? 2
                             : lead >= 0xe0 && lead <= 0xef ? 3
                             : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                            : 0;
    std::uint32_t point = size == 1   ? lead
                          : size == 2 ? lead & 0x1f
                          : size == 3 ? lead & 0x0f
                                      : lead & 0x07;
    bool good = size > 1 && at + size <= name.size();
    for (std::size_t i = 1; good && i < size; ++i) {
      good = (byte(at + i) & 0xc0) == 0x80;
      point = point << 6 | (byte(at + i) & 0x3f);
    }
    const std::uint32_t least = size == 2 ? 0x80 : size == 3 ? 0x800 : 0x10000;
    good = good && point >= least && point <= 0x10ffff && !(point >= 0xd800 && point <= 0xdfff);
    if (good) {
      for (const auto& [first, last] : expected::format_characters) {
        if (point >= first && point <= last) {
          char hex[16];
          std::snprintf(hex, sizeof hex, "%04X", point);
          return hex;
        }
      }
    }
    at += good ? size : 1;
  }
  return "";
}

std::string key_reason(const std::string& key) {
  bool lower = false;
  for (unsigned char c : key) {
    if (c > 127 || !std::isalnum(c)) return expected::unsafe_key;
    lower = lower || std::islower(c);
  }
  if (!key.empty() && key[0] == 'S') return expected::seed_key;
  if (key.empty()) return expected::empty_key;
  if (key.size() != 56) return expected::key_length(key.size());
  if (lower) return expected::lower_case_key;
  switch (read_key(key)) {
    case KeyIs::user_key:
      return "";
    case KeyIs::bad_checksum:
      return expected::bad_checksum;
    case KeyIs::not_user_key:
      break;
  }
  return expected::not_user_key;
}

// Where a line stands: its input (0 is standard input) and its number there.
struct Place {
  std::size_t input;
  std::uint64_t line;
};

// The rules, written out plainly, over inputs read in turn, named `names` in messages: a byte
// order mark at the start, lines, comments, fields, the key marker, what a name and a key must
// be, one entry per key, warnings for repeated and overlapping names, and no success without an
// entry.
Modelled model(const std::vector<std::string_view>& inputs, const std::vector<std::string>& names) {
  const std::string marker = "nkey-user=";
  Modelled modelled;
  std::map<std::string, Place> given;                  // key: where it got its entry
  std::vector<std::pair<std::string, Place>> entered;  // name: where it got its entry
  Place here{0, 0};
  auto about = [&](const std::string& level, const std::string& reason, const Place* earlier,
                   const std::string& after = "") {
    std::string message = level + ": ";
    if (here.input != 0) message += names[here.input] + ": ";
    message += "line " + std::to_string(here.line) + ": " + reason;
    if (earlier != nullptr) {
      message += " line " + std::to_string(earlier->line);
      if (earlier->input != here.input) {
        message += " of " + (earlier->input == 0 ? "standard input" : names[earlier->input]);
      }
      message += after;
    }
    modelled.messages.push_back(message);
  };
  bool failed = false;
  auto reject = [&](const std::string& reason, const Place* earlier = nullptr) {
    about("error", reason, earlier);
    failed = true;
  };
  bool stopped = false;
  for (here.input = 0; here.input < inputs.size() && !stopped; ++here.input) {
    std::string_view input = inputs[here.input];
    if (input.starts_with("\xef\xbb\xbf")) input.remove_prefix(3);
    for (here.line = 1; !input.empty(); ++here.line) {
      std::size_t lf = input.find('\n');
      const bool has_lf = lf != std::string_view::npos;
      std::string line(input.substr(0, has_lf ? lf : input.size()));
      if (line.size() > 65535) {
        reject(expected::too_long);
        stopped = true;
        break;
      }
      input.remove_prefix(has_lf ? lf + 1 : input.size());
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with('#')) continue;

      std::vector<std::string> fields{""};
      for (char c : line) {
        if (c == ',') {
          fields.emplace_back();
        } else {
          fields.back() += c;
        }
      }
      if (fields.size() < 3) {
        if (line.find(marker) != std::string::npos) {
          reject(expected::marker_in_short_line);
        }
        continue;
      }
      const std::size_t at = fields[2].find(marker);
      if (at == std::string::npos) {
        const bool header = here.line == 1 && line.find(marker) == std::string::npos;
        reject(header ? expected::header_row : expected::no_marker);
        continue;
      }
      std::string key = fields[2].substr(at + marker.size());
      key = key.substr(0, key.find(marker));
      std::string reason = name_reason(fields[1]);
      if (reason.empty()) reason = key_reason(key);
      if (!reason.empty()) {
        reject(reason);
        continue;
      }
      if (given.contains(key)) {
        reject(expected::given_before, &given[key]);
        continue;
      }
      given[key] = here;
      modelled.entries.push_back({fields[1], key});
      if (const std::string hidden = invisible_in(fields[1]); !hidden.empty()) {
        about("warning", expected::invisible(hidden), nullptr);
      }
      const auto same = std::find_if(entered.begin(), entered.end(), [&](const auto& earlier) {
        return earlier.first == fields[1];
      });
      const auto overlapping =
          std::find_if(entered.begin(), entered.end(),
                       [&](const auto& earlier) { return overlap(earlier.first, fields[1]); });
      if (same != entered.end()) {
        about("warning", expected::same_name, &same->second, expected::same_name_after);
      } else if (overlapping != entered.end()) {
        about("warning", expected::overlap, &overlapping->second);
      }
      entered.emplace_back(fields[1], here);
    }
  }
  if (modelled.entries.empty()) {
    modelled.messages.push_back(expected::no_entry);
  }
  modelled.failed = failed || modelled.entries.empty();
  return modelled;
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
  const std::string_view whole = out;
  take("\n{\n\t# ");
  Node node;
  node.name = take_value();
  take("\tnkey: ");
  node.key = take_value();
  // The name and the key read, the rest of the entry must be as documented.
  const std::string entry = expected::entry(node.name, node.key);
  check(whole.starts_with(entry), "entry layout");
  out = whole.substr(entry.size());
  check(size_before - out.size() == 166 + 3 * node.name.size() + node.key.size(), "entry size");
  return node;
}

// The messages, each line checked for its stamp and ending and stripped of the stamp.
std::vector<std::string> messages_in(std::string_view err) {
  std::vector<std::string> messages;
  while (!err.empty()) {
    const std::size_t lf = err.find('\n');
    check(lf != std::string_view::npos, "message ends in LF");
    std::string_view message = err.substr(0, lf);
    err.remove_prefix(lf + 1);
    check(message.size() > 20 && message[4] == '/' && message[7] == '/' && message[10] == ' ' &&
              message[13] == ':' && message[16] == ':' && message[19] == ' ',
          "message stamp");
    message.remove_prefix(20);
    messages.emplace_back(message);
  }
  return messages;
}

// The nodes that the reader of an old output finds in `text`, each checked to stand there as
// an entry is documented to, byte for byte; what lies outside them and the entries, in turn,
// must give back the text, each line ended by an LF.
std::vector<Node> read_back(std::string_view text) {
  std::vector<Node> found;
  UserEntries::OldReader reader;
  std::string again;
  // As -o reads an old output: an entry whole where nothing is held and it can, else a line.
  for (std::size_t begin = 0; begin < text.size();) {
    data node;
    if (const std::size_t size = reader.whole_entry(text.substr(begin), node); size != 0) {
      const std::string entry = expected::entry(std::string(node.Name), std::string(node.Nkey));
      check(text.substr(begin, size) == entry, "an entry taken whole stands as written");
      found.push_back({std::string(node.Name), std::string(node.Nkey)});
      again += entry;
      begin += size;
      continue;
    }
    const std::size_t lf = text.find('\n', begin);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    const std::string_view line = text.substr(begin, end - begin);
    const OldLine kind = reader.kind_of(line, node);
    again += reader.given_up();
    if (kind == OldLine::outside) again += std::string(line) + "\n";
    if (kind == OldLine::entry) {
      const std::string entry = expected::entry(std::string(node.Name), std::string(node.Nkey));
      check(lf != std::string_view::npos && end + 1 >= entry.size() &&
                text.substr(end + 1 - entry.size(), entry.size()) == entry,
            "an entry read back stands as written");
      found.push_back({std::string(node.Name), std::string(node.Nkey)});
      again += entry;
    }
    begin = end + 1;
  }
  again += reader.held();
  check(again == std::string(text) + (text.empty() || text.ends_with('\n') ? "" : "\n"),
        "what is read back, in and outside the entries, is the text");
  return found;
}

// The template's marker line, found in any text, against a plain model: the lines that read
// "# node-users entries" but for blanks and tabs at either end and a final CR.
void check_marker_search(std::string_view bytes) {
  std::string text(bytes);
  if (text.starts_with("\xef\xbb\xbf")) text.erase(0, 3);
  std::vector<std::size_t> marker_lines, begins, ends;
  std::uint64_t number = 1;
  for (std::size_t begin = 0; begin < text.size(); ++number) {
    const std::size_t lf = text.find('\n', begin);
    std::string line = text.substr(begin, lf == std::string::npos ? std::string::npos : lf - begin);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t first = line.find_first_not_of(" \t");
    const std::size_t last = line.find_last_not_of(" \t");
    if (first != std::string::npos &&
        line.substr(first, last + 1 - first) == "# node-users entries") {
      marker_lines.push_back(number);
      begins.push_back(begin);
      ends.push_back(lf == std::string::npos ? text.size() : lf + 1);
    }
    begin = lf == std::string::npos ? text.size() : lf + 1;
  }
  ConfigTemplate config;
  const ConfigTemplate::Found found = config.use(std::string(bytes));
  if (marker_lines.size() == 1) {
    check(found == ConfigTemplate::Found::one, "the one marker line found");
    check(config.before() == std::string_view(text).substr(0, begins[0]), "the text before it");
    check(config.after() == std::string_view(text).substr(ends[0]), "the text after it");
  } else if (marker_lines.empty()) {
    check(found == ConfigTemplate::Found::none, "no marker line");
  } else {
    check(found == ConfigTemplate::Found::two && config.first_marker_line() == marker_lines[0] &&
              config.second_marker_line() == marker_lines[1],
          "two marker lines, the first two told");
  }
}

int memory_file(const char* name) {
  const int fd = memfd_create(name, MFD_CLOEXEC);
  check(fd >= 0, "memfd_create");
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> inputs;
  while (inputs.size() + 1 < most_inputs && bytes.find(separator) != std::string_view::npos) {
    inputs.push_back(bytes.substr(0, bytes.find(separator)));
    bytes.remove_prefix(inputs.back().size() + separator.size());
  }
  inputs.push_back(bytes);

  std::vector<int> fds;
  std::vector<std::string> names{""};  // standard input has none
  for (const std::string_view input : inputs) {
    fds.push_back(memory_file("in"));
    check(write_all(fds.back(), input), "input written");
    lseek(fds.back(), 0, SEEK_SET);
    if (fds.size() > 1) names.push_back("in" + std::to_string(fds.size() - 1) + ".csv");
  }
  const int out = memory_file("out"), err = memory_file("err");
  int status;
  {
    Output output(out, "standard output");
    const Logger log(err);
    UserEntries entries;
    LineLoop run(entries, output, log);
    for (std::size_t i = 0; i < fds.size() && run.read(fds[i], names[i]); ++i) {
    }
    status = run.finish();
  }
  const std::string written = contents(out), messages = contents(err);
  for (const int fd : fds) close(fd);
  close(out);
  close(err);

  const Modelled modelled = model(inputs, names);
  std::string_view rest = written;
  std::size_t count = 0;
  std::set<std::string> keys;
  while (!rest.empty()) {
    const Node node = take_entry(rest);
    check(count < modelled.entries.size(), "no more entries than accepted node lines");
    check(node.name == modelled.entries[count].name, "entries in input order: name");
    check(node.key == modelled.entries[count].key, "entries in input order: key");
    check(name_reason(node.name).empty(), "the name heads a subject");
    check(is_user_key(node.key), "the key is a user's public key");
    check(keys.insert(node.key).second, "no key twice");
    ++count;
  }
  check(count == modelled.entries.size(), "one entry per accepted node line");

  // Files in memory neither fail to read nor to write, so every message is about a line, or
  // says that no entry was written.
  check(messages_in(messages) == modelled.messages, "each message, word for word, in order");
  check(status == (modelled.failed ? 1 : 0), "exit status");

  check(read_back(written).size() == modelled.entries.size(), "what -o reads back: every entry");
  std::size_t at = 0;
  for (const Node& node : read_back(written)) {
    check(node.name == modelled.entries[at].name && node.key == modelled.entries[at].key,
          "what -o reads back: the same nodes");
    ++at;
  }
  read_back(bytes);  // any bytes as an old file: what it takes must be entries as written
  check_marker_search(bytes);
  return 0;
}
