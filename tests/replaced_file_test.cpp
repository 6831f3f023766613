#include "replaced_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "test_files.h"

namespace {

// The calls of the commit, each counted; the one numbered fail_at fails with EIO.
int calls_made = 0;
int fail_at = 0;
std::vector<std::string> calls_seen;

bool fails(const char* what) {
  calls_seen.push_back(what);
  if (++calls_made != fail_at) return false;
  errno = EIO;
  return true;
}

// The system's own calls, but for those of the commit.
const FileCalls failing = [] {
  FileCalls calls = system_file_calls;
  calls.flock = [](int fd, int how) { return fails("flock") ? -1 : flock(fd, how); };
  calls.fchmod = [](int fd, mode_t mode) { return fails("fchmod") ? -1 : fchmod(fd, mode); };
  calls.fchown = [](int fd, uid_t uid, gid_t gid) {
    return fails("fchown") ? -1 : fchown(fd, uid, gid);
  };
  calls.fsetxattr = [](int fd, const char* name, const void* value, std::size_t size, int flags) {
    return fails("fsetxattr") ? -1 : fsetxattr(fd, name, value, size, flags);
  };
  calls.fsync = [](int fd) { return fails("fsync") ? -1 : fsync(fd); };
  calls.rename = [](const char* from, const char* to) {
    return fails("rename") ? -1 : rename(from, to);
  };
  return calls;
}();

std::string messages_of(int fd) {
  std::string bytes(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
  EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  std::string stripped;  // without the time stamps
  for (std::size_t begin = 0; begin < bytes.size();) {
    const std::size_t end = bytes.find('\n', begin) + 1;
    stripped += bytes.substr(begin + 20, end - begin - 20);
    begin = end;
  }
  return stripped;
}

// An ACL for the owner, one other user, the owning group and its mask: the group may read,
// the mask would let it write too.
std::string acl_with_a_wide_mask() {
  std::string acl;
  auto add = [&acl](unsigned value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) acl += static_cast<char>(value >> (8 * i) & 0xff);
  };
  add(2, 4);
  const unsigned entries[][3] = {{0x01, 6, 0xffffffff},
                                 {0x02, 4, 65534},
                                 {0x04, 4, 0xffffffff},
                                 {0x10, 6, 0xffffffff},
                                 {0x20, 0, 0xffffffff}};
  for (const auto& entry : entries) {
    add(entry[0], 2);
    add(entry[1], 2);
    add(entry[2], 4);
  }
  return acl;
}

// Each call of the commit failed in turn: what is told, the exit status, and FILE.
TEST(ReplacedFile, EachCallOfTheCommitFailsInTurn) {
  const TempDir dir;
  const std::string file = dir / "users.conf";
  const std::string old_bytes = "the users a server reads now\n", new_bytes = "the new users\n";
  bool with_acl = false;
  for (fail_at = 1;; ++fail_at) {
    SCOPED_TRACE("call " + std::to_string(fail_at) + " fails");
    write_file(file, old_bytes);
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    const std::string acl = acl_with_a_wide_mask();
    with_acl = setxattr(file.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
    const FileIs was = file_is(file);
    calls_made = 0;
    calls_seen.clear();
    const int log_fd = memfd_create("log", MFD_CLOEXEC);
    const Logger log(log_fd);
    int status;
    {
      ReplacedFile replaced(file.c_str(), failing);
      if (!replaced.open(log)) {
        // Where the directory cannot be locked (some network file systems), nothing is made.
        ASSERT_EQ(calls_seen, std::vector<std::string>{"flock"});
        EXPECT_EQ(messages_of(log_fd), "error: locking " + dir.path() +
                                           "/ for one node-users run at a time: Input/output "
                                           "error\n");
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"users.conf"});
        EXPECT_EQ(read_file(file), old_bytes);
        close(log_fd);
        continue;
      }
      ASSERT_TRUE(replaced.output().write(new_bytes));
      status = replaced.complete(log) ? replaced.replace(log) : 1;
    }
    const std::string said = messages_of(log_fd);
    close(log_fd);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"users.conf"}) << "a new file left";
    if (fail_at > calls_made) {
      // No call failed: the commit is done.
      EXPECT_EQ(status, 0);
      EXPECT_EQ(said, "");
      EXPECT_EQ(read_file(file), new_bytes);
      break;
    }
    const std::string call = calls_seen[static_cast<std::size_t>(fail_at - 1)];
    SCOPED_TRACE(call);
    const bool directory_synced = call == "fsync" && fail_at == calls_made &&
                                  std::count(calls_seen.begin(), calls_seen.end(), "fsync") == 2;
    if (call == "fsetxattr") {
      // The ACL is not kept: a warning, and the group's bits are its own entry's, not the mask's.
      EXPECT_EQ(status, 0);
      EXPECT_EQ(said,
                "warning: kept no system.posix_acl_access of " + file + ": Input/output error\n");
      EXPECT_EQ(read_file(file), new_bytes);
      EXPECT_EQ(file_is(file).mode, 0640u);
    } else if (directory_synced) {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(said, "error: " + file +
                          " is replaced, but syncing its directory failed: Input/output error\n");
      EXPECT_EQ(read_file(file), new_bytes);
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(said, "error: writing " + file + ": Input/output error\nerror: left " + file +
                          " as it was\n");
      EXPECT_EQ(read_file(file), old_bytes);
      EXPECT_EQ(file_is(file).inode, was.inode);
    }
  }
  // flock, fchmod, the ACL where the file system keeps one, fsync, rename, fsync of the
  // directory.
  std::vector<std::string> expected = {"flock", "fchmod", "fsync", "rename", "fsync"};
  if (with_acl) expected.insert(expected.begin() + 2, "fsetxattr");
  EXPECT_EQ(calls_seen, expected);
}

}  // namespace
