#include "account/make_account.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "support/failing_disk.h"
#include "support/test_files.h"

namespace {

// The files that --make-account makes, in the order it makes them.
const std::vector<std::string> files = {
    "operator.nk",  "operator-signing.nk", "operator.jwt", "system.nk", "system.jwt",
    "system.creds", "account.nk",          "account.jwt",  "nodes.nk",  "server-auth.conf"};

// What a run leaves beside DIR.
enum class Left { nothing, the_directory };

// A disk call of the run, in its order, and what its failure does: the message, with "DIR" for
// the path, and what is left; a message of "" is a failure that the run may pass over.
struct Row {
  std::string call, said;
  Left left;
  int status = 1;
};

// Every call of a run that nothing fails, and each one's failure.
std::vector<Row> rows() {
  const std::string making = "error: making DIR: ";
  std::vector<Row> all = {
      {"lstat", making + "Input/output error", Left::nothing},
      {"open", making + "Input/output error", Left::nothing},
      {"fstat", making + "Input/output error", Left::nothing},
      {"mkdirat", making + "making its temporary directory: Input/output error", Left::nothing},
      {"openat", making + "its temporary directory: Input/output error", Left::nothing},
      {"fchmod", making + "its temporary directory: Input/output error", Left::nothing},
  };
  for (const std::string& file : files) {
    // Each written whole and synced before the next.
    for (const char* call : {"openat", "fchmod", "write_all", "fsync", "close"}) {
      all.push_back({call, making + "writing " + file + ": Input/output error", Left::nothing});
    }
  }
  const std::vector<Row> commit = {
      {"fsync", making + "syncing its temporary directory: Input/output error", Left::nothing},
      {"rename_new", making + "renaming its temporary directory to it: Input/output error",
       Left::nothing},
      {"fstat", making + "finding it after the rename: Input/output error", Left::nothing},
      {"lstat", making + "finding it after the rename: Input/output error", Left::nothing},
      {"fsync",
       "error: DIR is made, but syncing its parent directory failed: Input/output error: it may "
       "not survive a crash",
       Left::the_directory},
      // A directory's descriptor, read-only: nothing is lost when its close fails.
      {"close", "", Left::the_directory, 0},
      {"close", "", Left::the_directory, 0},
  };
  all.insert(all.end(), commit.begin(), commit.end());
  return all;
}

std::string filled(std::string text, const std::string& dir) {
  for (std::size_t at; (at = text.find("DIR")) != std::string::npos;) text.replace(at, 3, dir);
  return text;
}

// Each disk call that --make-account makes, failed in turn: the run's message and status, and
// what it leaves, nothing or the whole directory; and the calls of a run that nothing fails, each
// of which the table fails once, in their order.
TEST(MakeAccount, EachDiskCallFailsInTurn) {
  const std::vector<Row> table = rows();
  for (int fail_at = 1;; ++fail_at) {
    SCOPED_TRACE("call " + std::to_string(fail_at) + " fails");
    const TempDir parent;
    const std::string dir = parent / "fleet";
    const int log_fd = memfd_create("log", MFD_CLOEXEC);
    ASSERT_GE(log_fd, 0);
    int status = -1;
    disk_faults() = DiskFaults{};
    disk_faults().failable = every_disk_call;
    disk_faults().fail_at = fail_at;
    {
      const Logger log(log_fd);
      const DiskSeam seam(failing_disk_calls);
      status = make_account(dir.c_str(), log);
    }
    const DiskFaults faults = disk_faults();
    disk_faults() = DiskFaults{};
    const std::vector<std::string> said = messages_of(log_fd);
    close(log_fd);
    if (!faults.failed) {
      std::vector<std::string> calls, expected;
      for (const DiskCall& call : faults.made) calls.push_back(call.name);
      for (const Row& row : table) expected.push_back(row.call);
      EXPECT_EQ(calls, expected);
      EXPECT_EQ(fail_at, static_cast<int>(table.size()) + 1);
      EXPECT_EQ(status, 0);
      ASSERT_EQ(said.size(), 5u);
      EXPECT_TRUE(said[0].starts_with("made " + dir + ": the operator ")) << said[0];
      std::vector<std::string> sorted = files;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(names_in(dir), sorted);
      break;
    }
    ASSERT_LE(fail_at, static_cast<int>(table.size())) << faults.failed->name;
    const Row& row = table[static_cast<std::size_t>(fail_at - 1)];
    SCOPED_TRACE(row.call + ": " + row.said);
    EXPECT_EQ(faults.failed->name, row.call);
    EXPECT_EQ(status, row.status);
    std::vector<std::string> expected_said;
    if (!row.said.empty()) expected_said.push_back(filled(row.said, dir));
    if (row.status == 0) {
      EXPECT_EQ(said.size(), 5u) << "the notes of a run that made DIR";
    } else {
      EXPECT_EQ(said, expected_said);
    }
    if (row.left == Left::nothing) {
      EXPECT_EQ(names_in(parent.path()), std::vector<std::string>{});
    } else {
      EXPECT_EQ(names_in(parent.path()), std::vector<std::string>{"fleet"});
      std::vector<std::string> sorted = files;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(names_in(dir), sorted);
      for (const std::string& file : files) {
        EXPECT_FALSE(read_file(dir + "/" + file).empty()) << file;
      }
    }
  }
}

}  // namespace
