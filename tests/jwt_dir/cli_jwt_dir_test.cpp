// Runs the built node-users as a user would with --jwt-dir: a file per node beside FILE, each
// holding FILE's JWT for its node, rewritten only where that changed, and left as it was by a run
// that fails.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/cli.h"
#include "support/test_jwt.h"

namespace {

using namespace std::chrono_literals;
using namespace cli;

// What stat(2) says of a file that a rewrite would change.
struct Stamp {
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  std::string bytes;
  bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const std::string& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) return {};
  return {status.st_ino, status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec,
          S_ISREG(status.st_mode) ? read_file(path) : "(not a file)"};
}

class JwtDir : public NodeLists {
 protected:
  void SetUp() override {
    NodeLists::SetUp();
    write_file(dir_ / "account.jwt",
               account_jwt(operator_, account_, scoped_signing_keys(signer_)) + "\n");
    write_file(dir_ / "signer.nk", signer_.seed + "\n");
    ASSERT_EQ(chmod((dir_ / "signer.nk").c_str(), 0600), 0);
    nodes_ = {{"edge1", K1}, {"edge2", K2}, {"edge3", K3}};
    write_nodes();
  }

  void write_nodes() {
    std::string text;
    for (const auto& [name, key] : nodes_) text += node(name, key);
    write_file(dir_ / "nodes.csv", text);
  }

  // 300 nodes, edge0 to edge299, run once: FILE and a DIR of their 300 files.
  void run_over_many_nodes() {
    nodes_.clear();
    for (int n = 0; n < 300; ++n)
      nodes_.emplace_back("edge" + std::to_string(n), user_key(100 + n));
    write_nodes();
    ASSERT_EQ(run(args()).exit_status, 0);
  }

  // The nodes' old JWTs of a node list that drops, re-keys or renames some are left to expire:
  // the revocation is another test's.
  std::vector<std::string> args(std::vector<std::string> more = {}) const {
    std::vector<std::string> all = {"--jwt",    "signer.nk", "--account", "account.jwt", "-o",
                                    "jwts.txt", "--jwt-dir", "jd",        "--no-revoke"};
    all.insert(all.end(), more.begin(), more.end());
    all.push_back("nodes.csv");
    return all;
  }

  // Every name in the directory, with its stamp.
  std::map<std::string, Stamp> stamps() const {
    std::map<std::string, Stamp> found;
    for (const std::string& name : names_in(dir_ / "jd"))
      found[name] = stamp_of(dir_ / "jd/" + name);
    return found;
  }

  // The directory holds, for each node of FILE, its JWT and a newline as KEY.jwt, and besides
  // those only `strangers`.
  void expect_files_of_file(const std::vector<std::string>& strangers = {}) const {
    std::vector<std::string> expected = strangers;
    const std::string text = read_file(dir_ / "jwts.txt");
    std::size_t lines = 0;
    for (std::size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
      const std::string line = text.substr(at, text.find('\n', at) - at);
      const std::string jwt = line.substr(line.find('\t') + 1);
      const std::string key = claims_of(jwt)["sub"];
      expected.push_back(key + ".jwt");
      EXPECT_EQ(read_file(dir_ / "jd/" + key + ".jwt"), jwt + "\n") << key;
      ++lines;
    }
    EXPECT_EQ(lines, nodes_.size());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(dir_ / "jd"), expected);
  }

  const TestKey operator_ = test_key(operator_type, 600);
  const TestKey account_ = test_key(account_type, 601);
  const TestKey signer_ = test_key(account_type, 602);
  std::vector<std::pair<std::string, std::string>> nodes_;
};

TEST_F(JwtDir, AFilePerNodeHoldsItsJWTAsFILEHoldsIt) {
  const mode_t mask = umask(022);
  const Outcome made = run(args());
  umask(mask);
  ASSERT_EQ(made.exit_status, 0) << made.err;
  EXPECT_EQ(messages(made.err), std::vector<std::string>{"jd: wrote 3 files, removed 0"});
  expect_files_of_file();
  EXPECT_EQ(file_is(dir_ / "jd").mode & 07777, 0755u);
  EXPECT_EQ(file_is(dir_ / "jd/" + K1 + ".jwt").mode & 07777, 0644u);
  // On several threads, the same files.
  std::filesystem::remove_all(dir_ / "jd");
  std::filesystem::remove(dir_ / "jwts.txt");
  ASSERT_EQ(run(args({"-j", "4"})).exit_status, 0);
  expect_files_of_file();
}

