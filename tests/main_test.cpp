// Runs the built node-users as a user would: bytes on standard input; bytes on standard output
// and standard error and an exit status out.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "expected.h"
#include "test_files.h"
#include "test_keys.h"
#include "test_process.h"

namespace {

using namespace std::chrono_literals;
using namespace expected;

const std::string program = NODE_USERS_PATH;

// The messages on standard error, each checked for its time stamp and stripped of it.
std::vector<std::string> messages(const std::string& err) {
  // Group 1 begins after the stamp, so callers compare text that does not change with the time of
  // the run.
  static const std::regex stamped(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ((?:error|warning): .*)$)");
  std::vector<std::string> found;
  std::size_t begin = 0;
  while (begin < err.size()) {
    std::size_t end = err.find('\n', begin);
    EXPECT_NE(end, std::string::npos) << "unterminated message: " << err.substr(begin);
    // Without this, end + 1 would wrap round to 0 and the loop would start over for ever. The
    // unterminated rest is taken as a message instead.
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(begin, end - begin);
    std::smatch match;
    EXPECT_TRUE(std::regex_match(line, match, stamped)) << "not a stamped message: " << line;
    // After a failed match there are no groups, and the line is kept as it stands, so that the
    // caller's comparison shows it too.
    found.push_back(match.size() > 1 ? match[1].str() : line);
    begin = end + 1;
  }
  return found;
}

// One run on standard input and all that it should give. The status is 1 once a line is rejected
// or if no entry is written; warnings alone leave it at 0. Several tests below declare a Case of
// their own, which hides this one inside them.
struct Case {
  const char* what;
  std::string input;
  std::string out;
  std::vector<std::string> errors;
  int status;
};

std::string given_on(int line) { return given_before + " line " + std::to_string(line); }

// Lines of standard input are told by their number alone; file_error() below is the form for a
// named file.
std::string error_at(int line, const std::string& reason) {
  return "error: line " + std::to_string(line) + ": " + reason;
}

// `line` is the later of the two and the one the warning is about; `earlier` is the first line
// given whose name overlaps with it. Both lines get their entries.
std::string overlap_at(int line, int earlier) {
  return "warning: line " + std::to_string(line) + ": " + overlap + " line " +
         std::to_string(earlier);
}

std::string same_name_at(int line, int earlier) {
  return "warning: line " + std::to_string(line) + ": " + same_name + " line " +
         std::to_string(earlier) + same_name_after;
}

// Objects at file scope are initialized in the order in which they are defined. The table `cases`
// copies these keys, so they have to stay above it.
const std::string K1 = user_key(1), K2 = user_key(2), K3 = user_key(3);

// A whole node line with its LF. The address is the same each time, which does no harm: the
// program neither compares nor prints it.
std::string node(const std::string& name, const std::string& key) {
  return "10.0.0.1," + name + ",nkey-user=" + key + "\n";
}

const std::vector<Case> cases = {
    {"empty input", "", "", {no_entry}, 1},
    {"one node", node("edge1", K1), entry("edge1", K1), {}, 0},
    {"CR LF", "10.0.0.1,edge1,nkey-user=" + K1 + "\r\n", entry("edge1", K1), {}, 0},
    {"CR LF on every line",
     "10.0.0.1,edge1,nkey-user=" + K1 + "\r\n10.0.0.2,edge2,nkey-user=" + K2 +
         "\r\n10.0.0.3,edge3,nkey-user=" + K3 + "\r\n",
     entry("edge1", K1) + entry("edge2", K2) + entry("edge3", K3),
     {},
     0},
    {"final line without LF", "10.0.0.1,edge1,nkey-user=" + K1, entry("edge1", K1), {}, 0},
    {"final line with CR, no LF",
     "10.0.0.1,edge1,nkey-user=" + K1 + "\r",
     entry("edge1", K1),
     {},
     0},
    {"two CRs leave one, in the key: rejected",
     "a,n,nkey-user=" + K1 + "\r\r\n",
     "",
     {error_at(1, unsafe_key), no_entry},
     1},
    {"two CRs leave one, in field 4: kept out",
     "a,n,nkey-user=" + K1 + ",x\r\r\n",
     entry("n", K1),
     {},
     0},
    {"CR inside a name: rejected",
     "a,n\rm,nkey-user=" + K1 + "\n",
     "",
     {error_at(1, unsafe_name), no_entry},
     1},
    {"lines that are not node lines", "\n\r\nno commas\none,comma\n,\n", "", {no_entry}, 1},
    {"the key marker in a line of fewer than three fields",
     "edge-par-01,nkey-user=" + K1 + "\n10.0.0.1\tedge1\tnkey-user=" + K2 +
         "\n10.0.0.2;edge2;nkey-user=" + K3 + "\nnkey-user=\n" + node("edge3", user_key(4)),
     entry("edge3", user_key(4)),
     {error_at(1, marker_in_short_line), error_at(2, marker_in_short_line),
      error_at(3, marker_in_short_line), error_at(4, marker_in_short_line)},
     1},
    {"a short line that holds the marker in another case",
     "a,NKEY-USER=" + K1 + "\n" + node("edge1", K2),
     entry("edge1", K2),
     {},
     0},
    {"fourth field ignored",
     "a,n,nkey-user=" + K1 + ",nkey-user=" + K2 + ",x\n",
     entry("n", K1),
     {},
     0},
    {"bytes before the marker dropped", "a,n,junk nkey-user=" + K1 + "\n", entry("n", K1), {}, 0},
    {"second marker ends the key",
     "a,n,nkey-user=" + K1 + "nkey-user=" + K2 + "\n",
     entry("n", K1),
     {},
     0},
    {"the address shows nowhere", "10.99.88.77,n,nkey-user=" + K1 + "\n", entry("n", K1), {}, 0},
    {"empty address", ",n,nkey-user=" + K1 + "\n", entry("n", K1), {}, 0},
    {"input order kept", node("z", K1) + node("a", K2), entry("z", K1) + entry("a", K2), {}, 0},
    {"harmless bytes in a name",
     node("{n}#$\xc3\xbc\xff[].x", K1),
     entry("{n}#$\xc3\xbc\xff[].x", K1),
     {},
     0},
    {"characters that are not white space",
     node("\xe2\x80\x8b\xef\xbb\xbf", K1),
     entry("\xe2\x80\x8b\xef\xbb\xbf", K1),
     {},
     0},
    {"marker missing", "a,n," + K1 + "\n", "", {error_at(1, no_marker), no_entry}, 1},
    {"marker empty field", "a,n,\n", "", {error_at(1, no_marker), no_entry}, 1},
    {"marker in another case",
     "a,n,NKEY-USER=" + K1 + "\n",
     "",
     {error_at(1, no_marker), no_entry},
     1},
    {"marker only in field 4",
     "a,n,x,nkey-user=" + K1 + "\n",
     "",
     {error_at(1, no_marker), no_entry},
     1},
    {"quote in a name", node("n\"", K1), "", {error_at(1, unsafe_name), no_entry}, 1},
    {"a quoted CSV line",
     "\"10.0.0.1\",\"edge1\",\"nkey-user=" + K1 + "\"\n",
     "",
     {error_at(1, quoted_name), no_entry},
     1},
    {"a name in quotes", node("\"\"", K1), "", {error_at(1, quoted_name), no_entry}, 1},
    {"a quote at one end only", node("\"edge1", K1), "", {error_at(1, unsafe_name), no_entry}, 1},
    {"backslash in a name", node("n\\", K1), "", {error_at(1, unsafe_name), no_entry}, 1},
    {"star name", node("*", K1), "", {error_at(1, unsafe_name), no_entry}, 1},
    {"> in a name", node("n.>", K1), "", {error_at(1, unsafe_name), no_entry}, 1},
    {"escape in a name", node("\x1b[2J", K1), "", {error_at(1, unsafe_name), no_entry}, 1},
    {"NUL in a name", node(std::string("n\0", 2), K1), "", {error_at(1, unsafe_name), no_entry}, 1},
    {"DEL in a name", node("n\x7f", K1), "", {error_at(1, unsafe_name), no_entry}, 1},
    {"empty name", ",,nkey-user=" + K1 + "\n", "", {error_at(1, empty_name), no_entry}, 1},
    {"blanks around a name", node(" node 1 ", K1), "", {error_at(1, white_space), no_entry}, 1},
    {"a blank alone", node(" ", K1), "", {error_at(1, white_space), no_entry}, 1},
    {"a queue group after the name",
     node("edge2.x q", K1),
     "",
     {error_at(1, white_space), no_entry},
     1},
    {"no-break space before another node's name",
     node("\xc2\xa0"
          "edge2",
          K1),
     "",
     {error_at(1, white_space), no_entry},
     1},
    {"ideographic space after a name",
     node("edge2\xe3\x80\x80", K1),
     "",
     {error_at(1, white_space), no_entry},
     1},
    {"line separator inside a name",
     node("a\xe2\x80\xa8z", K1),
     "",
     {error_at(1, white_space), no_entry},
     1},
    {"leading dot", node(".edge2", K1), "", {error_at(1, empty_token), no_entry}, 1},
    {"trailing dot", node("edge2.", K1), "", {error_at(1, empty_token), no_entry}, 1},
    {"two dots", node("edge2..x", K1), "", {error_at(1, empty_token), no_entry}, 1},
    {"variable as key", node("n", "$ADMIN"), "", {error_at(1, unsafe_key), no_entry}, 1},
    {"blank in a key", node("n", "K K"), "", {error_at(1, unsafe_key), no_entry}, 1},
    {"a second user smuggled in the key",
     node("n", K1 + "\r}\r{ user: admin; password: secret }\r{ nkey: " + K2),
     "",
     {error_at(1, unsafe_key), no_entry},
     1},
    {"non-ASCII key",
     node("n", K1.substr(0, 54) + "\xc3\x89"),
     "",
     {error_at(1, unsafe_key), no_entry},
     1},
    {"empty key", node("n", ""), "", {error_at(1, empty_key), no_entry}, 1},
    {"key cut short", node("n", K1.substr(0, 55)), "", {error_at(1, key_length(55)), no_entry}, 1},
    {"key with a character added",
     node("n", K1 + "A"),
     "",
     {error_at(1, key_length(57)), no_entry},
     1},
    {"key pasted twice", node("n", K1 + K1), "", {error_at(1, key_length(112)), no_entry}, 1},
    {"key of one character", node("n", "U"), "", {error_at(1, key_length(1)), no_entry}, 1},
    {"key in lower case",
     node("n", lower_case(K1)),
     "",
     {error_at(1, lower_case_key), no_entry},
     1},
    {"key with one lower-case letter",
     node("n", with_char(K1, 9, 'q')),
     "",
     {error_at(1, lower_case_key), no_entry},
     1},
    {"key with a wrong checksum",
     node("n", broken_checksum(K1)),
     "",
     {error_at(1, not_user_key), no_entry},
     1},
    {"key with a digit outside base32",
     node("n", with_char(K1, 30, '0')),
     "",
     {error_at(1, not_user_key), no_entry},
     1},
    {"account key",
     node("n", encode_public_key(account_type, key_bytes(1))),
     "",
     {error_at(1, not_user_key), no_entry},
     1},
    {"server key",
     node("n", encode_public_key(server_type, key_bytes(1))),
     "",
     {error_at(1, not_user_key), no_entry},
     1},
    {"operator key",
     node("n", encode_public_key(operator_type, key_bytes(1))),
     "",
     {error_at(1, not_user_key), no_entry},
     1},
    {"key that reads as a number", node("n", "10"), "", {error_at(1, key_length(2)), no_entry}, 1},
    {"key that reads as a boolean",
     node("n", "true"),
     "",
     {error_at(1, key_length(4)), no_entry},
     1},
    {"key of 56 letters and digits, not base32",
     node("n", std::string(55, 'U') + "1"),
     "",
     {error_at(1, not_user_key), no_entry},
     1},
    {"a user's seed in place of the key",
     node("n", encode_seed(user_type, key_bytes(1))),
     "",
     {error_at(1, seed_key), no_entry},
     1},
    {"the name is checked before the key",
     node("", encode_seed(user_type, key_bytes(1))),
     "",
     {error_at(1, empty_name), no_entry},
     1},
    {"a line three times",
     node("n", K1) + node("n", K1) + node("n", K1),
     entry("n", K1),
     {error_at(2, given_on(1)), error_at(3, given_on(1))},
     1},
    {"the same key under another name, lines counted from 1",
     "header\n\n" + node("edge1", K1) + node("edge2", K1),
     entry("edge1", K1),
     {error_at(4, given_on(3))},
     1},
    {"a key on a rejected line is not taken",
     node("", K1) + node("edge1", K1),
     entry("edge1", K1),
     {error_at(1, empty_name)},
     1},
    {"two keys under one name: both get entries, with a warning",
     node("n", K1) + node("n", K2),
     entry("n", K1) + entry("n", K2),
     {same_name_at(2, 1)},
     0},
    {"the same name wins over an earlier overlap",
     node("a.b", K1) + node("a", K2) + node("a", K3) + node("a.b.c", user_key(4)),
     entry("a.b", K1) + entry("a", K2) + entry("a", K3) + entry("a.b.c", user_key(4)),
     {overlap_at(2, 1), same_name_at(3, 2), overlap_at(4, 1)},
     0},
    {"a name given on a rejected line is not given",
     node("n", "x") + node("n", K1),
     entry("n", K1),
     {error_at(1, key_length(1))},
     1},
    {"rejections do not stop the run; lines count from 1, skipped ones too",
     "header\n" + node("*", K1) + "\n" + node("good", K1) + "c,d,e\n" + node("g", "$X") +
         node("again", K1),
     entry("good", K1),
     {error_at(2, unsafe_name), error_at(5, no_marker), error_at(6, unsafe_key),
      error_at(7, given_on(4))},
     1},

    // NATS's own subjects, and names no host has.
    {"JetStream's API", node("$JS", K1), "", {error_at(1, reserved_name), no_entry}, 1},
    {"a JetStream subject", node("$JS.API", K1), "", {error_at(1, reserved_name), no_entry}, 1},
    {"replies", node("_INBOX", K1), "", {error_at(1, reserved_name), no_entry}, 1},
    {"a lone $", node("$", K1), "", {error_at(1, reserved_name), no_entry}, 1},
    {"a lone _", node("_", K1), "", {error_at(1, reserved_name), no_entry}, 1},
    {"$ and _ inside a name",
     node("edge$1", K1) + node("edge_1", K2) + node("a._INBOX", K3),
     entry("edge$1", K1) + entry("edge_1", K2) + entry("a._INBOX", K3),
     {},
     0},
    {"a name of 255 bytes",
     node(std::string(255, 'n'), K1),
     entry(std::string(255, 'n'), K1),
     {},
     0},
    {"a name of 256 bytes",
     node(std::string(256, 'n'), K1),
     "",
     {error_at(1, long_name), no_entry},
     1},
    {"the dot rule comes before the reserved rule",
     node(".$JS", K1),
     "",
     {error_at(1, empty_token), no_entry},
     1},

    // A byte order mark, as spreadsheets write it at the start of an export.
    {"a byte order mark before a comment",
     "\xef\xbb\xbf# address,name,key\n" + node("edge1", K1),
     entry("edge1", K1),
     {},
     0},
    {"a byte order mark before a node line",
     "\xef\xbb\xbf" + node("edge1", K1),
     entry("edge1", K1),
     {},
     0},
    {"a byte order mark alone", "\xef\xbb\xbf", "", {no_entry}, 1},
    {"a byte order mark on a later line stays",
     node("edge1", K1) + "\xef\xbb\xbf# 10.0.0.2,edge2,nkey-user=" + K2 + "\n",
     entry("edge1", K1) + entry("edge2", K2),
     {},
     0},
    {"two byte order marks: the second stays",
     "\xef\xbb\xbf\xef\xbb\xbf# a,b,c\n" + node("edge1", K1),
     entry("edge1", K1),
     {error_at(1, no_marker)},
     1},
    {"a byte order mark cut short is no mark",
     "\xef\xbb# a,b,c\n" + node("edge1", K1),
     entry("edge1", K1),
     {error_at(1, no_marker)},
     1},
    {"a byte order mark cut short, alone", "\xef\xbb", "", {no_entry}, 1},

    // Comments.
    {"a commented node", "#" + node("edge1", K1) + node("edge2", K2), entry("edge2", K2), {}, 0},
    {"comment lines of any kind, counted",
     "#\n#\r\n# a,b,c\n##,$,nkey-user=\n" + node("edge2", K2) + node("", K1),
     entry("edge2", K2),
     {error_at(6, empty_name)},
     1},
    {"'#' after a blank is no comment",
     " #10.0.0.1,edge1,nkey-user=" + K1 + "\n",
     entry("edge1", K1),
     {},
     0},
    {"a CR before the '#' is no comment",
     "\r#10.0.0.1,edge1,nkey-user=" + K1 + "\n",
     entry("edge1", K1),
     {},
     0},
    {"a header row is reported",
     "address,name,key\n" + node("edge1", K1),
     entry("edge1", K1),
     {error_at(1, no_marker)},
     1},

    // Runs that write no entry.
    {"only comments", "# edge1\n#\n", "", {no_entry}, 1},
    {"only short lines", "a,b\nc\n", "", {no_entry}, 1},
    {"every line rejected",
     node("*", K1) + node("n", "x"),
     "",
     {error_at(1, unsafe_name), error_at(2, key_length(1)), no_entry},
     1},

    // Overlapping subjects: told, not refused.
    {"a name below an earlier one",
     node("site1", K1) + node("site1.edge", K2),
     entry("site1", K1) + entry("site1.edge", K2),
     {overlap_at(2, 1)},
     0},
    {"a name above an earlier one",
     node("site1.edge.a", K1) + node("site1", K2),
     entry("site1.edge.a", K1) + entry("site1", K2),
     {overlap_at(2, 1)},
     0},
    {"the first line it overlaps",
     node("x", K1) + node("a.b", K2) + node("a.c", K3) + node("a", user_key(4)),
     entry("x", K1) + entry("a.b", K2) + entry("a.c", K3) + entry("a", user_key(4)),
     {overlap_at(4, 2)},
     0},
    {"look-alikes that share no subject",
     node("site1", K1) + node("site10", K2) + node("a.b", K3) + node("a.bc", user_key(4)) +
         node("b.a", user_key(5)) + node("Site1", user_key(6)),
     entry("site1", K1) + entry("site10", K2) + entry("a.b", K3) + entry("a.bc", user_key(4)) +
         entry("b.a", user_key(5)) + entry("Site1", user_key(6)),
     {},
     0},
    {"a rejected line's name is not kept",
     node("edge1", "x") + node("edge1", K1),
     entry("edge1", K1),
     {error_at(1, key_length(1))},
     1},
    {"nor a repeated key's",
     node("edge1", K1) + node("edge2", K1) + node("edge2", K2),
     entry("edge1", K1) + entry("edge2", K2),
     {error_at(2, given_on(1))},
     1},
};

TEST(NodeUsers, TurnsLinesIntoEntries) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case is a process of its own, so the names and keys that one run remembers cannot reach
    // the next.
    const Outcome run = run_program(program, c.input);
    EXPECT_EQ(run.out, c.out);
    // The whole list is compared, so a message too many, one missing or two in the wrong order
    // fails the case as well as a wrong text does.
    EXPECT_EQ(messages(run.err), c.errors);
    EXPECT_EQ(run.exit_status, c.status);
  }
}

