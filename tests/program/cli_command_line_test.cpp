// Runs the built node-users as a user would, for its command line: the files it reads in turn,
// help and version, and options it does not know.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/cli.h"

namespace {

using namespace expected;
using namespace cli;

using CommandLine = NodeLists;

TEST_F(CommandLine, ReadsTheFilesInTurn) {
  const std::string from_stdin = node("stdin1", user_key(7)) + node("edge2", K2);
  const std::string a = entry("edge1", K1) + entry("edge2", K2);
  // A file that cannot be opened or read makes the status 1, but the files after it still give
  // their entries; no_entry comes only when the whole run wrote none. After "--", "-x" and
  // "--help" name files, yet "-" still means standard input. A file name is told with its control
  // bytes and backslashes escaped.
  const Case cases[] = {
      {"", {"a.csv"}, std::nullopt, a, {}, 0},
      {"",
       {"a.csv", "b.csv"},
       std::nullopt,
       a + entry("edge3", K3),
       {file_error("b.csv", 2, given_before + " line 1 of a.csv")},
       1},
      {"",
       {"b.csv", "a.csv"},
       std::nullopt,
       entry("edge3", K3) + entry("edge1x", K1) + entry("edge2", K2),
       {file_error("a.csv", 1, given_before + " line 2 of b.csv")},
       1},
      {"",
       {"a.csv", "a.csv"},
       std::nullopt,
       a,
       {
           file_error("a.csv", 1, given_before + " line 1 of a.csv"),
           file_error("a.csv", 2, given_before + " line 2 of a.csv"),
       },
       1},
      {"",
       {"a.csv", "-", "c.csv"},
       from_stdin,
       a + entry("stdin1", user_key(7)) + entry("edge1.x", user_key(4)),
       {error_at(2, given_before + " line 2 of a.csv"),
        "warning: c.csv: line 1: " + overlap + " line 1 of a.csv"},
       1},
      {"",
       {"-", "a.csv"},
       from_stdin,
       entry("stdin1", user_key(7)) + entry("edge2", K2) + entry("edge1", K1),
       {file_error("a.csv", 2, given_before + " line 2 of standard input")},
       1},
      {"", {"-"}, from_stdin, entry("stdin1", user_key(7)) + entry("edge2", K2), {}, 0},
      {"", {}, from_stdin, entry("stdin1", user_key(7)) + entry("edge2", K2), {}, 0},
      {"", {"--", "-x"}, std::nullopt, entry("dash", user_key(5)), {}, 0},
      {"",
       {"--", "--help", "-"},
       from_stdin,
       entry("help", user_key(6)) + entry("stdin1", user_key(7)) + entry("edge2", K2),
       {},
       0},
      {"",
       {"missing.csv", "a.csv"},
       std::nullopt,
       a,
       {"error: opening missing.csv: No such file or directory"},
       1},
      {"", {"dir", "a.csv"}, std::nullopt, a, {"error: reading dir: Is a directory"}, 1},
      {"",
       {"missing.csv"},
       std::nullopt,
       "",
       {"error: opening missing.csv: No such file or directory", no_entry},
       1},
      {"", {"empty.csv"}, std::nullopt, "", {no_entry}, 1},
      {"",
       {"a.csv", "bom.csv", "bom.csv"},
       std::nullopt,
       a + entry("edge4", user_key(4)),
       {file_error("bom.csv", 2, given_before + " line 2 of bom.csv")},
       1},
      {"",
       {"a\x1b[2J\nb\\.csv"},
       std::nullopt,
       "",
       {"error: opening a\\x1b[2J\\nb\\\\.csv: No such file or directory", no_entry},
       1},
  };
  for (const Case& c : cases) expect(c);
}

TEST_F(CommandLine, HelpAndVersion) {
  const Outcome help = run({"--help"});
  EXPECT_TRUE(help.out.starts_with(usage)) << help.out;
  // Within a terminal's 80 columns.
  for (std::size_t begin = 0, end; (end = help.out.find('\n', begin)) != std::string::npos;
       begin = end + 1) {
    // Counts bytes without the LF: 80 pass, 81 fail.
    EXPECT_LE(end - begin, 80u) << help.out.substr(begin, end - begin);
  }
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.exit_status, 0);
  // Help wins over a file before it and over --version after it.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"a.csv", "--help"}, {"--help", "--version"}}) {
    const Outcome same = run(args);
    EXPECT_EQ(same.out, help.out) << args[0];
    EXPECT_EQ(same.exit_status, 0);
  }
  const Outcome version = run({"--version"});
  EXPECT_EQ(version.out, "node-users " NODE_USERS_VERSION "\n");
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(version.exit_status, 0);
}

// A usage error says what is wrong, then the usage lines, not the whole summary.
TEST_F(CommandLine, AnUnknownOptionReadsNothing) {
  // An option must match whole: --helpx is not --help, nor is -hv two short options. An unknown
  // one also beats a --help before it.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-x"}, {"a.csv", "-x"}, {"--helpx"}, {"-hv"}, {"--help", "-x"}, {"-x", "--", "a"}}) {
    SCOPED_TRACE(args[0]);
    const Outcome outcome = run(args);
    EXPECT_EQ(outcome.out, "");
    // Two rows start with an argument that is fine by itself, so their bad option is the second; a
    // new row of that shape must be added here.
    const std::string bad = args[0] == "a.csv" || args[0] == "--help" ? args[1] : args[0];
    // Without any LF, npos + 1 wraps to 0, the first line is empty and the next check fails.
    const std::size_t first_end = outcome.err.find('\n') + 1;
    EXPECT_EQ(messages(outcome.err.substr(0, first_end)),
              std::vector<std::string>{"error: unknown option " + bad});
    EXPECT_EQ(outcome.err.substr(first_end), usage);
    // Status 2 sets a usage error apart from the 1 of a run whose input had errors.
    EXPECT_EQ(outcome.exit_status, 2);
  }
}

}  // namespace