// A rerun over an unchanged list writes no file: not one is made, renamed or written, so the
// directory itself keeps its time, and every file its inode and its time.
TEST_F(JwtDir, AnUnchangedRerunWritesNoFile) {
  ASSERT_EQ(run(args()).exit_status, 0);
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    const std::map<std::string, Stamp> before = stamps();
    const Stamp directory = stamp_of(dir_ / "jd");
    const Outcome again = run(args({"-j", jobs}));
    EXPECT_EQ(again.exit_status, 0);
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(stamps(), before);
    EXPECT_EQ(stamp_of(dir_ / "jd").mtime_ns, directory.mtime_ns);
  }
}

// Each change reaches the files of its nodes alone; what is not a node's file is never touched.
TEST_F(JwtDir, OnlyTheFilesOfChangedNodesChange) {
  const std::string K4 = user_key(4), K5 = user_key(5);
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> nodes;
    std::vector<std::string> changed;  // the keys whose files are new or gone
    std::string removed_file = {};     // a node's file removed by hand before the run
    std::string note = "";
  };
  const Case cases[] = {
      {"renamed",
       {{"edge1x", K1}, {"edge2", K2}, {"edge3", K3}},
       {K1},
       {},
       "jd: wrote 1 file, removed 0"},
      {"a new key",
       {{"edge1x", K4}, {"edge2", K2}, {"edge3", K3}},
       {K1, K4},
       {},
       "jd: wrote 1 file, removed 1"},
      {"removed", {{"edge2", K2}, {"edge3", K3}}, {K1}, {}, "jd: wrote 0 files, removed 1"},
      {"added",
       {{"edge1", K1}, {"edge2", K2}, {"edge3", K3}, {"edge5", K5}},
       {K5},
       {},
       "jd: wrote 1 file, removed 0"},
      {"a file missing",
       {{"edge1", K1}, {"edge2", K2}, {"edge3", K3}},
       {K2},
       K2,
       "jd: wrote 1 file, removed 0"},
  };
  // Names that are no node's file: another name, a key without .jwt, a key's name with a wrong
  // checksum, and a directory named as an unlisted key's file.
  std::string bad_checksum = K5;
  bad_checksum.back() = bad_checksum.back() == 'A' ? 'B' : 'A';
  const std::vector<std::string> strangers = {"README", K5, bad_checksum + ".jwt",
                                              user_key(6) + ".jwt"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_ / "jd");
    std::filesystem::remove(dir_ / "jwts.txt");
    nodes_ = {{"edge1", K1}, {"edge2", K2}, {"edge3", K3}};
    write_nodes();
    ASSERT_EQ(run(args()).exit_status, 0);
    write_file(dir_ / "jd/README", "mine\n");
    write_file(dir_ / "jd/" + K5, "mine\n");
    write_file(dir_ / "jd/" + bad_checksum + ".jwt", "mine\n");
    ASSERT_EQ(mkdir((dir_ / "jd/" + user_key(6) + ".jwt").c_str(), 0700), 0);
    if (!c.removed_file.empty()) std::filesystem::remove(dir_ / "jd/" + c.removed_file + ".jwt");
    const std::map<std::string, Stamp> before = stamps();
    nodes_ = c.nodes;
    write_nodes();
    const Outcome outcome = run(args());
    EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
    const std::vector<std::string> told = messages(outcome.err);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), c.note);
    expect_files_of_file(strangers);
    for (const auto& [name, stamp] : stamps()) {
      const std::string file = name;
      const bool changed = std::find_if(c.changed.begin(), c.changed.end(), [&](const auto& key) {
                             return file == key + ".jwt";
                           }) != c.changed.end();
      if (!changed) {
        EXPECT_EQ(stamp, before.at(name)) << name;
      } else if (before.count(name) != 0) {
        EXPECT_NE(stamp.inode, before.at(name).inode) << name;
      }
    }
  }
}

