// Runs the built node-users as a user would: bytes on standard input; bytes on standard output
// and standard error and an exit status out.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_keys.h"
#include "test_process.h"

namespace {

using namespace std::chrono_literals;

const std::string program = NODE_USERS_PATH;

// The entry for a node, line by line as node-users documents it.
std::string entry(const std::string& name, const std::string& key) {
  // The name goes in as it is, with no escaping, and the same line serves both publish and
  // subscribe.
  const std::string allow =
      "\t\t\t\tallow: [\"central.>\",\"errorCentral.>\",\"" + name + ".>\"]\n";
  return "\n"
         "{\n"
         "\t# " +
         name +
         "\n"
         "\tnkey: " +
         key +
         "\n"
         "\tpermissions: {\n"
         "\t\tpublish: {\n" +
         allow +
         "\t\t}\n"
         "\t\tsubscribe: {\n" +
         allow +
         "\t\t}\n"
         "\t}\n"
         "}\n";
}

// The messages on standard error, each checked for its time stamp and stripped of it.
std::vector<std::string> messages(const std::string& err) {
  // Static, so the pattern is compiled once. Group 1 starts at "error: ", which leaves the stamp
  // out of what is compared.
  static const std::regex stamped(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (error: .*)$)");
  std::vector<std::string> found;
  std::size_t begin = 0;
  while (begin < err.size()) {
    std::size_t end = err.find('\n', begin);
    EXPECT_NE(end, std::string::npos) << "unterminated message: " << err.substr(begin);
    // An unterminated last message is taken up to the end of the text; begin then passes
    // err.size() and the loop ends.
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(begin, end - begin);
    std::smatch match;
    EXPECT_TRUE(std::regex_match(line, match, stamped)) << "not a stamped error: " << line;
    // After a failed match the match is empty, so the whole line is kept and shows up in the
    // caller's comparison.
    found.push_back(match.size() > 1 ? match[1].str() : line);
    begin = end + 1;
  }
  return found;
}

// One run of the program: input is all of standard input, out the exact bytes expected back. The
// errors are in order, without their stamps, and what labels a failure.
struct Case {
  const char* what;
  std::string input;
  std::string out;
  std::vector<std::string> errors;
  int status;
};

// These reasons are compared word for word, so a change to the program's wording fails the cases
// that use it.
const std::string no_marker = "no \"nkey-user=\" in field 3";
const std::string unsafe_name = "name holds '\"', '\\', '*', '>' or a control byte";
const std::string empty_name = "name is empty";
const std::string white_space = "name holds white space";
const std::string empty_token = "name starts or ends with '.' or holds '..'";
const std::string unsafe_key = "key holds a byte other than an ASCII letter or digit";
const std::string seed_key =
    "key is a private seed: put the seed's public key there, and keep the seed secret";
const std::string not_user_key = "key is not a user's public NKey";

std::string given_on(int line) { return "key already given on line " + std::to_string(line); }

std::string error_at(int line, const std::string& reason) {
  return "error: line " + std::to_string(line) + ": " + reason;
}

// Defined ahead of the table of cases, which is built from them: objects in one file are
// initialized in the order they are defined.
const std::string K1 = user_key(1), K2 = user_key(2), K3 = user_key(3);

// Ends in LF, so calls can be joined with + into an input of several lines. Cases about line
// endings spell out their line instead.
std::string node(const std::string& name, const std::string& key) {
  return "10.0.0.1," + name + ",nkey-user=" + key + "\n";
}

const std::vector<Case> cases = {
    {"empty input", "", "", {}, 0},
    {"one node", node("edge1", K1), entry("edge1", K1), {}, 0},
    {"CR LF", "10.0.0.1,edge1,nkey-user=" + K1 + "\r\n", entry("edge1", K1), {}, 0},
    {"final line without LF", "10.0.0.1,edge1,nkey-user=" + K1, entry("edge1", K1), {}, 0},
    {"final line with CR, no LF",
     "10.0.0.1,edge1,nkey-user=" + K1 + "\r",
     entry("edge1", K1),
     {},
     0},
    {"two CRs leave one, in the key: rejected",
     "a,n,nkey-user=" + K1 + "\r\r\n",
     "",
     {error_at(1, unsafe_key)},
     1},
    {"two CRs leave one, in field 4: kept out",
     "a,n,nkey-user=" + K1 + ",x\r\r\n",
     entry("n", K1),
     {},
     0},
    {"CR inside a name: rejected",
     "a,n\rm,nkey-user=" + K1 + "\n",
     "",
     {error_at(1, unsafe_name)},
     1},
    {"lines that are not node lines", "\n\r\nno commas\none,comma\n,\n", "", {}, 0},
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
    {"marker missing", "a,n," + K1 + "\n", "", {error_at(1, no_marker)}, 1},
    {"marker empty field", "a,n,\n", "", {error_at(1, no_marker)}, 1},
    {"marker in another case", "a,n,NKEY-USER=" + K1 + "\n", "", {error_at(1, no_marker)}, 1},
    {"marker only in field 4", "a,n,x,nkey-user=" + K1 + "\n", "", {error_at(1, no_marker)}, 1},
    {"quote in a name", node("n\"", K1), "", {error_at(1, unsafe_name)}, 1},
    {"backslash in a name", node("n\\", K1), "", {error_at(1, unsafe_name)}, 1},
    {"star name", node("*", K1), "", {error_at(1, unsafe_name)}, 1},
    {"> in a name", node("n.>", K1), "", {error_at(1, unsafe_name)}, 1},
    {"escape in a name", node("\x1b[2J", K1), "", {error_at(1, unsafe_name)}, 1},
    {"NUL in a name", node(std::string("n\0", 2), K1), "", {error_at(1, unsafe_name)}, 1},
    {"DEL in a name", node("n\x7f", K1), "", {error_at(1, unsafe_name)}, 1},
    {"empty name", ",,nkey-user=" + K1 + "\n", "", {error_at(1, empty_name)}, 1},
    {"blanks around a name", node(" node 1 ", K1), "", {error_at(1, white_space)}, 1},
    {"a blank alone", node(" ", K1), "", {error_at(1, white_space)}, 1},
    {"a queue group after the name", node("edge2.x q", K1), "", {error_at(1, white_space)}, 1},
    {"no-break space before another node's name",
     node("\xc2\xa0"
          "edge2",
          K1),
     "",
     {error_at(1, white_space)},
     1},
    {"ideographic space after a name",
     node("edge2\xe3\x80\x80", K1),
     "",
     {error_at(1, white_space)},
     1},
    {"line separator inside a name", node("a\xe2\x80\xa8z", K1), "", {error_at(1, white_space)}, 1},
    {"leading dot", node(".edge2", K1), "", {error_at(1, empty_token)}, 1},
    {"trailing dot", node("edge2.", K1), "", {error_at(1, empty_token)}, 1},
    {"two dots", node("edge2..x", K1), "", {error_at(1, empty_token)}, 1},
    {"variable as key", node("n", "$ADMIN"), "", {error_at(1, unsafe_key)}, 1},
    {"blank in a key", node("n", "K K"), "", {error_at(1, unsafe_key)}, 1},
    {"a second user smuggled in the key",
     node("n", K1 + "\r}\r{ user: admin; password: secret }\r{ nkey: " + K2),
     "",
     {error_at(1, unsafe_key)},
     1},
    {"non-ASCII key", node("n", K1.substr(0, 54) + "\xc3\x89"), "", {error_at(1, unsafe_key)}, 1},
    {"empty key", node("n", ""), "", {error_at(1, not_user_key)}, 1},
    {"key cut short", node("n", K1.substr(0, 55)), "", {error_at(1, not_user_key)}, 1},
    {"key with a character added", node("n", K1 + "A"), "", {error_at(1, not_user_key)}, 1},
    {"key in lower case", node("n", lower_case(K1)), "", {error_at(1, not_user_key)}, 1},
    {"key with a wrong checksum",
     node("n", broken_checksum(K1)),
     "",
     {error_at(1, not_user_key)},
     1},
    {"key with a digit outside base32",
     node("n", with_char(K1, 30, '0')),
     "",
     {error_at(1, not_user_key)},
     1},
    {"account key",
     node("n", encode_public_key(account_type, key_bytes(1))),
     "",
     {error_at(1, not_user_key)},
     1},
    {"server key",
     node("n", encode_public_key(server_type, key_bytes(1))),
     "",
     {error_at(1, not_user_key)},
     1},
    {"operator key",
     node("n", encode_public_key(operator_type, key_bytes(1))),
     "",
     {error_at(1, not_user_key)},
     1},
    {"key that reads as a number", node("n", "10"), "", {error_at(1, not_user_key)}, 1},
    {"key that reads as a boolean", node("n", "true"), "", {error_at(1, not_user_key)}, 1},
    {"a user's seed in place of the key",
     node("n", encode_seed(user_type, key_bytes(1))),
     "",
     {error_at(1, seed_key)},
     1},
    {"the name is checked before the key",
     node("", encode_seed(user_type, key_bytes(1))),
     "",
     {error_at(1, empty_name)},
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
    {"two keys under one name",
     node("n", K1) + node("n", K2),
     entry("n", K1) + entry("n", K2),
     {},
     0},
    {"rejections do not stop the run; lines count from 1, skipped ones too",
     "header\n" + node("*", K1) + "\n" + node("good", K1) + "c,d,e\n" + node("g", "$X") +
         node("again", K1),
     entry("good", K1),
     {error_at(2, unsafe_name), error_at(5, no_marker), error_at(6, unsafe_key),
      error_at(7, given_on(4))},
     1},
};

// Each case gets a process of its own, so line counts and given keys start afresh. The checks are
// EXPECTs, so one failing case does not hide the others.
TEST(NodeUsers, TurnsLinesIntoEntries) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome run = run_program(program, c.input);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(messages(run.err), c.errors);
    EXPECT_EQ(run.exit_status, c.status);
  }
}

