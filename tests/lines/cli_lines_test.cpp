// Runs the built node-users on node lists as a user would: each line's entry or message, the
// line limit, and what reading and writing the standard streams can meet.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/cli.h"

namespace {

using namespace std::chrono_literals;
using namespace expected;
using namespace cli;

const std::vector<Case> cases = {
    {"empty input", {}, "", "", {no_entry}, 1},
    {"one node", {}, node("edge1", K1), entry("edge1", K1), {}, 0},
    {"CR LF", {}, "10.0.0.1,edge1,nkey-user=" + K1 + "\r\n", entry("edge1", K1), {}, 0},
    {"CR LF on every line",
     {},
     "10.0.0.1,edge1,nkey-user=" + K1 + "\r\n10.0.0.2,edge2,nkey-user=" + K2 +
         "\r\n10.0.0.3,edge3,nkey-user=" + K3 + "\r\n",
     entry("edge1", K1) + entry("edge2", K2) + entry("edge3", K3),
     {},
     0},
    {"final line without LF", {}, "10.0.0.1,edge1,nkey-user=" + K1, entry("edge1", K1), {}, 0},
    {"final line with CR, no LF",
     {},
     "10.0.0.1,edge1,nkey-user=" + K1 + "\r",
     entry("edge1", K1),
     {},
     0},
    {"two CRs leave one, in the key: rejected",
     {},
     "a,n,nkey-user=" + K1 + "\r\r\n",
     "",
     {error_at(1, unsafe_key), no_entry},
     1},
    {"two CRs leave one, in field 4: kept out",
     {},
     "a,n,nkey-user=" + K1 + ",x\r\r\n",
     entry("n", K1),
     {},
     0},
    {"CR inside a name: rejected",
     {},
     "a,n\rm,nkey-user=" + K1 + "\n",
     "",
     {error_at(1, unsafe_name), no_entry},
     1},
    {"lines that are not node lines", {}, "\n\r\nno commas\none,comma\n,\n", "", {no_entry}, 1},
    {"the key marker in a line of fewer than three fields",
     {},
     "edge-par-01,nkey-user=" + K1 + "\n10.0.0.1\tedge1\tnkey-user=" + K2 +
         "\n10.0.0.2;edge2;nkey-user=" + K3 + "\nnkey-user=\n" + node("edge3", user_key(4)),
     entry("edge3", user_key(4)),
     {error_at(1, marker_in_short_line), error_at(2, marker_in_short_line),
      error_at(3, marker_in_short_line), error_at(4, marker_in_short_line)},
     1},
    {"a short line that holds the marker in another case",
     {},
     "a,NKEY-USER=" + K1 + "\n" + node("edge1", K2),
     entry("edge1", K2),
     {},
     0},
    {"fourth field ignored",
     {},
     "a,n,nkey-user=" + K1 + ",nkey-user=" + K2 + ",x\n",
     entry("n", K1),
     {},
     0},
    {"bytes before the marker dropped",
     {},
     "a,n,junk nkey-user=" + K1 + "\n",
     entry("n", K1),
     {},
     0},
    {"second marker ends the key",
     {},
     "a,n,nkey-user=" + K1 + "nkey-user=" + K2 + "\n",
     entry("n", K1),
     {},
     0},
    {"the address shows nowhere",
     {},
     "10.99.88.77,n,nkey-user=" + K1 + "\n",
     entry("n", K1),
     {},
     0},
    {"empty address", {}, ",n,nkey-user=" + K1 + "\n", entry("n", K1), {}, 0},
    {"input order kept", {}, node("z", K1) + node("a", K2), entry("z", K1) + entry("a", K2), {}, 0},
    {"harmless bytes in a name",
     {},
     node("{n}#$\xc3\xbc\xff[].x", K1),
     entry("{n}#$\xc3\xbc\xff[].x", K1),
     {},
     0},
    // Format characters are no white space, but do not show: the first is told.
    {"characters that are not white space",
     {},
     node("\xe2\x80\x8b\xef\xbb\xbf", K1),
     entry("\xe2\x80\x8b\xef\xbb\xbf", K1),
     {"warning: line 1: " + invisible("200B")},
     0},
    {"a right-to-left override, and a soft hyphen after it",
     {},
     node("edge\xe2\x80\xae"
          "1\xc2\xad",
          K1),
     entry("edge\xe2\x80\xae"
           "1\xc2\xad",
           K1),
     {"warning: line 1: " + invisible("202E")},
     0},
    {"a tag character, beyond the first plane, after another node's name",
     {},
     node("edge2", K2) + node("edge2\xf3\xa0\x80\x81", K1),
     entry("edge2", K2) + entry("edge2\xf3\xa0\x80\x81", K1),
     {"warning: line 2: " + invisible("E0001")},
     0},
    {"broken UTF-8 and letters beyond ASCII hide nothing",
     {},
     node("caf\xc3\xa9\xe2\x80\xff\xed\xa0\x80", K1),
     entry("caf\xc3\xa9\xe2\x80\xff\xed\xa0\x80", K1),
     {},
     0},
    {"marker missing", {}, "a,n," + K1 + "\n", "", {error_at(1, header_row), no_entry}, 1},
    {"marker empty field", {}, "a,n,\n", "", {error_at(1, header_row), no_entry}, 1},
    {"marker missing after line 1",
     {},
     node("edge1", K1) + "a,n,\n",
     entry("edge1", K1),
     {error_at(2, no_marker)},
     1},
    {"marker in another case",
     {},
     "a,n,NKEY-USER=" + K1 + "\n",
     "",
     {error_at(1, header_row), no_entry},
     1},
    {"marker only in field 4",
     {},
     "a,n,x,nkey-user=" + K1 + "\n",
     "",
     {error_at(1, no_marker), no_entry},
     1},
    {"quote in a name", {}, node("n\"", K1), "", {error_at(1, unsafe_name), no_entry}, 1},
    {"a quoted CSV line",
     {},
     "\"10.0.0.1\",\"edge1\",\"nkey-user=" + K1 + "\"\n",
     "",
     {error_at(1, quoted_name), no_entry},
     1},
    {"a name in quotes", {}, node("\"\"", K1), "", {error_at(1, quoted_name), no_entry}, 1},
    {"a quote at one end only",
     {},
     node("\"edge1", K1),
     "",
     {error_at(1, unsafe_name), no_entry},
     1},
    {"backslash in a name", {}, node("n\\", K1), "", {error_at(1, unsafe_name), no_entry}, 1},
    {"star name", {}, node("*", K1), "", {error_at(1, unsafe_name), no_entry}, 1},
    {"> in a name", {}, node("n.>", K1), "", {error_at(1, unsafe_name), no_entry}, 1},
    {"escape in a name", {}, node("\x1b[2J", K1), "", {error_at(1, unsafe_name), no_entry}, 1},
    {"NUL in a name",
     {},
     node(std::string("n\0", 2), K1),
     "",
     {error_at(1, unsafe_name), no_entry},
     1},
    {"DEL in a name", {}, node("n\x7f", K1), "", {error_at(1, unsafe_name), no_entry}, 1},
    {"empty name", {}, ",,nkey-user=" + K1 + "\n", "", {error_at(1, empty_name), no_entry}, 1},
    {"blanks around a name", {}, node(" node 1 ", K1), "", {error_at(1, white_space), no_entry}, 1},
    {"a blank alone", {}, node(" ", K1), "", {error_at(1, white_space), no_entry}, 1},
    {"a queue group after the name",
     {},
     node("edge2.x q", K1),
     "",
     {error_at(1, white_space), no_entry},
     1},
    {"no-break space before another node's name",
     {},
     node("\xc2\xa0"
          "edge2",
          K1),
     "",
     {error_at(1, white_space), no_entry},
     1},
    {"ideographic space after a name",
     {},
     node("edge2\xe3\x80\x80", K1),
     "",
     {error_at(1, white_space), no_entry},
     1},
    {"line separator inside a name",
     {},
     node("a\xe2\x80\xa8z", K1),
     "",
     {error_at(1, white_space), no_entry},
     1},
    {"leading dot", {}, node(".edge2", K1), "", {error_at(1, empty_token), no_entry}, 1},
    {"trailing dot", {}, node("edge2.", K1), "", {error_at(1, empty_token), no_entry}, 1},
    {"two dots", {}, node("edge2..x", K1), "", {error_at(1, empty_token), no_entry}, 1},
    {"variable as key", {}, node("n", "$ADMIN"), "", {error_at(1, unsafe_key), no_entry}, 1},
    {"blank in a key", {}, node("n", "K K"), "", {error_at(1, unsafe_key), no_entry}, 1},
    {"a second user smuggled in the key",
     {},
     node("n", K1 + "\r}\r{ user: admin; password: secret }\r{ nkey: " + K2),
     "",
     {error_at(1, unsafe_key), no_entry},
     1},
    {"non-ASCII key",
     {},
     node("n", K1.substr(0, 54) + "\xc3\x89"),
     "",
     {error_at(1, unsafe_key), no_entry},
     1},
    {"empty key", {}, node("n", ""), "", {error_at(1, empty_key), no_entry}, 1},
    {"key cut short",
     {},
     node("n", K1.substr(0, 55)),
     "",
     {error_at(1, key_length(55)), no_entry},
     1},
    {"key with a character added",
     {},
     node("n", K1 + "A"),
     "",
     {error_at(1, key_length(57)), no_entry},
     1},
    {"key pasted twice", {}, node("n", K1 + K1), "", {error_at(1, key_length(112)), no_entry}, 1},
    {"key of one character", {}, node("n", "U"), "", {error_at(1, key_length(1)), no_entry}, 1},
    {"key in lower case",
     {},
     node("n", lower_case(K1)),
     "",
     {error_at(1, lower_case_key), no_entry},
     1},
    {"key with one lower-case letter",
     {},
     node("n", with_char(K1, 9, 'q')),
     "",
     {error_at(1, lower_case_key), no_entry},
     1},
    {"key with a wrong checksum",
     {},
     node("n", broken_checksum(K1)),
     "",
     {error_at(1, bad_checksum), no_entry},
     1},
    {"key with a digit outside base32",
     {},
     node("n", with_char(K1, 30, '0')),
     "",
     {error_at(1, not_user_key), no_entry},
     1},
    {"account key",
     {},
     node("n", encode_public_key(account_type, key_bytes(1))),
     "",
     {error_at(1, not_user_key), no_entry},
     1},
    {"server key",
     {},
     node("n", encode_public_key(server_type, key_bytes(1))),
     "",
     {error_at(1, not_user_key), no_entry},
     1},
    {"operator key",
     {},
     node("n", encode_public_key(operator_type, key_bytes(1))),
     "",
     {error_at(1, not_user_key), no_entry},
     1},
    {"key that reads as a number",
     {},
     node("n", "10"),
     "",
     {error_at(1, key_length(2)), no_entry},
     1},
    {"key that reads as a boolean",
     {},
     node("n", "true"),
     "",
     {error_at(1, key_length(4)), no_entry},
     1},
    {"key of 56 letters and digits, not base32",
     {},
     node("n", std::string(55, 'U') + "1"),
     "",
     {error_at(1, not_user_key), no_entry},
     1},
    {"a user's seed in place of the key",
     {},
     node("n", encode_seed(user_type, key_bytes(1))),
     "",
     {error_at(1, seed_key), no_entry},
     1},
    {"the name is checked before the key",
     {},
     node("", encode_seed(user_type, key_bytes(1))),
     "",
     {error_at(1, empty_name), no_entry},
     1},
    {"a line three times",
     {},
     node("n", K1) + node("n", K1) + node("n", K1),
     entry("n", K1),
     {error_at(2, given_on(1)), error_at(3, given_on(1))},
     1},
    {"the same key under another name, lines counted from 1",
     {},
     "header\n\n" + node("edge1", K1) + node("edge2", K1),
     entry("edge1", K1),
     {error_at(4, given_on(3))},
     1},
    {"a key on a rejected line is not taken",
     {},
     node("", K1) + node("edge1", K1),
     entry("edge1", K1),
     {error_at(1, empty_name)},
     1},
    {"two keys under one name: both get entries, with a warning",
     {},
     node("n", K1) + node("n", K2),
     entry("n", K1) + entry("n", K2),
     {same_name_at(2, 1)},
     0},
    {"the same name wins over an earlier overlap",
     {},
     node("a.b", K1) + node("a", K2) + node("a", K3) + node("a.b.c", user_key(4)),
     entry("a.b", K1) + entry("a", K2) + entry("a", K3) + entry("a.b.c", user_key(4)),
     {overlap_at(2, 1), same_name_at(3, 2), overlap_at(4, 1)},
     0},
    {"a name given on a rejected line is not given",
     {},
     node("n", "x") + node("n", K1),
     entry("n", K1),
     {error_at(1, key_length(1))},
     1},
    {"rejections do not stop the run; lines count from 1, skipped ones too",
     {},
     "header\n" + node("*", K1) + "\n" + node("good", K1) + "c,d,e\n" + node("g", "$X") +
         node("again", K1),
     entry("good", K1),
     {error_at(2, unsafe_name), error_at(5, no_marker), error_at(6, unsafe_key),
      error_at(7, given_on(4))},
     1},

    // NATS's own subjects, and names no host has.
    {"JetStream's API", {}, node("$JS", K1), "", {error_at(1, reserved_name), no_entry}, 1},
    {"a JetStream subject", {}, node("$JS.API", K1), "", {error_at(1, reserved_name), no_entry}, 1},
    {"replies", {}, node("_INBOX", K1), "", {error_at(1, reserved_name), no_entry}, 1},
    {"a lone $", {}, node("$", K1), "", {error_at(1, reserved_name), no_entry}, 1},
    {"a lone _", {}, node("_", K1), "", {error_at(1, reserved_name), no_entry}, 1},
    {"$ and _ inside a name",
     {},
     node("edge$1", K1) + node("edge_1", K2) + node("a._INBOX", K3),
     entry("edge$1", K1) + entry("edge_1", K2) + entry("a._INBOX", K3),
     {},
     0},
    {"a name of 255 bytes",
     {},
     node(std::string(255, 'n'), K1),
     entry(std::string(255, 'n'), K1),
     {},
     0},
    {"a name of 256 bytes",
     {},
     node(std::string(256, 'n'), K1),
     "",
     {error_at(1, long_name), no_entry},
     1},
    {"the dot rule comes before the reserved rule",
     {},
     node(".$JS", K1),
     "",
     {error_at(1, empty_token), no_entry},
     1},

    // A byte order mark, as spreadsheets write it at the start of an export.
    {"a byte order mark before a comment",
     {},
     "\xef\xbb\xbf# address,name,key\n" + node("edge1", K1),
     entry("edge1", K1),
     {},
     0},
    {"a byte order mark before a node line",
     {},
     "\xef\xbb\xbf" + node("edge1", K1),
     entry("edge1", K1),
     {},
     0},
    {"a byte order mark alone", {}, "\xef\xbb\xbf", "", {no_entry}, 1},
    {"a byte order mark on a later line stays",
     {},
     node("edge1", K1) + "\xef\xbb\xbf# 10.0.0.2,edge2,nkey-user=" + K2 + "\n",
     entry("edge1", K1) + entry("edge2", K2),
     {},
     0},
    {"two byte order marks: the second stays",
     {},
     "\xef\xbb\xbf\xef\xbb\xbf# a,b,c\n" + node("edge1", K1),
     entry("edge1", K1),
     {error_at(1, header_row)},
     1},
    {"a byte order mark cut short is no mark",
     {},
     "\xef\xbb# a,b,c\n" + node("edge1", K1),
     entry("edge1", K1),
     {error_at(1, header_row)},
     1},
    {"a byte order mark cut short, alone", {}, "\xef\xbb", "", {no_entry}, 1},

    // Comments.
    {"a commented node",
     {},
     "#" + node("edge1", K1) + node("edge2", K2),
     entry("edge2", K2),
     {},
     0},
    {"comment lines of any kind, counted",
     {},
     "#\n#\r\n# a,b,c\n##,$,nkey-user=\n" + node("edge2", K2) + node("", K1),
     entry("edge2", K2),
     {error_at(6, empty_name)},
     1},
    {"'#' after a blank is no comment",
     {},
     " #10.0.0.1,edge1,nkey-user=" + K1 + "\n",
     entry("edge1", K1),
     {},
     0},
    {"a CR before the '#' is no comment",
     {},
     "\r#10.0.0.1,edge1,nkey-user=" + K1 + "\n",
     entry("edge1", K1),
     {},
     0},
    {"a header row is reported",
     {},
     "address,name,key\n" + node("edge1", K1),
     entry("edge1", K1),
     {error_at(1, header_row)},
     1},

    // Runs that write no entry.
    {"only comments", {}, "# edge1\n#\n", "", {no_entry}, 1},
    {"only short lines", {}, "a,b\nc\n", "", {no_entry}, 1},
    {"every line rejected",
     {},
     node("*", K1) + node("n", "x"),
     "",
     {error_at(1, unsafe_name), error_at(2, key_length(1)), no_entry},
     1},

    // Overlapping subjects: told, not refused.
    {"a name below an earlier one",
     {},
     node("site1", K1) + node("site1.edge", K2),
     entry("site1", K1) + entry("site1.edge", K2),
     {overlap_at(2, 1)},
     0},
    {"a name above an earlier one",
     {},
     node("site1.edge.a", K1) + node("site1", K2),
     entry("site1.edge.a", K1) + entry("site1", K2),
     {overlap_at(2, 1)},
     0},
    {"the first line it overlaps",
     {},
     node("x", K1) + node("a.b", K2) + node("a.c", K3) + node("a", user_key(4)),
     entry("x", K1) + entry("a.b", K2) + entry("a.c", K3) + entry("a", user_key(4)),
     {overlap_at(4, 2)},
     0},
    {"look-alikes that share no subject",
     {},
     node("site1", K1) + node("site10", K2) + node("a.b", K3) + node("a.bc", user_key(4)) +
         node("b.a", user_key(5)) + node("Site1", user_key(6)),
     entry("site1", K1) + entry("site10", K2) + entry("a.b", K3) + entry("a.bc", user_key(4)) +
         entry("b.a", user_key(5)) + entry("Site1", user_key(6)),
     {},
     0},
    {"a rejected line's name is not kept",
     {},
     node("edge1", "x") + node("edge1", K1),
     entry("edge1", K1),
     {error_at(1, key_length(1))},
     1},
    {"nor a repeated key's",
     {},
     node("edge1", K1) + node("edge2", K1) + node("edge2", K2),
     entry("edge1", K1) + entry("edge2", K2),
     {error_at(2, given_on(1))},
     1},
};

TEST(NodeUsers, TurnsLinesIntoEntries) {
  // The rows share this one test, so a new case needs only a new row, and a filter on test names
  // runs the whole table or none of it.
  for (const Case& c : cases) expect(c);
}

// An entry grows by three bytes for each byte of the name and by one for each byte of the key; 166
// bytes are the same in each. For "n" and a key of 56 characters that makes 166 + 3 + 56 = 225,
// for "node-7" 166 + 18 + 56 = 240. The address adds nothing. Whoever changes the fixed text of an
// entry must change the 166 too.
TEST(NodeUsers, EntrySizeIsFixedTextPlusValues) {
  // Names of 1 and 255 bytes are the shortest and the longest that the table above lets through,
  // so the sum is checked at both ends of the range: the last one gives 166 + 765 + 56 = 987.
  for (const auto& [name, key] : std::vector<std::pair<std::string, std::string>>{
           {"n", K1}, {"node-7", K2}, {std::string(255, 'x'), K3}}) {
    const Outcome run = run_program(program, "a," + name + ",nkey-user=" + key + "\n");
    EXPECT_EQ(run.out.size(), 166 + 3 * name.size() + key.size()) << name << "," << key;
  }
}

// The limit holds for the bytes before the LF, and a CR uses up one of them although it is dropped
// from the key. So 65535 bytes and an LF fit, and 65536 do not, whether or not the last of them is
// a CR. A line over the limit ends the run instead of being skipped like a rejected one.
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
    // Without an LF the line has to be the last of the input, as any text put after it would
    // become part of the same line. With the ending "\r", for example, `last` is true and the
    // `after` line is left out of both the input and the expected output.
    const bool last = !limit.ending.ends_with('\n');
    const Outcome run = run_program(program, before + line + (last ? "" : after));
    if (limit.fits) {
      EXPECT_EQ(run.out, entry("before", K2) + entry("n", K1) + (last ? "" : entry("after", K3)));
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(run.exit_status, 0);
    } else {
      // For "65536 with LF" the input goes on with the good `after` line. That its entry is
      // missing here is what shows that the run stopped at the long line.
      EXPECT_EQ(run.out, entry("before", K2));
      // no_entry is not among the messages, since the entry for `before` was already written when
      // the run stopped.
      EXPECT_EQ(messages(run.err), std::vector<std::string>{line_too_long});
      EXPECT_EQ(run.exit_status, 1);
    }
  }
}