// A kept node's file is looked for only at the run's end, among the names read meanwhile; one
// found missing there is written from FILE, also where threads sign, and FILE stays as it was.
TEST_F(JwtDir, FilesMissingAmongManyAreWrittenAgain) {
  ASSERT_NO_FATAL_FAILURE(run_over_many_nodes());
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    for (int n : {0, 151, 299}) std::filesystem::remove(dir_ / "jd/" + user_key(100 + n) + ".jwt");
    const Stamp file = stamp_of(dir_ / "jwts.txt");
    const Outcome again = run(args({"-j", jobs}));
    EXPECT_EQ(again.exit_status, 0) << again.err;
    EXPECT_EQ(messages(again.err), std::vector<std::string>{"jd: wrote 3 files, removed 0"});
    EXPECT_EQ(stamp_of(dir_ / "jwts.txt"), file);
    expect_files_of_file();
  }
}

// A rerun that renames a third of 300 nodes and drops 40: the old files that their renames and
// removals take away are held and closed on threads of their own, and the directory holds FILE's
// JWTs, each under a new inode, and nothing else.
TEST_F(JwtDir, ManyFilesReplacedAndRemovedLeaveThoseOfFILE) {
  ASSERT_NO_FATAL_FAILURE(run_over_many_nodes());
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    for (int n = 0; n < static_cast<int>(nodes_.size()); n += 3) nodes_[n].first += "x";
    nodes_.resize(nodes_.size() - 40);
    write_nodes();
    const std::map<std::string, Stamp> before = stamps();
    const Outcome again = run(args({"-j", jobs}));
    EXPECT_EQ(again.exit_status, 0) << again.err;
    const std::string written = std::to_string((nodes_.size() + 2) / 3);
    const std::vector<std::string> told = messages(again.err);
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), "jd: wrote " + written + " files, removed 40");
    expect_files_of_file();
    int replaced = 0;
    for (const auto& [name, stamp] : stamps()) replaced += stamp.inode != before.at(name).inode;
    EXPECT_EQ(std::to_string(replaced), written);
  }
}

// Where the signing threads take all the address space, the directory's own threads cannot be
// made: the caller lists, writes and syncs in their place, to the same files.
TEST_F(JwtDir, ThreadsThatCannotBeMadeAreDoneWithout) {
  if (NODE_USERS_SANITIZED) GTEST_SKIP() << "AddressSanitizer maps more than the limit leaves";
  nodes_.clear();
  for (int n = 0; n < 300; ++n) nodes_.emplace_back("edge" + std::to_string(n), user_key(100 + n));
  write_nodes();
  ChildOptions options;
  options.args = args({"-j", "1024"});
  options.directory = dir_.path();
  options.limits = {{RLIMIT_AS, 64 << 20}};
  for (const char* kind : {"new", "missing"}) {
    SCOPED_TRACE(kind);
    if (std::string(kind) == "missing") {
      std::filesystem::remove(dir_ / "jd/" + user_key(250) + ".jwt");
    }
    const Outcome limited = run_program(program, "", options);
    EXPECT_EQ(limited.exit_status, 0) << limited.err;
    const std::vector<std::string> said = messages(limited.err);
    ASSERT_EQ(said.size(), 2u) << limited.err;
    EXPECT_TRUE(said[0].starts_with("warning: could make only ")) << said[0];
    EXPECT_EQ(said[1], std::string(kind) == "new" ? "jd: wrote 300 files, removed 0"
                                                  : "jd: wrote 1 file, removed 0");
    expect_files_of_file();
  }
}

