#pragma once

// Runs the built node-users as a user would, for the command-line tests: arguments, bytes on
// standard input and files in a folder in; bytes on standard output, messages on standard error,
// an exit status and files out.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/expected.h"
#include "support/test_files.h"
#include "support/test_keys.h"
#include "support/test_process.h"

namespace cli {

inline const std::string program = NODE_USERS_PATH;

// One run and what it must give.
struct Case {
  std::string what = {};  // for the trace; the command line if empty
  std::vector<std::string> args = {};
  // Standard input; none for a pipe held open, which a run that read it would wait on for ever.
  std::optional<std::string> input = {};
  std::string out = {};
  std::vector<std::string> errors = {};  // the messages, without their time stamps
  int status = 0;
  // Files in the run's folder, each with the bytes it must hold afterwards.
  std::vector<std::pair<std::string, std::string>> files = {};
};

// The case's words for a trace: its own, or its command line.
std::string shown(const Case& c);

// Runs node-users with `args` in `directory` (here if empty) on `input`, as Case::input says.
Outcome run(const std::vector<std::string>& args, const std::optional<std::string>& input,
            const std::string& directory = {});

// Runs the case, in `directory`, and checks all it must give.
void expect(const Case& c, const std::string& directory = {});

// The messages on standard error, each checked for its time stamp and stripped of it: errors
// and warnings start with their level word, notes have none.
std::vector<std::string> messages(const std::string& err);

inline const std::string K1 = user_key(1), K2 = user_key(2), K3 = user_key(3);

// A node line.
inline std::string node(const std::string& name, const std::string& key) {
  return "10.0.0.1," + name + ",nkey-user=" + key + "\n";
}

// Input of `count` node lines, each for a different node.
std::string many_lines(int count);

// A node line of exactly `size` bytes, `ending` not counted, with the address as padding.
std::string line_of(std::size_t size, const std::string& ending);

// Messages about line `line` of standard input, or of `file`.
std::string error_at(int line, const std::string& reason);
std::string file_error(const std::string& file, int line, const std::string& reason);
std::string overlap_at(int line, int earlier);
std::string same_name_at(int line, int earlier);
std::string given_on(int line);

// Runs node-users in a folder of its own that holds node lists, with standard input a pipe that
// stays open unless a test gives input: a run that read it would never end.
class NodeLists : public ::testing::Test {
 protected:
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

  Outcome run(const std::vector<std::string>& args,
              const std::optional<std::string>& input = std::nullopt) const {
    return cli::run(args, input, dir_.path());
  }
  void expect(const Case& c) const { cli::expect(c, dir_.path()); }

  TempDir dir_;
};

// A node list in files of all kinds, and a file of users that a run with -o may replace.
class OutputFile : public NodeLists {
 protected:
  void SetUp() override {
    NodeLists::SetUp();
    write_file(dir_ / "bad.csv", node("*", user_key(8)));
    write_file(dir_ / "long.csv", line_of(65536, "\n"));
    write_file(dir_ / "self.csv", node("self", user_key(9)));
    write_file(dir_ / "t.conf", before_ + "\t# node-users entries\r\n" + after_);
    ASSERT_EQ(symlink("users.conf", (dir_ / "link.conf").c_str()), 0);
    reset_users();
  }

  // users.conf as a server reads it now, with a mode of its own.
  void reset_users() {
    write_file(dir_ / "users.conf", old_users_);
    ASSERT_EQ(chmod((dir_ / "users.conf").c_str(), 0604), 0);
    was_ = file_is(dir_ / "users.conf");
  }

  // Whether users.conf is as it was, and no new file is left beside it.
  void expect_users_as_they_were() const {
    EXPECT_EQ(read_file(dir_ / "users.conf"), old_users_);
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
      if (name.starts_with(".node-users")) found.push_back(name);
    }
    return found;
  }

  const std::string before_ = "listen: 127.0.0.1:4222\nauthorization {\n  users = [\n";
  const std::string after_ = "  ]\n}\n";
  const std::string old_users_ = "the users that a server reads now\n";
  const std::string a_ = expected::entry("edge1", K1) + expected::entry("edge2", K2);
  FileIs was_;
};

}  // namespace cli