TEST(NodeUsers, ReadErrorIsReported) {
  // A directory can be opened for reading, but read() on it fails with EISDIR. That gives a read
  // error on the very first read, before a single byte of input.
  const int directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  ChildOptions options;
  options.stdin_fd = directory;
  const Outcome run = Child(program, options).finish();
  close(directory);
  EXPECT_EQ(run.out, "");
  // Both messages are due: the read that failed and, as no line came in before it, the run without
  // an entry. Where an entry was written before the error, as in
  // ALineCutShortByAReadErrorGetsNoEntry, only the first is expected.
  EXPECT_EQ(messages(run.err),
            (std::vector<std::string>{"error: reading standard input: Is a directory", no_entry}));
  EXPECT_EQ(run.exit_status, 1);
}

// A loopback TCP connection that has sent `bytes` and then been reset; the end that received
// them, to be read.
int reset_connection(const std::string& bytes) {
  // One thread can play both ends, because the kernel completes a connection to a listening socket
  // by itself and keeps it in the backlog until accept4 takes it. The checks are EXPECTs, since an
  // ASSERT returns without a value and can't be used in a function that returns an int.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  EXPECT_EQ(listen(listener, 1), 0);
  // The port was left at 0, which has bind pick a free one, so that test runs side by side don't
  // clash. getsockname writes the port picked into `address`; without this step the connect below
  // would still aim at port 0.
  EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const int sender = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(connect(sender, reinterpret_cast<sockaddr*>(&address), size), 0);
  const int received = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  // An accepted connection doesn't need its listener any more, so this leaves `received` as it is.
  close(listener);
  // Nobody reads yet, so the bytes must fit into the buffers of the two sockets. A text much
  // larger than those would block here for good, as the caller gets the reading end only after
  // this function returns.
  EXPECT_EQ(write(sender, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // Closing with a zero linger time sends a reset instead of the end of the stream. The bytes
  // sent before it are still read first.
  const linger abort{.l_onoff = 1, .l_linger = 0};
  EXPECT_EQ(setsockopt(sender, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  close(sender);
  // The caller owns the descriptor and has to close it. It is -1 if accept4 failed.
  return received;
}

// The second line has a valid name and a whole key and lacks only its LF. At a normal end of input
// such a line gets its entry, as the row "final line without LF" shows. After a read error it
// can't be known whether more bytes were to come, so the same text must get none.
TEST(NodeUsers, ALineCutShortByAReadErrorGetsNoEntry) {
  // The name of a node whose subjects lie below the one cut short's ("site1.edge" to "site1").
  const int input = reset_connection(node("edge1", K1) + "10.0.0.2,site1,nkey-user=" + K2);
  // reset_connection notes a failure but still returns, so a bad descriptor has to be stopped
  // here, before the program is started on it.
  ASSERT_GE(input, 0);
  ChildOptions options;
  options.stdin_fd = input;
  const Outcome run = Child(program, options).finish();
  close(input);
  EXPECT_EQ(run.out, entry("edge1", K1));
  // The line cut short gets no message of its own, and no_entry is not due, because the entry for
  // edge1 was written before the error.
  EXPECT_EQ(messages(run.err),
            std::vector<std::string>{"error: reading standard input: Connection reset by peer"});
  EXPECT_EQ(run.exit_status, 1);
}

TEST(NodeUsers, WriteErrorStopsTheRunAndIsReportedOnce) {
  // This device opens for writing like a file, but each write to it fails with ENOSPC, so the
  // error comes without a disk having to be filled.
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ChildOptions options;
  options.stdout_fd = full;
  const Outcome run = run_program(program, many_lines(3), options);
  close(full);
  // The input has several lines, yet one message is expected: a run that went on after the failed
  // write could report the same error again. Nor is no_entry added to it, though no entry reached
  // the output.
  EXPECT_EQ(messages(run.err),
            std::vector<std::string>{"error: writing standard output: No space left on device"});
  EXPECT_EQ(run.exit_status, 1);
}

// What a write to a pipe without a reader does depends on the signal's disposition, which the
// program inherits at its start. At the default, SIGPIPE kills the process; if it is ignored, the
// write fails with EPIPE and the program has to handle that as an ordinary write error.
TEST(NodeUsers, ClosedReader) {
  for (const bool ignore_sigpipe : {false, true}) {
    SCOPED_TRACE(ignore_sigpipe ? "SIGPIPE ignored" : "SIGPIPE at its default");
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    // Closed before the program starts, so that no reader is left and the first write already
    // meets the broken pipe. Closed later, the outcome would hang on timing, as a short output
    // fits into the pipe's buffer.
    close(pipe_fds[0]);
    ChildOptions options;
    options.stdout_fd = pipe_fds[1];
    options.ignore_sigpipe = ignore_sigpipe;
    const Outcome run = run_program(program, many_lines(3), options);
    close(pipe_fds[1]);
    if (ignore_sigpipe) {
      EXPECT_EQ(messages(run.err),
                std::vector<std::string>{"error: writing standard output: Broken pipe"});
      EXPECT_EQ(run.exit_status, 1);
    } else {
      // The signal ends the process inside the write, before it can report anything. So the
      // standard error is empty, and the signal is checked in place of an exit status.
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(run.signal, SIGPIPE);
    }
  }
}

// Once a non-blocking pipe is full, a write takes only part of the bytes or fails with EAGAIN, and
// a program that took this for an error, or for a finished write, would lose output. A first run
// of the same input without such a pipe gives the text to compare with. An entry has at least 166
// + 3 + 56 = 225 bytes, so 20000 of them come to 4.5 MB, far more than the 64 KiB a Linux pipe
// holds by default.
TEST(NodeUsers, NonBlockingOutputWithASlowReaderLosesNothing) {
  const std::string input = many_lines(20000);
  const Outcome blocking = run_program(program, input);
  ASSERT_EQ(blocking.exit_status, 0);

  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  // The flag belongs to the open end of the pipe and not to a descriptor number, so it also holds
  // for the program that inherits this end. The read end is left blocking, which lets the thread
  // below simply wait for data.
  ASSERT_EQ(fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK), 0);
  std::string received;
  // The thread has to run before the program does, since nothing else empties the pipe and the run
  // would never finish. From here to the join there must be no ASSERT: returning early would
  // destroy a thread that can still be joined, which ends the whole test process.
  std::thread slow_reader([&] {
    char block[4096];
    ssize_t got;
    // The loop ends when read returns 0, which happens only after the last copy of the write end
    // is closed, in the program and in this process.
    while ((got = read(pipe_fds[0], block, sizeof block)) > 0) {
      received.append(block, static_cast<std::size_t>(got));
      // Full blocks of 4096 bytes keep the total a multiple of 16, so the reader pauses after each
      // and falls behind. After a shorter read the total may be 4100, say, which leaves 4, and the
      // loop goes on without a pause.
      if (received.size() % 16 == 0) std::this_thread::sleep_for(50us);
    }
  });
  ChildOptions options;
  options.stdout_fd = pipe_fds[1];
  const Outcome run = run_program(program, input, options);
  // This must come before the join. While this process holds its own copy of the write end, the
  // reader never sees the end of the stream, and the join would wait for ever.
  close(pipe_fds[1]);
  slow_reader.join();
  close(pipe_fds[0]);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 0);
  // The join has ended the only writer of `received`, so it can be read here without a lock. The
  // sizes come first, so that lost bytes show up as two numbers; the texts are compared with ==,
  // because a failed EXPECT_EQ would print megabytes of them.
  EXPECT_EQ(received.size(), blocking.out.size());
  EXPECT_TRUE(received == blocking.out);
}

// The entry for a line has to come out while the input is still open. A program that held its
// output back until a buffer was full or the input ended would leave read_out waiting for its
// whole ten seconds. The second round shows that it goes on reading and writing after the first
// entry.
TEST(NodeUsers, EntryComesWhileTheInputStaysOpen) {
  Child child(program);
  for (const auto& [name, key] : {std::pair{"first", K1}, std::pair{"second", K2}}) {
    ASSERT_TRUE(child.write_in(node(name, key)));
    // The length of the entry says how many bytes to wait for. Asking for more would run into the
    // time limit, as the program writes nothing further until it gets another line.
    const std::string expected = entry(name, key);
    EXPECT_EQ(child.read_out(expected.size(), 10s), expected);
  }
  const Outcome rest = child.finish();
  // Both entries have been read by now, so anything left here, such as an entry written a second
  // time at the end of the input, is an error.
  EXPECT_EQ(rest.out, "");
  EXPECT_EQ(rest.exit_status, 0);
}

}  // namespace