TEST(NodeUsers, EntrySizeIsFixedTextPlusValues) {
  for (const auto& [name, key] : std::vector<std::pair<std::string, std::string>>{
           {"n", K1}, {"node-7", K2}, {std::string(300, 'x'), K3}}) {
    const Outcome run = run_program(program, "a," + name + ",nkey-user=" + key + "\n");
    // The name appears three times and the key once. With a 56-byte key, "n" gives 166 + 3 + 56 =
    // 225 bytes and the name of 300 gives 166 + 900 + 56 = 1122.
    EXPECT_EQ(run.out.size(), 166 + 3 * name.size() + key.size()) << name << "," << key;
  }
}

TEST(NodeUsers, IgnoresArguments) {
  const std::string input = node("n", K1);
  ChildOptions with_args;
  with_args.args = {"--help", "-x", "nodes.txt"};
  const Outcome run = run_program(program, input, with_args);
  EXPECT_EQ(run.out, entry("n", K1));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 0);
}

// A node line of exactly `size` bytes, `ending` not counted, with the name as padding.
std::string line_of(std::size_t size, const std::string& ending, std::string* name = nullptr) {
  const std::string head = "a,", tail = ",nkey-user=" + K1;
  // A CR in the ending counts towards size, an LF does not. The head takes 2 bytes and the tail 11
  // + 56, so 65535 leaves 65466 for the name, or 65465 with a CR. A size below that fixed part
  // would wrap around, as the subtraction is unsigned.
  const std::string padding(size - head.size() - tail.size() - (ending.starts_with('\r') ? 1 : 0),
                            'n');
  if (name != nullptr) *name = padding;
  return head + padding + tail + ending;
}

