#include "account/new_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/failing_disk.h"
#include "support/test_files.h"

namespace {

// A NewDirectory at `name` in a folder of its own, its messages kept in a file.
class NewDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(log_fd_, 0); }
  void TearDown() override { close(log_fd_); }

  std::string logged() const { return read_file(messages_ / "log"); }

  const TempDir parent_, messages_;
  const std::string path_ = parent_ / "fleet";
  const int log_fd_ = open((messages_ / "log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const Logger log_{log_fd_};
};

TEST_F(NewDirectoryTest, AppearsWholeWithItsFilesAndModes) {
  const mode_t umask_was = umask(0777 & ~0100);  // whatever the umask, the modes stand
  {
    NewDirectory made((path_ + "/").c_str(), log_);
    ASSERT_TRUE(made.open()) << logged();
    EXPECT_EQ(made.shown(), path_);
    ASSERT_TRUE(made.write("secret", "S\n", 0600));
    ASSERT_TRUE(made.write("public", "P\n", 0644));
    EXPECT_EQ(file_is(path_).mode, 0u) << "there before it is whole";
    ASSERT_TRUE(made.commit()) << logged();
  }
  umask(umask_was);
  EXPECT_EQ(names_in(parent_.path()), std::vector<std::string>{"fleet"});
  EXPECT_EQ(names_in(path_), (std::vector<std::string>{"public", "secret"}));
  EXPECT_EQ(file_is(path_).mode, 0700u);
  EXPECT_EQ(file_is(path_ + "/secret").mode, 0600u);
  EXPECT_EQ(file_is(path_ + "/public").mode, 0644u);
  EXPECT_EQ(read_file(path_ + "/secret"), "S\n");
  EXPECT_EQ(logged(), "");
}

// Whatever stands at PATH stays as it is, and nothing is left beside it.
TEST_F(NewDirectoryTest, NeverReplacesWhatStandsThere) {
  struct Case {
    const char* what;
    void (*make)(const std::string& path);
  };
  const Case cases[] = {
      {"a file", [](const std::string& path) { write_file(path, "mine"); }},
      {"a directory", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }},
      {"a dangling link",
       [](const std::string& path) { ASSERT_EQ(symlink("gone", path.c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir parent;
    const std::string path = parent / "fleet";
    c.make(path);
    const FileIs was = file_is(path);
    {
      NewDirectory made(path.c_str(), log_);
      EXPECT_FALSE(made.open());
    }
    EXPECT_EQ(names_in(parent.path()), std::vector<std::string>{"fleet"});
    EXPECT_EQ(file_is(path).inode, was.inode);
  }
  EXPECT_NE(
      logged().find(" exists: --make-account makes a directory of its own, and changed nothing\n"),
      std::string::npos)
      << logged();
}

// An empty directory that appears at PATH while the new one is filled is not replaced, as a
// plain rename(2) would replace it: the new one goes, with all it holds.
TEST_F(NewDirectoryTest, LeavesADirectoryThatAppearedMeanwhile) {
  {
    NewDirectory made(path_.c_str(), log_);
    ASSERT_TRUE(made.open());
    ASSERT_TRUE(made.write("secret", "S\n", 0600));
    ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
    EXPECT_FALSE(made.commit());
  }
  EXPECT_EQ(names_in(parent_.path()), std::vector<std::string>{"fleet"});
  EXPECT_EQ(names_in(path_), std::vector<std::string>{});
  EXPECT_EQ(file_is(path_).mode, 0755u);
  EXPECT_NE(logged().find(" appeared while it was made: left it as it is, and made nothing\n"),
            std::string::npos)
      << logged();
}

// Another process that puts a directory of its own in the temporary one's place, just before the
// rename, has its directory renamed to PATH: the run fails naming PATH, leaves that directory as
// it is, and removes the files it made from its own, wherever that went.
TEST_F(NewDirectoryTest, ADirectorySwappedForTheTemporaryOneIsNotTakenForIt) {
  const std::string moved = messages_ / "moved";
  ino_t impostor = 0;
  disk_faults() = DiskFaults{};
  disk_faults().before = [&](std::string_view call) {
    if (call != "rename_new" || impostor != 0) return;
    const std::vector<std::string> names = names_in(parent_.path());
    ASSERT_EQ(names.size(), 1u);
    const std::string temporary = parent_ / names[0];
    ASSERT_EQ(rename(temporary.c_str(), moved.c_str()), 0);
    ASSERT_EQ(mkdir(temporary.c_str(), 0777), 0);
    ASSERT_EQ(chmod(temporary.c_str(), 0777), 0);
    impostor = file_is(temporary).inode;
  };
  {
    const DiskSeam seam(failing_disk_calls);
    NewDirectory made(path_.c_str(), log_);
    ASSERT_TRUE(made.open()) << logged();
    ASSERT_TRUE(made.write("secret", "S\n", 0600));
    EXPECT_FALSE(made.commit());
  }
  disk_faults() = DiskFaults{};
  ASSERT_NE(impostor, 0u);
  EXPECT_EQ(names_in(parent_.path()), std::vector<std::string>{"fleet"});
  EXPECT_EQ(file_is(path_).inode, impostor);
  EXPECT_EQ(file_is(path_).mode, 0777u);
  EXPECT_EQ(names_in(path_), std::vector<std::string>{});
  EXPECT_EQ(names_in(moved), std::vector<std::string>{}) << "the seed was left in it";
  EXPECT_NE(logged().find("error: " + path_ +
                          " is not the directory this run made: another took its temporary "
                          "directory's place; left it as it is, and removed what the run made\n"),
            std::string::npos)
      << logged();
}

// A failure on the way, or no commit at all, leaves nothing behind; nor does a missing parent.
TEST_F(NewDirectoryTest, AFailureLeavesNothing) {
  {
    NewDirectory made(path_.c_str(), log_);
    ASSERT_TRUE(made.open());
    ASSERT_TRUE(made.write("secret", "S\n", 0600));
    EXPECT_FALSE(made.write("secret", "again\n", 0600));
  }
  EXPECT_EQ(names_in(parent_.path()), std::vector<std::string>{});
  EXPECT_NE(logged().find("error: making " + path_ + ": writing secret: File exists\n"),
            std::string::npos)
      << logged();
  {
    NewDirectory made((parent_ / "missing/fleet").c_str(), log_);
    EXPECT_FALSE(made.open());
  }
  EXPECT_EQ(names_in(parent_.path()), std::vector<std::string>{});
  EXPECT_NE(
      logged().find("error: making " + parent_ / "missing/fleet" + ": No such file or directory\n"),
      std::string::npos)
      << logged();
}

}  // namespace