// A run that fails, or is refused, leaves the directory as it was, with no new file left in it.
TEST_F(JwtDir, ARunThatFailsLeavesTheDirectoryAsItWas) {
  ASSERT_EQ(run(args()).exit_status, 0);
  const std::string old_file = read_file(dir_ / "jwts.txt");
  nodes_ = {{"edge1x", K1}, {"edge2", K2}, {"edge4", user_key(4)}};
  write_nodes();
  const std::string left = "error: left jwts.txt and jd as they were";
  struct Case {
    const char* what;
    std::vector<std::string> more_args;
    std::string in_the_way;  // a directory, under this name in jd, that no file can replace
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"--validate refuses FILE",
       {"--validate", "false %s"},
       {},
       {"error: false %s refused the new file (status 1)", left}},
      {"a new file cannot be made",
       {},
       "." + user_key(4) + ".jwt.new",
       {"error: writing jd/." + user_key(4) + ".jwt.new: File exists", left}},
      {"a directory in the way of a node's file",
       {},
       user_key(4) + ".jwt",
       {"error: writing jd/" + user_key(4) + ".jwt: Is a directory", left}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.in_the_way.empty()) {
      ASSERT_EQ(mkdir((dir_ / "jd/" + c.in_the_way).c_str(), 0700), 0);
    }
    const std::map<std::string, Stamp> before = stamps();
    const Outcome outcome = run(args(c.more_args));
    EXPECT_EQ(outcome.exit_status, 1);
    std::vector<std::string> told = messages(outcome.err);
    std::erase_if(told, [](const std::string& m) { return m.find("jwts.txt: ") == 0; });
    EXPECT_EQ(told, c.errors);
    EXPECT_EQ(read_file(dir_ / "jwts.txt"), old_file);
    EXPECT_EQ(stamps(), before);
    if (!c.in_the_way.empty()) rmdir((dir_ / "jd/" + c.in_the_way).c_str());
  }
  // A node's file that cannot be replaced (immutable, as root may make it): the commit fails
  // before FILE is replaced, which stays as it was.
  const std::string first = dir_ / "jd/" + K1 + ".jwt";
  if (geteuid() == 0 && set_immutable(first, true)) {
    const std::map<std::string, Stamp> before = stamps();
    const Outcome outcome = run(args());
    set_immutable(first, false);
    EXPECT_EQ(outcome.exit_status, 1);
    std::vector<std::string> told = messages(outcome.err);
    std::erase_if(told, [](const std::string& m) { return m.find("jwts.txt: ") == 0; });
    EXPECT_EQ(told, (std::vector<std::string>{"error: renaming jd/." + K1 + ".jwt.new to " + K1 +
                                                  ".jwt: Operation not permitted",
                                              left}));
    EXPECT_EQ(read_file(dir_ / "jwts.txt"), old_file);
    EXPECT_EQ(stamps(), before);
  }
  // A line refused: no commit, and a directory this run made is gone again.
  write_file(dir_ / "nodes.csv", node("edge1", K1) + node("bad*", K2));
  const Outcome refused = run({"--jwt", "signer.nk", "--account", "account.jwt", "-o", "new.txt",
                               "--jwt-dir", "new-jd", "nodes.csv"});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "new-jd"));
}