TEST(NodeUsers, LongestLineIs65535Bytes) {
  // The line before shows that entries ahead of an overlong line are still written; the line after
  // shows whether reading went on.
  const std::string before = node("before", K2);
  const std::string after = node("after", K3);
  const std::string too_long =
      error_at(2, "longer than 65535 bytes; the input after it is not read");
  struct Limit {
    const char* what;
    std::size_t size;  // bytes before the LF, a CR counted
    std::string ending;
    bool fits;
  };
  // Each ending is tried on both sides of the limit, with and without an LF, since the end of
  // input closes a line too.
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
    std::string name;
    const std::string line = line_of(limit.size, limit.ending, &name);
    // Without an LF the tested line must come last: any text added would become part of it.
    const bool last = !limit.ending.ends_with('\n');
    const Outcome run = run_program(program, before + line + (last ? "" : after));
    if (limit.fits) {
      EXPECT_EQ(run.out, entry("before", K2) + entry(name, K1) + (last ? "" : entry("after", K3)));
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(run.exit_status, 0);
    } else {
      // The entry for "after" must be missing as well: an overlong line ends the reading, where
      // other rejected lines are merely passed over.
      EXPECT_EQ(run.out, entry("before", K2));
      EXPECT_EQ(messages(run.err), std::vector<std::string>{too_long});
      EXPECT_EQ(run.exit_status, 1);
    }
  }
}

TEST(NodeUsers, ReadErrorIsReported) {
  // A directory can be opened for reading, but read on it fails with EISDIR, which gives a read
  // error without special files or permissions.
  const int directory = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  ChildOptions options;
  options.stdin_fd = directory;
  const Outcome run = Child(program, options).finish();
  close(directory);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(messages(run.err),
            std::vector<std::string>{"error: reading standard input: Is a directory"});
  EXPECT_EQ(run.exit_status, 1);
}