TEST(NodeUsers, EntrySizeIsFixedTextPlusValues) {
  for (const auto& [name, key] : std::vector<std::pair<std::string, std::string>>{
           {"n", K1}, {"node-7", K2}, {std::string(255, 'x'), K3}}) {
    const Outcome run = run_program(program, "a," + name + ",nkey-user=" + key + "\n");
    // An entry holds the name three times and the key once. The name "n" with a key of 56
    // characters gives 166 + 3 + 56 = 225 bytes, and a name of 255 bytes gives 166 + 765 + 56 =
    // 987. A change to the fixed text of an entry has to change the 166.
    EXPECT_EQ(run.out.size(), 166 + 3 * name.size() + key.size()) << name << "," << key;
  }
}

// A node line of exactly `size` bytes, `ending` not counted, with the address as padding.
std::string line_of(std::size_t size, const std::string& ending) {
  // The tail is 69 bytes: 13 for the name and the marker with their commas, and 56 for the key.
  const std::string tail = ",n,nkey-user=" + K1;
  // A CR counts towards the size, so it takes the place of one byte of padding: 65535 bytes need
  // 65466 of it with an LF and 65465 with a CR LF. `size` must be at least that of the tail and
  // the CR, or the subtraction wraps round and the string cannot be made.
  const std::string padding(size - tail.size() - (ending.starts_with('\r') ? 1 : 0), 'a');
  return padding + tail + ending;
}