TEST_F(JwtDir, ADirectoryIsAskedFor) {
  write_file(dir_ / "plain", "");
  struct Case {
    const char* what;
    std::string directory;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"a file", "plain", {"error: --jwt-dir plain is not a directory"}},
      {"under a missing one", "none/jd", {"error: making none/jd: No such file or directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> a = args();
    a[7] = c.directory;
    const Outcome outcome = run(a);
    EXPECT_EQ(outcome.exit_status, 1);
    std::vector<std::string> errors = c.errors;
    errors.push_back("error: left jwts.txt as it was");
    EXPECT_EQ(messages(outcome.err), errors);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "jwts.txt"));
  }
  // -o in the directory under a node's file name would be replaced by it.
  ASSERT_EQ(mkdir((dir_ / "jd").c_str(), 0755), 0);
  std::vector<std::string> inside = args();
  inside[5] = "jd/" + K1 + ".jwt";
  const Outcome named = run(inside);
  EXPECT_EQ(named.exit_status, 1);
  EXPECT_EQ(messages(named.err),
            (std::vector<std::string>{"error: -o jd/" + K1 +
                                          ".jwt is named as a node's file of --jwt-dir jd, which "
                                          "would take its place",
                                      "error: left jd/" + K1 + ".jwt as it was"}));
  // A file that the run reads, under a node's file name there, or its new file's, through a link
  // too: the run would replace or remove it.
  const std::string K9 = user_key(9);
  write_file(dir_ / ("jd/" + K9 + ".jwt"), read_file(dir_ / "signer.nk"));
  write_file(dir_ / ("jd/." + K9 + ".jwt.new"), read_file(dir_ / "nodes.csv"));
  ASSERT_EQ(symlink(("jd/" + K9 + ".jwt").c_str(), (dir_ / "seed-link").c_str()), 0);
  struct Read {
    std::size_t at;  // in args()
    std::string path, role;
  };
  for (const Read& read :
       {Read{1, "jd/" + K9 + ".jwt", "the --jwt seed"}, Read{1, "seed-link", "the --jwt seed"},
        Read{9, "jd/." + K9 + ".jwt.new", "an input"}}) {
    SCOPED_TRACE(read.path);
    std::vector<std::string> reading = args();
    reading[read.at] = read.path;
    const auto there = stamps();
    const Outcome outcome = run(reading);
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_NE(outcome.err.find("error: " + read.role +
                               " lies in --jwt-dir jd under a node's file name, which the run "
                               "replaces or removes: give it a name of its own"),
              std::string::npos)
        << outcome.err;
    EXPECT_EQ(stamps(), there);
  }
  std::filesystem::remove(dir_ / ("jd/" + K9 + ".jwt"));
  std::filesystem::remove(dir_ / ("jd/." + K9 + ".jwt.new"));
  // Elsewhere in it, FILE shares its lock.
  inside[5] = "jd/jwts.txt";
  ASSERT_EQ(run(inside).exit_status, 0);
  EXPECT_EQ(names_in(dir_ / "jd").size(), 4u);
  // A link is followed where a shell would follow it.
  ASSERT_EQ(symlink("jd", (dir_ / "link").c_str()), 0);
  std::vector<std::string> linked = args();
  linked[7] = "link";
  std::filesystem::remove(dir_ / "jd/" + K2 + ".jwt");
  EXPECT_EQ(run(linked).exit_status, 0);
  EXPECT_EQ(names_in(dir_ / "jd").size(), 4u);
}

TEST_F(JwtDir, ALinkThatAnotherUserPlantedIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "skipped: a link of another user's needs root to make";
  const std::string shared = dir_ / "shared";
  ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(chown(shared.c_str(), 1000, 1000), 0);
  ASSERT_EQ(mkdir((dir_ / "jd").c_str(), 0755), 0);
  ASSERT_EQ(symlink("../jd", (shared + "/jd").c_str()), 0);
  ASSERT_EQ(lchown((shared + "/jd").c_str(), 65534, 65534), 0);
  std::vector<std::string> a = args();
  a[7] = "shared/jd";
  const Outcome outcome = run(a);
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_EQ(messages(outcome.err),
            (std::vector<std::string>{
                "error: shared/jd: not followed: shared/jd is a symbolic link in a "
                "world-writable sticky directory, owned by neither this user nor the directory's "
                "owner",
                "error: left jwts.txt as it was"}));
  EXPECT_EQ(names_in(dir_ / "jd"), std::vector<std::string>{});
}

