/*
 * Runs the program for the command-line tests and compares what it gave with a Case. A case goes
 * through run, which starts the child and waits for it, and then messages, which strips the time
 * stamps so that errors compare as plain text. The remaining functions build long or numerous
 * input lines and the messages expected for them.
 */
#include "support/cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <regex>

namespace cli {

using namespace std::chrono_literals;

Outcome run(const std::vector<std::string>& args, const std::optional<std::string>& input,
            const std::string& directory) {
  ChildOptions options;
  options.args = args;
  options.directory = directory;
  // While this process holds the write end, a child that reads the pipe blocks instead of seeing
  // end of file, and so runs into the 10 s limit.
  int held_open[2] = {-1, -1};
  if (!input) {
    EXPECT_EQ(pipe2(held_open, O_CLOEXEC), 0);
    options.stdin_fd = held_open[0];
  }
  Outcome outcome;
  try {
    outcome = Child(program, options).finish(input.value_or(""), 10s);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << ": did it read standard input?";
  }
  // Closed only once the child is done: an earlier close would give it end of file and hide that
  // it read its input.
  for (const int fd : held_open) {
    if (fd >= 0) close(fd);
  }
  return outcome;
}

std::string shown(const Case& c) {
  if (!c.what.empty()) return c.what;
  std::string line = "node-users";
  for (const std::string& arg : c.args) line += " " + arg;
  return line;
}

void expect(const Case& c, const std::string& directory) {
  SCOPED_TRACE(shown(c));
  const Outcome outcome = run(c.args, c.input, directory);
  EXPECT_EQ(outcome.out, c.out);
  EXPECT_EQ(messages(outcome.err), c.errors);
  EXPECT_EQ(outcome.exit_status, c.status);
  for (const auto& [file, bytes] : c.files) {
    EXPECT_EQ(read_file(directory.empty() ? file : directory + "/" + file), bytes) << file;
  }
}

std::vector<std::string> messages(const std::string& err) {
  // An error, a warning, or a note of what a run did, which has no level word.
  static const std::regex stamped(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");
  std::vector<std::string> found;
  std::size_t begin = 0;
  while (begin < err.size()) {
    std::size_t end = err.find('\n', begin);
    EXPECT_NE(end, std::string::npos) << "unterminated message: " << err.substr(begin);
    // Without this, npos + 1 would wrap to 0 and the loop would start over for ever.
    if (end == std::string::npos) end = err.size();
    const std::string line = err.substr(begin, end - begin);
    std::smatch match;
    EXPECT_TRUE(std::regex_match(line, match, stamped)) << "not a stamped message: " << line;
    // A line that did not match leaves match empty and is kept whole, so the comparison still
    // shows it.
    found.push_back(match.size() > 1 ? match[1].str() : line);
    begin = end + 1;
  }
  return found;
}

std::string many_lines(int count) {
  std::string input;
  for (int i = 0; i < count; ++i) {
    input += "10.0." + std::to_string(i % 256) + ".1,node" + std::to_string(i) +
             ",nkey-user=" + user_key(static_cast<std::uint64_t>(i)) + "\n";
  }
  return input;
}

std::string line_of(std::size_t size, const std::string& ending) {
  const std::string tail = ",n,nkey-user=" + K1;
  // A '\r' in the ending counts towards size, a '\n' does not. With a key of 56 characters the
  // tail is 69, so size 65536 takes 65467 'a's before "\n". The subtraction is unsigned: size must
  // not be less than the tail and that '\r'.
  const std::string padding(size - tail.size() - (ending.starts_with('\r') ? 1 : 0), 'a');
  return padding + tail + ending;
}

std::string error_at(int line, const std::string& reason) {
  return "error: line " + std::to_string(line) + ": " + reason;
}

std::string file_error(const std::string& file, int line, const std::string& reason) {
  return "error: " + file + ": line " + std::to_string(line) + ": " + reason;
}

std::string overlap_at(int line, int earlier) {
  return "warning: line " + std::to_string(line) + ": " + expected::overlap + " line " +
         std::to_string(earlier);
}

std::string same_name_at(int line, int earlier) {
  return "warning: line " + std::to_string(line) + ": " + expected::same_name + " line " +
         std::to_string(earlier) + expected::same_name_after;
}

std::string given_on(int line) { return expected::given_before + " line " + std::to_string(line); }

}  // namespace cli