TEST(NodeUsers, LongestLineIs65535Bytes) {
  const std::string before = node("before", K2);
  const std::string after = node("after", K3);
  const std::string line_too_long = error_at(2, too_long);
  struct Limit {
    const char* what;
    std::size_t size;  // bytes before the LF, a CR counted
    std::string ending;
    bool fits;
  };
  for (const Limit& limit : std::vector<Limit>{
           {"65535 with LF", 65535, "\n", true},
           {"65535 with CR LF", 65535, "\r\n", true},
           {"65535, last line without LF", 65535, "", true},
           {"65535 with CR, last line", 65535, "\r", true},
           {"65536 with LF", 65536, "\n", false},
           {"65536 with CR LF", 65536, "\r\n", false},
           {"65536, last line without LF", 65536, "", false},
           {"65536 with CR, last line", 65536, "\r", false},
       }) {
    SCOPED_TRACE(limit.what);
    const std::string line = line_of(limit.size, limit.ending);
    // A line without an LF has to come last, since the text of `after` would otherwise run on in
    // the same line.
    const bool last = !limit.ending.ends_with('\n');
    const Outcome run = run_program(program, before + line + (last ? "" : after));
    if (limit.fits) {
      EXPECT_EQ(run.out, entry("before", K2) + entry("n", K1) + (last ? "" : entry("after", K3)));
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(run.exit_status, 0);
    } else {
      // An overlong line ends the run. The line before it keeps its entry, and the good line after
      // it gets neither an entry nor a message. no_entry is not told either, because one entry was
      // written.
      EXPECT_EQ(run.out, entry("before", K2));
      EXPECT_EQ(messages(run.err), std::vector<std::string>{line_too_long});
      EXPECT_EQ(run.exit_status, 1);
    }
  }
}