// A node's file is kept only where it is this user's regular file of one link, holding the node's
// JWT: another user's, a link, a FIFO or one of two names is written anew, told once, where a
// rename can replace it; in a sticky directory, another user's file cannot be, and the run fails
// naming it, with every file as it was. Each DIR here may be written by others, but the last.
TEST_F(JwtDir, FilesThatAreNotTheRunsOwnAreNotKept) {
  if (geteuid() != 0) GTEST_SKIP() << "skipped: the files of another user's need root to make";
  const std::string jd = dir_ / "jd";
  auto file_of = [&jd](const std::string& key) { return jd + "/" + key + ".jwt"; };
  auto plant = [&](const std::string& key, const std::string& bytes, uid_t owner) {
    std::filesystem::remove(file_of(key));
    write_file(file_of(key), bytes);
    ASSERT_EQ(lchown(file_of(key).c_str(), owner, owner), 0);
  };
  write_file(dir_ / "victim", "the victim's own bytes\n");
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;  // of DIR
    std::function<void()> planted;
    int status;
    std::vector<std::string> errors;  // the messages but FILE's report
  };
  const std::string warning =
      "warning: jd: 3 nodes' files are no regular file of this user's, of "
      "one link, holding its JWT: the run writes it anew: ";
  const Case cases[] = {
      {"DIR of another user's",
       0755,
       65534,
       [&] {
         plant(K1, "FORGED\n", 65534);
         std::filesystem::remove(file_of(K2));
         ASSERT_EQ(symlink((dir_ / "victim").c_str(), file_of(K2).c_str()), 0);
         ASSERT_EQ(lchown(file_of(K2).c_str(), 65534, 65534), 0);
         ASSERT_EQ(link(file_of(K3).c_str(), (jd + "/copy").c_str()), 0);
       },
       0,
       {warning + K1 + ".jwt, " + K2 + ".jwt and " + K3 + ".jwt", "jd: wrote 3 files, removed 0"}},
      {"a world-writable sticky DIR",
       01777,
       0,
       [&] { plant(K2, "FORGED\n", 65534); },
       1,
       {"error: not replaced: jd/" + K2 +
            ".jwt is another user's file in a sticky directory, which this run may neither "
            "replace nor remove",
        "error: left jwts.txt and jd as they were"}},
      {"a world-writable DIR, its file edited",
       0777,
       0,
       [&] { plant(K3, "FORGED\n", 0); },
       0,
       {"warning: jd: 1 node's file is no regular file of this user's, of one link, holding its "
        "JWT: the run writes it anew: " +
            K3 + ".jwt",
        "jd: wrote 1 file, removed 0"}},
      {"DIR of this user's alone: a link and a FIFO",
       0755,
       0,
       [&] {
         std::filesystem::remove(file_of(K1));
         ASSERT_EQ(symlink((dir_ / "victim").c_str(), file_of(K1).c_str()), 0);
         std::filesystem::remove(file_of(K2));
         ASSERT_EQ(mkfifo(file_of(K2).c_str(), 0600), 0);
       },
       0,
       {"warning: jd: 2 nodes' files are no regular file of this user's, of one link, holding its "
        "JWT: the run writes it anew: " +
            K1 + ".jwt and " + K2 + ".jwt",
        "jd: wrote 2 files, removed 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(jd);
    std::filesystem::remove(dir_ / "jwts.txt");
    ASSERT_EQ(run(args()).exit_status, 0);
    ASSERT_EQ(chmod(jd.c_str(), c.mode), 0);
    ASSERT_EQ(chown(jd.c_str(), c.owner, c.owner), 0);
    c.planted();
    const std::map<std::string, Stamp> before = stamps();
    const std::string file_before = read_file(dir_ / "jwts.txt");
    const Outcome outcome = run(args());
    EXPECT_EQ(outcome.exit_status, c.status) << outcome.err;
    std::vector<std::string> told = messages(outcome.err);
    std::erase_if(told, [](const std::string& m) { return m.find("jwts.txt: ") == 0; });
    EXPECT_EQ(told, c.errors);
    EXPECT_EQ(read_file(dir_ / "victim"), "the victim's own bytes\n");
    EXPECT_EQ(read_file(dir_ / "jwts.txt"), file_before);
    if (c.status != 0) {
      EXPECT_EQ(stamps(), before);
      continue;
    }
    // Regular files before they are read: a FIFO left would hold the read for ever.
    for (const auto& [name, key] : nodes_) {
      struct stat status {};
      ASSERT_EQ(lstat(file_of(key).c_str(), &status), 0);
      ASSERT_TRUE(S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_uid == 0) << name;
    }
    expect_files_of_file(c.owner == 65534 ? std::vector<std::string>{"copy"}
                                          : std::vector<std::string>{});
  }
}

// A new file in DIR replaced, between its writing and its rename, by the --validate command:
// the run fails, with DIR and FILE as they were, and what stands at the new file's name goes,
// never followed.
TEST_F(JwtDir, ANewFileChangedBeforeItsRenameFailsTheRun) {
  ASSERT_EQ(run(args()).exit_status, 0);
  nodes_ = {{"edge1x", K1}, {"edge2", K2}, {"edge3", K3}};
  write_nodes();
  write_file(dir_ / "victim", "the victim's own bytes\n");
  const std::map<std::string, Stamp> before = stamps();
  const std::string file_before = read_file(dir_ / "jwts.txt");
  const std::string new_file = "jd/." + K1 + ".jwt.new";
  for (const std::string& change :
       {"ln -sf ../victim " + new_file, "printf X >> " + new_file,
        // A byte changed in place: the same inode, size and links.
        "printf X | dd of=" + new_file + " conv=notrunc status=none",
        "cp " + new_file + " x && mv x " + new_file, "ln " + new_file + " jd/hard"}) {
    SCOPED_TRACE(change);
    const Outcome outcome = run(args({"--validate", change + "; : %s"}));
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(messages(outcome.err),
              (std::vector<std::string>{
                  "error: jd/." + K1 + ".jwt.new is no longer the file that this run wrote",
                  "error: left jwts.txt and jd as they were"}));
    std::map<std::string, Stamp> after = stamps();
    after.erase("hard");
    EXPECT_EQ(after, before);
    std::filesystem::remove(dir_ / "jd/hard");
    EXPECT_EQ(read_file(dir_ / "jwts.txt"), file_before);
    EXPECT_EQ(read_file(dir_ / "victim"), "the victim's own bytes\n");
  }
}

TEST_F(JwtDir, ADryRunChangesNothing) {
  const Outcome first = run(args({"-n"}));
  EXPECT_EQ(first.exit_status, 0);
  EXPECT_EQ(messages(first.err).back(), "jd: would write 3 files, remove 0");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "jd"));
  ASSERT_EQ(run(args()).exit_status, 0);
  nodes_ = {{"edge2", K2}, {"edge3", K3}, {"edge4", user_key(4)}};
  write_nodes();
  const std::map<std::string, Stamp> before = stamps();
  const Outcome dry = run(args({"-n"}));
  EXPECT_EQ(dry.exit_status, 0);
  EXPECT_EQ(messages(dry.err).back(), "jd: would write 1 file, remove 1");
  EXPECT_EQ(stamps(), before);
}