// Input of `count` node lines, each for a different node.
std::string many_lines(int count) {
  std::string input;
  // The key depends on i, so no line is rejected as a repeat. The remainder keeps the address
  // octet within 0 to 255; addresses repeat from the 257th line on, which does no harm since they
  // are not part of an entry.
  for (int i = 0; i < count; ++i) {
    input += "10.0." + std::to_string(i % 256) + ".1,node" + std::to_string(i) +
             ",nkey-user=" + user_key(static_cast<std::uint64_t>(i)) + "\n";
  }
  return input;
}

TEST(NodeUsers, WriteErrorStopsTheRunAndIsReportedOnce) {
  // On Linux, writes to /dev/full fail with ENOSPC, as on a full disk.
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ChildOptions options;
  options.stdout_fd = full;
  // Three lines, so a program that carried on after the first failure would have more to write and
  // could report it again.
  const Outcome run = run_program(program, many_lines(3), options);
  close(full);
  EXPECT_EQ(messages(run.err),
            std::vector<std::string>{"error: writing standard output: No space left on device"});
  EXPECT_EQ(run.exit_status, 1);
}

// Writing to a pipe that nobody reads raises SIGPIPE, which by default kills the process before it
// can report anything. Where the signal is ignored, write fails with EPIPE instead and the program
// has to report that itself.
TEST(NodeUsers, ClosedReader) {
  for (const bool ignore_sigpipe : {false, true}) {
    SCOPED_TRACE(ignore_sigpipe ? "SIGPIPE ignored" : "SIGPIPE at its default");
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    // The read end is closed before the child starts, so its first write already finds no reader
    // and timing plays no part.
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
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(run.signal, SIGPIPE);
    }
  }
}

TEST(NodeUsers, NonBlockingOutputWithASlowReaderLosesNothing) {
  // The entries come to 4,946,670 bytes, far more than the usual 64 KiB of a Linux pipe, so the
  // pipe fills up again and again.
  const std::string input = many_lines(20000);
  // An ordinary run of the same input serves as the reference. The test stops if it failed, since
  // there would be nothing sound to compare with.
  const Outcome blocking = run_program(program, input);
  ASSERT_EQ(blocking.exit_status, 0);

  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  // A write to the full pipe now fails with EAGAIN instead of waiting. The flag belongs to the
  // open pipe end and not to the descriptor number, so it holds for the child's copy as well.
  ASSERT_EQ(fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK), 0);
  std::string received;
  // The reader must run beside the child: nobody else empties the pipe, and the child cannot
  // finish while it is full.
  std::thread slow_reader([&] {
    char block[4096];
    ssize_t got;
    while ((got = read(pipe_fds[0], block, sizeof block)) > 0) {
      received.append(block, static_cast<std::size_t>(got));
      // Full blocks of 4096 keep the total a multiple of 16, so the reader pauses after them and
      // falls behind; after most odd-sized reads it goes straight on.
      if (received.size() % 16 == 0) std::this_thread::sleep_for(50us);
    }
  });
  ChildOptions options;
  options.stdout_fd = pipe_fds[1];
  const Outcome run = run_program(program, input, options);
  // The reader stops only when every write end is closed. This copy has to go before the join, or
  // both threads would wait forever; the read end stays open until the reader is done with it.
  close(pipe_fds[1]);
  slow_reader.join();
  close(pipe_fds[0]);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(received.size(), blocking.out.size());
  // Compared as a bool, so a difference does not print megabytes of output; the sizes above give a
  // first hint.
  EXPECT_TRUE(received == blocking.out);
}

// Each entry is awaited before the next line is sent, with the input still open. A program that
// held its output back until the end of input, or until a buffer filled, would fail here.
TEST(NodeUsers, EntryComesWhileTheInputStaysOpen) {
  Child child(program);
  for (const auto& [name, key] : {std::pair{"first", K1}, std::pair{"second", K2}}) {
    ASSERT_TRUE(child.write_in(node(name, key)));
    const std::string expected = entry(name, key);
    EXPECT_EQ(child.read_out(expected.size(), 10s), expected);
  }
  const Outcome rest = child.finish();
  // Both entries were read in the loop, so anything left over would be output that nobody asked
  // for.
  EXPECT_EQ(rest.out, "");
  EXPECT_EQ(rest.exit_status, 0);
}

}  // namespace