TEST(NodeUsers, ReadErrorIsReported) {
  const int directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  ChildOptions options;
  options.stdin_fd = directory;
  const Outcome run = Child(program, options).finish();
  close(directory);
  EXPECT_EQ(run.out, "");
  // Nothing could be read, so nothing was written, and the message about that follows the read
  // error. Where an entry did go out before the error, as in the test of the reset connection
  // below, the read error stands alone.
  EXPECT_EQ(messages(run.err),
            (std::vector<std::string>{"error: reading standard input: Is a directory", no_entry}));
  EXPECT_EQ(run.exit_status, 1);
}

// A loopback TCP connection that has sent `bytes` and then been reset; the end that received
// them, to be read.
int reset_connection(const std::string& bytes) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  EXPECT_EQ(listen(listener, 1), 0);
  // bind() was given port 0, for which the kernel picks a free port. getsockname() writes the one
  // picked into `address`, where connect() takes it from.
  EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const int sender = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel completes the connection for a listening socket before anyone accepts it, so one
  // thread can play both ends in turn without blocking.
  EXPECT_EQ(connect(sender, reinterpret_cast<sockaddr*>(&address), size), 0);
  const int received = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  EXPECT_EQ(write(sender, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // Closing with a zero linger time sends a reset instead of the end of the stream. The bytes
  // sent before it are still read first.
  const linger abort{.l_onoff = 1, .l_linger = 0};
  EXPECT_EQ(setsockopt(sender, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  close(sender);
  // The caller owns this descriptor and has to close it.
  return received;
}

TEST(NodeUsers, ALineCutShortByAReadErrorGetsNoEntry) {
  // The name of a node whose subjects lie below the one cut short's ("site1.edge" to "site1").
  const int input = reset_connection(node("edge1", K1) + "10.0.0.2,site1,nkey-user=" + K2);
  ASSERT_GE(input, 0);
  ChildOptions options;
  options.stdin_fd = input;
  const Outcome run = Child(program, options).finish();
  close(input);
  // Only the LF is missing from site1's line; its key is whole. At a true end of the input the
  // line would count and get its entry. After a read error nothing shows whether more was to come,
  // and a name cut short could be another node's, so it gets none.
  EXPECT_EQ(run.out, entry("edge1", K1));
  EXPECT_EQ(messages(run.err),
            std::vector<std::string>{"error: reading standard input: Connection reset by peer"});
  EXPECT_EQ(run.exit_status, 1);
}

// Input of `count` node lines, each for a different node.
std::string many_lines(int count) {
  std::string input;
  for (int i = 0; i < count; ++i) {
    input += "10.0." + std::to_string(i % 256) + ".1,node" + std::to_string(i) +
             ",nkey-user=" + user_key(static_cast<std::uint64_t>(i)) + "\n";
  }
  return input;
}

TEST(NodeUsers, WriteErrorStopsTheRunAndIsReportedOnce) {
  // Each write to /dev/full fails with ENOSPC, which stands in for a full disk without the need to
  // fill one.
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ChildOptions options;
  options.stdout_fd = full;
  const Outcome run = run_program(program, many_lines(3), options);
  close(full);
  // Three entries were due but only one message comes: the run ends at the failure and does not
  // report it again for the entries that follow.
  EXPECT_EQ(messages(run.err),
            std::vector<std::string>{"error: writing standard output: No space left on device"});
  EXPECT_EQ(run.exit_status, 1);
}

TEST(NodeUsers, ClosedReader) {
  for (const bool ignore_sigpipe : {false, true}) {
    SCOPED_TRACE(ignore_sigpipe ? "SIGPIPE ignored" : "SIGPIPE at its default");
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    // With the read end closed before the program starts, its first write already finds a pipe
    // that no one reads.
    close(pipe_fds[0]);
    ChildOptions options;
    options.stdout_fd = pipe_fds[1];
    // A signal that is ignored stays ignored across exec, so a program can be started this way by
    // its parent. Its write then fails with EPIPE and can be reported.
    options.ignore_sigpipe = ignore_sigpipe;
    const Outcome run = run_program(program, many_lines(3), options);
    close(pipe_fds[1]);
    if (ignore_sigpipe) {
      EXPECT_EQ(messages(run.err),
                std::vector<std::string>{"error: writing standard output: Broken pipe"});
      EXPECT_EQ(run.exit_status, 1);
    } else {
      // At its default SIGPIPE ends the process inside the write, so there is no message, and the
      // outcome holds a signal in place of an exit status.
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(run.signal, SIGPIPE);
    }
  }
}

TEST(NodeUsers, NonBlockingOutputWithASlowReaderLosesNothing) {
  // The entries come to nearly 5 MB, far more than a pipe holds, so a fast writer has to meet a
  // full pipe again and again.
  const std::string input = many_lines(20000);
  // A first run with ordinary output gives the bytes to compare with.
  const Outcome blocking = run_program(program, input);
  ASSERT_EQ(blocking.exit_status, 0);

  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  // Only the write end is made non-blocking: the program gets EAGAIN when the pipe is full, while
  // the reading thread still waits for bytes. Output that was dropped or cut at an EAGAIN would
  // show as a difference below.
  ASSERT_EQ(fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK), 0);
  std::string received;
  std::thread slow_reader([&] {
    char block[4096];
    ssize_t got;
    while ((got = read(pipe_fds[0], block, sizeof block)) > 0) {
      received.append(block, static_cast<std::size_t>(got));
      // As long as full blocks of 4096 bytes come in, the total stays a multiple of 16 and the
      // reader sleeps after each one, which lets the pipe fill up.
      if (received.size() % 16 == 0) std::this_thread::sleep_for(50us);
    }
  });
  ChildOptions options;
  options.stdout_fd = pipe_fds[1];
  const Outcome run = run_program(program, input, options);
  // This process holds the write end too. The reader's read() returns 0 only when the last copy is
  // closed, so this has to come before the join, which would otherwise wait for ever.
  close(pipe_fds[1]);
  slow_reader.join();
  close(pipe_fds[0]);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(received.size(), blocking.out.size());
  // Compared inside EXPECT_TRUE, so that a failure does not print two texts of megabytes.
  EXPECT_TRUE(received == blocking.out);
}

TEST(NodeUsers, EntryComesWhileTheInputStaysOpen) {
  Child child(program);
  for (const auto& [name, key] : {std::pair{"first", K1}, std::pair{"second", K2}}) {
    // The second line is sent only after the first one's entry has arrived. A program that kept
    // its output back until a buffer was full or the input ended would run into the ten seconds of
    // read_out().
    ASSERT_TRUE(child.write_in(node(name, key)));
    const std::string expected = entry(name, key);
    EXPECT_EQ(child.read_out(expected.size(), 10s), expected);
  }
  const Outcome rest = child.finish();
  // Both entries were taken above, so whatever is left here would be output that no line asked
  // for.
  EXPECT_EQ(rest.out, "");
  EXPECT_EQ(rest.exit_status, 0);
}

}  // namespace

namespace {

// Runs node-users in a folder of its own that holds node lists, with standard input a pipe that
// stays open unless a test gives input: a run that read it would never end.
class CommandLine : public ::testing::Test {
 protected:
  // The files are made to collide: K1 is in a.csv and in b.csv under another name, edge1.x in
  // c.csv lies below edge1 in a.csv, and c.csv and bom.csv share user_key(4). The files named -x
  // and --help can be read only after a "--", which ends the options. "dir" can be opened but not
  // read.
  void SetUp() override {
    write_file(dir_ / "a.csv", node("edge1", K1) + node("edge2", K2));
    write_file(dir_ / "b.csv", node("edge3", K3) + node("edge1x", K1));
    write_file(dir_ / "c.csv", node("edge1.x", user_key(4)));
    write_file(dir_ / "-x", node("dash", user_key(5)));
    write_file(dir_ / "--help", node("help", user_key(6)));
    write_file(dir_ / "empty.csv", "");
    write_file(dir_ / "bom.csv", "\xef\xbb\xbf# address,name,key\n" + node("edge4", user_key(4)));
    ASSERT_EQ(mkdir((dir_ / "dir").c_str(), 0700), 0);
  }

  // `input` as nullptr and as an empty string are different things: the first leaves standard
  // input open and silent, the second ends it at once.
  Outcome run(const std::vector<std::string>& args, const std::string* input = nullptr) const {
    ChildOptions options;
    options.args = args;
    options.directory = dir_.path();
    int held_open[2] = {-1, -1};
    if (input == nullptr) {
      EXPECT_EQ(pipe2(held_open, O_CLOEXEC), 0);
      // The write end stays open in this process and nothing is written to it, so a program that
      // reads standard input by mistake blocks until finish() gives up after ten seconds.
      options.stdin_fd = held_open[0];
    }
    Outcome outcome;
    // An exception becomes a test failure here, so that the ends of the pipe are still closed
    // below and the caller goes on with a default outcome.
    try {
      outcome = Child(program, options).finish(input != nullptr ? *input : "", 10s);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << ": did it read standard input?";
    }
    for (const int fd : held_open) {
      // Both are still -1 when input was given and no pipe was made.
      if (fd >= 0) close(fd);
    }
    return outcome;
  }

  TempDir dir_;
};

// For a line of a file named on the command line. Line numbers start from 1 again in each file, so
// the name is needed to tell the lines apart.
std::string file_error(const std::string& file, int line, const std::string& reason) {
  return "error: " + file + ": line " + std::to_string(line) + ": " + reason;
}

TEST_F(CommandLine, ReadsTheFilesInTurn) {
  const std::string from_stdin = node("stdin1", user_key(7)) + node("edge2", K2);
  struct Case {
    std::vector<std::string> args;
    const std::string* input;
    std::string out;
    std::vector<std::string> errors;
    int status;
  };
  const std::string a = entry("edge1", K1) + entry("edge2", K2);
  const Case cases[] = {
      {{"a.csv"}, nullptr, a, {}, 0},
      {{"a.csv", "b.csv"},
       nullptr,
       a + entry("edge3", K3),
       {file_error("b.csv", 2, given_before + " line 1 of a.csv")},
       1},
      {{"b.csv", "a.csv"},
       nullptr,
       entry("edge3", K3) + entry("edge1x", K1) + entry("edge2", K2),
       {file_error("a.csv", 1, given_before + " line 2 of b.csv")},
       1},
      {{"a.csv", "a.csv"},
       nullptr,
       a,
       {
           file_error("a.csv", 1, given_before + " line 1 of a.csv"),
           file_error("a.csv", 2, given_before + " line 2 of a.csv"),
       },
       1},
      {{"a.csv", "-", "c.csv"},
       &from_stdin,
       a + entry("stdin1", user_key(7)) + entry("edge1.x", user_key(4)),
       {error_at(2, given_before + " line 2 of a.csv"),
        "warning: c.csv: line 1: " + overlap + " line 1 of a.csv"},
       1},
      {{"-", "a.csv"},
       &from_stdin,
       entry("stdin1", user_key(7)) + entry("edge2", K2) + entry("edge1", K1),
       {file_error("a.csv", 2, given_before + " line 2 of standard input")},
       1},
      {{"-"}, &from_stdin, entry("stdin1", user_key(7)) + entry("edge2", K2), {}, 0},
      {{}, &from_stdin, entry("stdin1", user_key(7)) + entry("edge2", K2), {}, 0},
      {{"--", "-x"}, nullptr, entry("dash", user_key(5)), {}, 0},
      {{"--", "--help", "-"},
       &from_stdin,
       entry("help", user_key(6)) + entry("stdin1", user_key(7)) + entry("edge2", K2),
       {},
       0},
      {{"missing.csv", "a.csv"},
       nullptr,
       a,
       {"error: opening missing.csv: No such file or directory"},
       1},
      {{"dir", "a.csv"}, nullptr, a, {"error: reading dir: Is a directory"}, 1},
      {{"missing.csv"},
       nullptr,
       "",
       {"error: opening missing.csv: No such file or directory", no_entry},
       1},
      {{"empty.csv"}, nullptr, "", {no_entry}, 1},
      {{"a.csv", "bom.csv", "bom.csv"},
       nullptr,
       a + entry("edge4", user_key(4)),
       {file_error("bom.csv", 2, given_before + " line 2 of bom.csv")},
       1},
      {{"a\x1b[2J\nb\\.csv"},
       nullptr,
       "",
       {"error: opening a\\x1b[2J\\nb\\\\.csv: No such file or directory", no_entry},
       1},
  };
  for (const Case& c : cases) {
    // The command line is put together only to name the case when a check fails; the program gets
    // the arguments one by one.
    std::string what = "node-users";
    for (const std::string& arg : c.args) what += " " + arg;
    SCOPED_TRACE(what);
    const Outcome outcome = run(c.args, c.input);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(messages(outcome.err), c.errors);
    EXPECT_EQ(outcome.exit_status, c.status);
  }
}

TEST_F(CommandLine, HelpAndVersion) {
  const std::string usage =
      "usage: node-users [-o file] [--template file] [--] [file ...]\n"
      "       node-users -h | --help | --version\n";
  const Outcome help = run({"--help"});
  EXPECT_TRUE(help.out.starts_with(usage)) << help.out;
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.exit_status, 0);
  // Help is given wherever its option stands: after a file, which is then not read, or before
  // --version, which is then not answered.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"a.csv", "--help"}, {"--help", "--version"}}) {
    const Outcome same = run(args);
    EXPECT_EQ(same.out, help.out) << args[0];
    EXPECT_EQ(same.exit_status, 0);
  }
  const Outcome version = run({"--version"});
  // The compiler joins these three literals, so NODE_USERS_VERSION has to be a string literal.
  EXPECT_EQ(version.out, "node-users " NODE_USERS_VERSION "\n");
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(version.exit_status, 0);
}