TEST_F(JwtDir, UsageErrors) {
  const std::string why =
      "error: --jwt-dir goes with --jwt and -o: the JWTs of -o's file tell which ones changed";
  for (const std::vector<std::string>& a :
       {std::vector<std::string>{"--jwt", "signer.nk", "--account", "account.jwt", "--jwt-dir",
                                 "jd", "nodes.csv"},
        std::vector<std::string>{"-o", "users.conf", "--jwt-dir", "jd", "nodes.csv"}}) {
    const Outcome outcome = run(a);
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_NE(outcome.err.find(" " + why + "\nusage: "), std::string::npos) << outcome.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "jd"));
}

// An ending signal before the commit removes the new files, and SIGKILL leaves them, named as no
// node's file is, to the next run's sweep; either way the files in place stay as they were.
TEST_F(JwtDir, NewFilesGoWithAnEndingSignalOrWithTheNextRunsSweep) {
  ASSERT_EQ(run(args()).exit_status, 0);
  nodes_ = {{"edge1x", K1}, {"edge2", K2}, {"edge3", K3}};
  write_nodes();
  const std::map<std::string, Stamp> before = stamps();
  const std::string left = "." + K1 + ".jwt.new";
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    ChildOptions options;
    options.args =
        args({"--validate", "kill -" + std::to_string(signal) + " $PPID; sleep 5; : %s"});
    options.directory = dir_.path();
    const Outcome ended = Child(program, options).finish({}, 10s);
    EXPECT_EQ(ended.signal, signal);
    std::map<std::string, Stamp> after = stamps();
    ASSERT_EQ(after.count(left), signal == SIGKILL ? 1u : 0u);
    after.erase(left);
    EXPECT_EQ(after, before);
  }
  // FILE's new file, and the directory's.
  const Outcome next = run(args());
  EXPECT_EQ(next.exit_status, 0);
  const std::vector<std::string> told = messages(next.err);
  ASSERT_GE(told.size(), 2u);
  EXPECT_TRUE(told[0].starts_with("warning: removed .node-users-")) << told[0];
  EXPECT_EQ(told[1], "warning: removed jd/" + left + ", left by a node-users run that was killed");
  expect_files_of_file();
}

}  // namespace
