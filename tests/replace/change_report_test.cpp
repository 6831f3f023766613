// The change report over a JWT rerun's own old file: where that is the very file the run read,
// its lines are gone through by their numbers, the kept ones unread. What it tells must be what
// reading the file tells, byte for byte, so each case is reported twice: from FILE, and from a
// copy of it, which the run did not read and which is read as a stream.

#include "replace/change_report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "jwts/old_jwts.h"
#include "jwts/standing_jwts.h"
#include "jwts/user_jwt.h"
#include "jwts/user_jwt_reader.h"
#include "lines/line_loop.h"
#include "support/test_files.h"
#include "support/test_jwt.h"
#include "system/io.h"

namespace {

constexpr std::int64_t issued = 1766188800;

std::string node(const std::string& name, std::uint64_t key) {
  return "10.0.0.1," + name + ",nkey-user=" + user_key(key) + "\n";
}

std::string contents(int fd) {
  std::string bytes(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
  EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  return bytes;
}

int input(const std::string& text) {
  const int fd = memfd_create("in", MFD_CLOEXEC);
  EXPECT_TRUE(write_all(fd, text));
  lseek(fd, 0, SEEK_SET);
  return fd;
}

// What a report told: its lines less their times, and the nodes it would revoke.
struct Told {
  std::string lines;
  std::string revoked;
  bool by_number = false;  // the old file's lines were gone through by their numbers
};

class KnownLines : public ::testing::Test {
 protected:
  void SetUp() override {
    const TestKey operator_key = test_key(operator_type, 910),
                  account = test_key(account_type, 911);
    write_file(dir_ / "signer.nk", account.seed + "\n");
    ASSERT_EQ(chmod((dir_ / "signer.nk").c_str(), 0600), 0);
    write_file(dir_ / "account.jwt", account_jwt(operator_key, account, nlohmann::json::array()));
    ASSERT_TRUE(key_.load((dir_ / "signer.nk").c_str(), log_));
    ASSERT_TRUE(account_.load((dir_ / "account.jwt").c_str(), key_, issued, log_));
  }
  void TearDown() override { close(log_fd_); }

  // The JWT lines that a run writes for `nodes`.
  std::string lines_of(const std::string& nodes) {
    const int in = input(nodes), out = memfd_create("out", MFD_CLOEXEC);
    {
      UserJwts jwts(key_, account_, issued, 0);
      Output output(out, "out");
      ::LineLoop<UserJwts> run(jwts, output, log_);
      EXPECT_TRUE(run.read(in, {}));
      EXPECT_EQ(run.finish(), 0);
    }
    const std::string text = contents(out);
    close(in);
    close(out);
    return text;
  }

  // A rerun with `nodes` over FILE, which holds `old_text`: the reports made from FILE and from
  // a copy of it, each opened with `flags`.
  std::vector<Told> rerun(const std::string& old_text, const std::string& nodes,
                          int flags = O_RDONLY) {
    write_file(dir_ / "jwts.txt", old_text);
    write_file(dir_ / "copy.txt", old_text);
    OldJwts old;
    EXPECT_TRUE(old.read(open((dir_ / "jwts.txt").c_str(), O_RDONLY | O_CLOEXEC)));
    UserJwts jwts(key_, account_, issued, 0);
    jwts.keep_from(old, static_cast<std::int64_t>(std::time(nullptr)));
    const int in = input(nodes), out = memfd_create("out", MFD_CLOEXEC);
    Output output(out, "out");
    ::LineLoop<UserJwts> run(jwts, output, log_);
    run.keep_entry_names();
    EXPECT_TRUE(run.read(in, {}));
    EXPECT_EQ(run.finish(), 0);
    std::vector<Told> told;
    for (const char* name : {"jwts.txt", "copy.txt"}) {
      const int fd = open((dir_ / name).c_str(), flags | O_CLOEXEC);
      EXPECT_GE(fd, 0);
      Told& each = told.emplace_back();
      UserJwts::OldReader reader = jwts.old_reader();
      reader.reads(fd);
      each.by_number = reader.known_lines() != 0;
      ChangeReport report(run.keys(), run.names(), run.entry_names(), UserJwts::change_words);
      // What the run revokes is decided from FILE, apart: the report tells it.
      std::vector<RevokedNode> revoked;
      std::string why;
      if (!standing_old_jwts(jwts.old_reader(), fd, run.keys(), run.names(), run.entry_names(),
                             revoked, why)) {
        each.revoked = "not known: " + why + "\n";
      }
      report.tell_revoked(revoked);
      report.compare(jwts.old_reader(), fd, ChangeReport::outside_of(jwts.old_reader(), ""));
      report.renewed(jwts.renewals());
      const int said = memfd_create("said", MFD_CLOEXEC);
      const Logger said_log(said);
      report.write(said_log, "jwts.txt");
      const std::string text = contents(said);
      std::string_view rest = text;
      while (!rest.empty()) {
        const std::string_view line = rest.substr(0, rest.find('\n') + 1);
        rest.remove_prefix(line.size());
        each.lines.append(line.substr(std::string_view("YYYY/MM/DD HH:MM:SS ").size()));
      }
      for (const RevokedNode& node : revoked) {
        each.revoked += node.name + " " + node.key + " " + std::to_string(node.issued) + "\n";
      }
      close(said);
      close(fd);
    }
    close(in);
    close(out);
    return told;
  }

  const TempDir dir_;
  const int log_fd_ = memfd_create("log", MFD_CLOEXEC);
  const Logger log_{log_fd_};
  SigningKey key_;
  AccountJwt account_;
};

const std::string six_nodes = node("edge1", 1) + node("edge2", 2) + node("edge3", 3) +
                              node("edge4", 4) + node("edge5", 5) + node("edge6", 6);
const std::string unchanged =
    "jwts.txt: 6 JWTs: 0 added, 0 removed, 0 with a new key, 0 with a second key, 0 "
    "renamed, 0 old JWTs revoked\n";

// Line `number`, counted from 1, of `text`, with its LF, handed to `edit`.
template <typename Edit>
std::string with_line(std::string text, std::size_t number, Edit edit) {
  std::size_t start = 0;
  while (--number != 0) start = text.find('\n', start) + 1;
  const std::size_t end = text.find('\n', start) + 1;
  std::string line = text.substr(start, end - start);
  edit(line);
  return text.replace(start, end - start, line);
}

TEST_F(KnownLines, TheLinesNotKeptAreToldAsReadingTheFileTellsThem) {
  const std::string old_text = lines_of(six_nodes);
  const std::string marked = "\xef\xbb\xbf";
  struct Case {
    const char* what;
    std::string old_text, nodes;
    std::string told;  // a line the report must hold
    int flags = O_RDONLY;
  };
  const Case cases[] = {
      {"renamed, removed, a new key, added", old_text,
       node("edge1", 1) + node("edge2x", 2) + node("edge4", 14) + node("edge5", 5) +
           node("edge6", 6) + node("edge7", 7),
       "jwts.txt: 6 JWTs: 1 added, 1 removed, 1 with a new key, 0 with a second key, 1 "
       "renamed, 3 old JWTs revoked\n"},
      {"in another order, one renamed", old_text,
       node("edge4", 4) + node("edge5", 5) + node("edge6", 6) + node("edge1", 1) +
           node("edge2x", 2) + node("edge3", 3),
       "jwts.txt: 6 JWTs: 0 added, 0 removed, 0 with a new key, 0 with a second key, 1 "
       "renamed, 1 old JWT revoked\n"},
      {"a line ended by a CR, which is signed anew",
       with_line(old_text, 3, [](std::string& line) { line.insert(line.size() - 1, "\r"); }),
       six_nodes, unchanged},
      {"a line ended by a CR, whose JWT's claims end there",
       with_line(
           old_text, 3,
           [](std::string& line) { line.replace(line.rfind('.'), std::string::npos, "\r\n"); }),
       six_nodes, unchanged},
      {"a byte order mark at the start", marked + old_text, six_nodes, unchanged},
      {"a first name that starts as a byte order mark does",
       lines_of(node(marked + "edge1", 1) + six_nodes.substr(six_nodes.find('\n') + 1)),
       node(marked + "edge1", 1) + six_nodes.substr(six_nodes.find('\n') + 1),
       "jwts.txt: the text outside the JWTs changed\n"},
      {"a line of no JWT between them",
       with_line(old_text, 4, [](std::string& line) { line.insert(0, "# a note\tof no node\n"); }),
       six_nodes, "jwts.txt: the text outside the JWTs changed\n"},
      {"a line removed, after one of no JWT",
       with_line(old_text, 2, [](std::string& line) { line.insert(0, "edge9\tno JWT\n"); }),
       node("edge1", 1) + node("edge3", 3) + node("edge4", 4) + node("edge5", 5) + node("edge6", 6),
       "jwts.txt: edge2: removed: its old JWT is revoked by the account's new JWT\n"},
      {"FILE cannot be read", old_text, node("edge1", 1) + node("edge2x", 2) + node("edge3", 3),
       "jwts.txt: the old file cannot be read as JWTs (Bad file descriptor): nothing to "
       "compare\n",
       O_WRONLY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Told> told = rerun(c.old_text, c.nodes, c.flags);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_TRUE(told[0].by_number);
    EXPECT_FALSE(told[1].by_number);
    EXPECT_EQ(told[0].lines, told[1].lines);
    EXPECT_EQ(told[0].revoked, told[1].revoked);
    EXPECT_NE(told[0].lines.find(c.told), std::string::npos) << told[0].lines;
    // What stands in a FILE that cannot be read is not known, and a run must not pass for one
    // that revoked it.
    if (c.flags == O_WRONLY) {
      EXPECT_EQ(told[0].revoked, "not known: Bad file descriptor\n");
    }
  }

  // A line kept is not read at all: FILE, every line of it kept, need not even be open for
  // reading, where its copy cannot be read.
  const std::vector<Told> told = rerun(old_text, six_nodes + node("edge7", 7), O_WRONLY);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].lines,
            "jwts.txt: edge7: added: it logs in once it has its JWT\n"
            "jwts.txt: 7 JWTs: 1 added, 0 removed, 0 with a new key, 0 with a second key, 0 "
            "renamed, 0 old JWTs revoked\n");
  EXPECT_EQ(told[1].lines,
            "jwts.txt: the old file cannot be read as JWTs (Bad file descriptor): nothing to "
            "compare\n");
}

}  // namespace