TEST_F(CommandLine, AnUnknownOptionReadsNothing) {
  const std::string help = run({"--help"}).out;
  // An unknown option counts even after --help, which alone would have ended with status 0, and
  // before a "--", which protects only what follows it.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-x"}, {"a.csv", "-x"}, {"--helpx"}, {"-hv"}, {"--help", "-x"}, {"-x", "--", "a"}}) {
    SCOPED_TRACE(args[0]);
    const Outcome outcome = run(args);
    EXPECT_EQ(outcome.out, "");
    // The unknown option is the second argument where the first one is a.csv or --help, and the
    // first argument otherwise.
    const std::string bad = args[0] == "a.csv" || args[0] == "--help" ? args[1] : args[0];
    // Only the first line of standard error is a stamped message. The help text after it has no
    // stamps and would fail the check in messages(), so the two are taken apart here.
    const std::size_t first_end = outcome.err.find('\n') + 1;
    EXPECT_EQ(messages(outcome.err.substr(0, first_end)),
              std::vector<std::string>{"error: unknown option " + bad});
    EXPECT_EQ(outcome.err.substr(first_end), help);
    EXPECT_EQ(outcome.exit_status, 2);
  }
}

// A node list in files of all kinds, and a file of users that a run with -o may replace.
class OutputFile : public CommandLine {
 protected:
  void SetUp() override {
    // This SetUp() hides the one of the base class, so the files that the base makes exist only
    // because it is called here.
    CommandLine::SetUp();
    write_file(dir_ / "bad.csv", node("*", user_key(8)));
    // One byte more than a line may have, which ends a run.
    write_file(dir_ / "long.csv", line_of(65536, "\n"));
    write_file(dir_ / "self.csv", node("self", user_key(9)));
    // The marker has a tab before it and a CR after it. It still counts, and the whole line with
    // both of them gives way to the entries.
    write_file(dir_ / "t.conf", before_ + "\t# node-users entries\r\n" + after_);
    // The target is relative, so it is looked up from the folder that holds the link.
    ASSERT_EQ(symlink("users.conf", (dir_ / "link.conf").c_str()), 0);
    reset_users();
  }

  // users.conf as a server reads it now, with a mode of its own.
  void reset_users() {
    write_file(dir_ / "users.conf", old_users_);
    // With the usual umasks a new file gets 0644, 0640 or 0600, so 0604 on the result can only
    // have been copied from the file replaced. chmod() sets it because the umask could take bits
    // away when the file is made.
    ASSERT_EQ(chmod((dir_ / "users.conf").c_str(), 0604), 0);
    // Taken last, when the file and its mode are final. Each call makes this the state that later
    // checks compare with.
    was_ = file_is(dir_ / "users.conf");
  }

  // Whether users.conf is as it was, and no new file is left beside it.
  void expect_users_as_they_were() const {
    EXPECT_EQ(read_file(dir_ / "users.conf"), old_users_);
    // The inode tells a file left alone from one replaced by another with the same bytes.
    EXPECT_EQ(file_is(dir_ / "users.conf").inode, was_.inode) << "replaced by a copy";
    expect_no_new_file_left();
  }

  void expect_no_new_file_left() const {
    EXPECT_EQ(new_files_in(dir_.path()), std::vector<std::string>{});
  }

  // The files that a run with -o makes beside the file it replaces, found in `folder`.
  static std::vector<std::string> new_files_in(const std::string& folder) {
    std::vector<std::string> found;
    for (const std::string& name : names_in(folder)) {
      // This has to be the start of the names that the program gives its new files. If the two
      // drifted apart, the checks for files left behind would find nothing and pass; only the
      // signal test, which waits for such a file to appear, would fail.
      if (name.starts_with(".node-users")) found.push_back(name);
    }
    return found;
  }

  const std::string before_ = "listen: 127.0.0.1:4222\nauthorization {\n  users = [\n";
  const std::string after_ = "  ]\n}\n";
  const std::string old_users_ = "the users that a server reads now\n";
  const std::string a_ = entry("edge1", K1) + entry("edge2", K2);
  // The inode and the mode of users.conf as reset_users() last left it.
  FileIs was_;
};

TEST_F(OutputFile, ReplacesTheFileOnlyWhenTheRunSucceeds) {
  const std::string left = "error: left users.conf as it was";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> errors;  // none when the file is replaced
    std::string written;
  };
  // One fault in one input is enough to keep the old file: a.csv with bad.csv would still give two
  // entries on standard output, but with -o nothing is written. The reason comes first and `left`
  // last. A run without entries counts as a failure too, so an empty node list does not empty
  // users.conf.
  const Case cases[] = {
      {{"-o", "users.conf", "a.csv"}, {}, a_},
      {{"--output", "users.conf", "a.csv"}, {}, a_},
      {{"--output=users.conf", "a.csv"}, {}, a_},
      {{"a.csv", "-o", "users.conf"}, {}, a_},
      {{"-o", "users.conf", "--template", "t.conf", "a.csv"}, {}, before_ + a_ + after_},
      {{"-o", "users.conf", "a.csv", "bad.csv"}, {file_error("bad.csv", 1, unsafe_name), left}, {}},
      {{"-o", "users.conf", "a.csv", "missing.csv"},
       {"error: opening missing.csv: No such file or directory", left},
       {}},
      {{"-o", "users.conf", "a.csv", "dir"}, {"error: reading dir: Is a directory", left}, {}},
      {{"-o", "users.conf", "empty.csv"}, {no_entry, left}, {}},
      {{"-o", "users.conf", "a.csv", "long.csv"}, {file_error("long.csv", 1, too_long), left}, {}},
      {{"-o", "users.conf", "--template", "a.csv", "a.csv"},
       {"error: a.csv: no line \"# node-users entries\" to put the entries in", left},
       {}},
      {{"-o", "users.conf", "--template", "missing.conf", "a.csv"},
       {"error: opening missing.conf: No such file or directory", left},
       {}},
  };
  for (const Case& c : cases) {
    std::string what = "node-users";
    for (const std::string& arg : c.args) what += " " + arg;
    SCOPED_TRACE(what);
    // A case that succeeds leaves a new users.conf, so each case starts from a fresh one with the
    // old text and mode.
    reset_users();
    const Outcome outcome = run(c.args);
    EXPECT_EQ(outcome.out, "") << "standard output stays empty";
    EXPECT_EQ(messages(outcome.err), c.errors);
    if (c.errors.empty()) {
      EXPECT_EQ(outcome.exit_status, 0);
      EXPECT_EQ(read_file(dir_ / "users.conf"), c.written);
      const FileIs is = file_is(dir_ / "users.conf");
      EXPECT_NE(is.inode, was_.inode) << "the file was written in place, not replaced";
      EXPECT_EQ(is.mode, 0604) << "the mode of the file it replaced";
      expect_no_new_file_left();
    } else {
      EXPECT_EQ(outcome.exit_status, 1);
      expect_users_as_they_were();
    }
  }
}

TEST_F(OutputFile, ANewFileGetsTheModeARedirectionWould) {
  for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{077}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    // The program inherits the umask of this process. It is put back right after the run, so that
    // the files that the tests make are not affected.
    const mode_t was = umask(mask);
    const Outcome outcome = run({"-o", "new.conf", "a.csv"});
    umask(was);
    EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
    EXPECT_EQ(read_file(dir_ / "new.conf"), a_);
    // Masks of 022, 027 and 077 give 0644, 0640 and 0600. The trace above prints them in decimal,
    // as 18, 23 and 63.
    EXPECT_EQ(file_is(dir_ / "new.conf").mode, 0666 & ~mask);
    // If the file stayed, the next round would replace it and keep its mode instead of making one
    // from the umask.
    std::filesystem::remove(dir_ / "new.conf");
  }
}

TEST_F(OutputFile, ThroughASymbolicLinkTheFileItLeadsToIsReplaced) {
  const Outcome outcome = run({"-o", "link.conf", "a.csv"});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  // A new file put at the link's own name would take the place of the link and leave users.conf
  // with its old text.
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "link.conf")) << "the link stays";
  EXPECT_EQ(std::filesystem::read_symlink(dir_ / "link.conf"), "users.conf");
  EXPECT_EQ(read_file(dir_ / "users.conf"), a_);
  EXPECT_EQ(file_is(dir_ / "users.conf").mode, 0604);
  // A link to a file that is not there yet, in another folder: made there, as by a redirection.
  ASSERT_EQ(mkdir((dir_ / "sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink("sub/later.conf", (dir_ / "later.conf").c_str()), 0);
  EXPECT_EQ(run({"-o", "later.conf", "a.csv"}).exit_status, 0);
  EXPECT_EQ(read_file(dir_ / "sub/later.conf"), a_);
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "later.conf"));
  // New files are made beside the file that the link leads to, so one left behind would lie in
  // this folder and not beside the link.
  EXPECT_EQ(new_files_in(dir_ / "sub"), std::vector<std::string>{});
}

TEST_F(OutputFile, TheFileMayBeAnInputToo) {
  // This works because the entries go to another file until the input has been read. Opening
  // self.csv for output first, as a shell's redirection does, would empty it before its node was
  // seen.
  const Outcome outcome = run({"-o", "self.csv", "self.csv"});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(read_file(dir_ / "self.csv"), entry("self", user_key(9)));
}

TEST_F(OutputFile, AFileThatCannotBeMadeStopsTheRunBeforeAnythingIsRead) {
  struct Case {
    std::string file;
    std::string error;
  };
  // The first two have no folder in which a new file could be made. The last two exist but are no
  // regular files: replacing /dev/null, for one, would put an ordinary file where the device was.
  const Case cases[] = {
      {"missing/users.conf",
       "error: opening a new file beside missing/users.conf: No such file or directory"},
      {"a.csv/users.conf", "error: opening a new file beside a.csv/users.conf: Not a directory"},
      {"dir", "error: dir is not a regular file: only a regular file is replaced"},
      {"/dev/null", "error: /dev/null is not a regular file: only a regular file is replaced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // No file is named to read: a run that read standard input would wait for ever.
    const Outcome outcome = run({"-o", c.file});
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(messages(outcome.err), std::vector<std::string>{c.error});
    EXPECT_EQ(outcome.exit_status, 1);
  }
  expect_users_as_they_were();
}

TEST_F(OutputFile, ASignalRemovesTheNewFileAndEndsTheRun) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    ChildOptions options;
    options.args = {"-o", "users.conf"};
    options.directory = dir_.path();
    Child child(program, options);
    // Standard input stays open after this line, so the run cannot finish and has its new file in
    // place when the signal comes.
    ASSERT_TRUE(child.write_in(node("edge1", K1)));
    // The new file is made before the run reads; it is there while the run waits for input.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto new_file_there = [this] { return !new_files_in(dir_.path()).empty(); };
    // A write into the pipe says nothing about how far the program has come, so the folder is
    // watched until the file appears. A signal sent sooner could arrive before there is a file to
    // remove.
    while (!new_file_there() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(new_file_there());
    const Outcome outcome = child.stop(signal, 10s);
    // The run must end by the signal itself and not with an exit status of its own, so that
    // whoever started it can see that it was interrupted.
    EXPECT_EQ(outcome.signal, signal);
    EXPECT_EQ(outcome.out, "");
    expect_users_as_they_were();
  }
}

TEST_F(OutputFile, AFullDiskLeavesTheFileAsItWas) {
  if (geteuid() != 0) GTEST_SKIP() << "skipped: a small tmpfs to fill needs root to mount";
  const std::string disk = dir_ / "disk";
  ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
  // Being root may not be enough, as in a container without the right to mount, so a failed mount
  // skips the test too.
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "skipped: no small tmpfs to fill could be mounted: " << std::strerror(errno);
  }
  // The old file has to lie on the small disk itself, because the new one is made beside it and
  // must be the one that runs out of room.
  write_file(disk + "/users.conf", old_users_);
  const FileIs was = file_is(disk + "/users.conf");
  write_file(dir_ / "many.csv", many_lines(2000));  // entries of about 450 KiB
  const Outcome outcome = run({"-o", "disk/users.conf", "many.csv"});
  EXPECT_EQ(messages(outcome.err),
            (std::vector<std::string>{"error: writing disk/users.conf: No space left on device",
                                      "error: left disk/users.conf as it was"}));
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_EQ(read_file(disk + "/users.conf"), old_users_);
  EXPECT_EQ(file_is(disk + "/users.conf").inode, was.inode);
  // The part of the new file that did fit has been removed, or it would go on filling the disk.
  EXPECT_EQ(names_in(disk), std::vector<std::string>{"users.conf"});
  // A folder that is a mount point cannot be removed, so the disk has to go before the test's
  // folder is cleared away.
  EXPECT_EQ(umount(disk.c_str()), 0);
}

TEST_F(OutputFile, AUsageErrorReadsNothingAndWritesNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // An empty file name counts as none. A second -o or --template is refused even if it names the
  // same file again, and --help does not excuse an option that lacks its file. The name has to be
  // an argument of its own or, in the long form, follow a '='; "-ousers.conf" is taken as one
  // unknown option.
  const Case cases[] = {
      {{"-o"}, "-o needs a file"},
      {{"a.csv", "--output"}, "--output needs a file"},
      {{"--output="}, "--output needs a file"},
      {{"-o", ""}, "-o needs a file"},
      {{"-o", "users.conf", "-o", "other.conf"}, "more than one output file"},
      {{"-o", "users.conf", "--output=users.conf"}, "more than one output file"},
      {{"--template"}, "--template needs a file"},
      {{"--template="}, "--template needs a file"},
      {{"--template", "t.conf", "--template=t.conf"}, "more than one template"},
      {{"--help", "-o"}, "-o needs a file"},
      {{"-o", "users.conf", "--templat", "t.conf"}, "unknown option --templat"},
      {{"-ousers.conf"}, "unknown option -ousers.conf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.error);
    const Outcome outcome = run(c.args);
    EXPECT_EQ(outcome.out, "");
    // Only the first line is looked at, since the text after it carries no time stamps. If
    // standard error were empty, npos + 1 would be 0, and the comparison would fail on an empty
    // list.
    const std::string first = outcome.err.substr(0, outcome.err.find('\n') + 1);
    EXPECT_EQ(messages(first), std::vector<std::string>{"error: " + c.error});
    EXPECT_EQ(outcome.exit_status, 2);
  }
  expect_users_as_they_were();
  // The file would be there if the first or the second -o had been acted on before the whole
  // command line was checked.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "other.conf"));
}

TEST_F(OutputFile, ATemplateAroundTheEntriesOnStandardOutput) {
  write_file(dir_ / "two.conf", "a\n# node-users entries\nb\n  # node-users entries\n");
  // Here the marker follows other text on its line. Only a line that holds nothing else but blanks
  // counts, so this template has none.
  write_file(dir_ / "inline.conf", "users = [ {user: a} # node-users entries\n]\n");
  // The marker is the last line and has no LF, so no text is left to come after the entries.
  write_file(dir_ / "last.conf", before_ + "# node-users entries");
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::vector<std::string> errors;
    int status;
  };
  // On standard output the text around the entries appears even when no line gave one, as bad.csv
  // shows; with -o such a run would leave the old file alone. A run stopped by an overlong line
  // ends without after_, so its output is not a whole file. The case of missing.conf names no node
  // list: a run that read standard input before it looked at the template would hang.
  const Case cases[] = {
      {{"--template", "t.conf", "a.csv"}, before_ + a_ + after_, {}, 0},
      {{"--template=t.conf", "a.csv"}, before_ + a_ + after_, {}, 0},
      {{"--template", "last.conf", "a.csv"}, before_ + a_, {}, 0},
      // The text after the entries comes once the inputs end, unless the run stopped before.
      {{"--template", "t.conf", "bad.csv"},
       before_ + after_,
       {file_error("bad.csv", 1, unsafe_name), no_entry},
       1},
      {{"--template", "t.conf", "a.csv", "long.csv"},
       before_ + a_,
       {file_error("long.csv", 1, too_long)},
       1},
      // A template that cannot serve: nothing is written, and the node list is not read.
      {{"--template", "two.conf", "a.csv"},
       "",
       {"error: two.conf: lines 2 and 4 both read \"# node-users entries\": the entries go in "
        "one place"},
       1},
      {{"--template", "inline.conf", "a.csv"},
       "",
       {"error: inline.conf: no line \"# node-users entries\" to put the entries in"},
       1},
      {{"--template", "missing.conf"},
       "",
       {"error: opening missing.conf: No such file or directory"},
       1},
      {{"--template", "dir"}, "", {"error: reading dir: Is a directory"}, 1},
  };
  for (const Case& c : cases) {
    std::string what = "node-users";
    for (const std::string& arg : c.args) what += " " + arg;
    SCOPED_TRACE(what);
    const Outcome outcome = run(c.args);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(messages(outcome.err), c.errors);
    EXPECT_EQ(outcome.exit_status, c.status);
  }
}

TEST_F(OutputFile, ATemplateHoldsAtMost16MiB) {
  const std::string largest = dir_ / "largest.conf";
  write_file(largest, "# node-users entries\n");
  // truncate() lengthens the file with zero bytes, so a template of exactly 16777216 bytes is made
  // without writing them out. The marker stays on its first line.
  ASSERT_EQ(truncate(largest.c_str(), 16 << 20), 0);
  const Outcome fits = run({"--template", "largest.conf", "a.csv"});
  EXPECT_EQ(fits.exit_status, 0) << fits.err;
  // The marker line, 20 characters and its LF, gives way to the entries. The two entries have 166
  // + 15 + 56 = 237 bytes each, so the output has 474 + 16777216 - 21 = 16777669 bytes.
  EXPECT_EQ(fits.out.size(), a_.size() + (16 << 20) - 21);
  ASSERT_EQ(truncate(largest.c_str(), (16 << 20) + 1), 0);
  const Outcome over = run({"--template", "largest.conf", "a.csv"});
  // The size is found to be too large before anything is written, so not even the start of the
  // template comes out.
  EXPECT_EQ(over.out, "");
  EXPECT_EQ(messages(over.err),
            std::vector<std::string>{
                "error: largest.conf: longer than 16777216 bytes, more than a template may hold"});
  EXPECT_EQ(over.exit_status, 1);
}

}  // namespace
