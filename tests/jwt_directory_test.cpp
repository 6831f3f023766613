// The commit of --jwt-dir's directory, with each of its system calls failing in turn: a failure
// before the renames leaves the directory as it was, with no new file left in it.

#include "jwt_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logger.h"
#include "replaced_file.h"
#include "test_files.h"
#include "test_keys.h"

namespace {

// The call to fail, by name, and how often each was made; the names are read on a thread of
// their own, so the count is shared. A call is failed once it was made `after` times.
struct Faults {
  std::string fail;
  std::map<std::string, int> made;
  int after = 0;
};
Faults faults;
std::mutex faults_lock;
// While set, the listing waits before its first name: it then meets the run's own new files.
std::atomic<bool> listing_held = false;

bool fails(const char* name) {
  const std::lock_guard<std::mutex> held(faults_lock);
  if (++faults.made[name] <= faults.after || faults.fail != name) return false;
  errno = EIO;
  return true;
}

// The keys that a run listed, in their order.
void list_keys(KeySet& keys, const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    PublicKey bytes;
    ASSERT_EQ(read_user_nkey(text, bytes), NkeyForm::user_key);
    std::size_t earlier = 0;
    ASSERT_EQ(keys.add(keys.prepare(text), bytes, 0, earlier), KeySet::Added::added);
  }
}

const DirectoryCalls failing = {
    .mkdir =
        [](const char* path, mode_t mode) {
          return fails("mkdir") ? -1 : system_directory_calls.mkdir(path, mode);
        },
    .rmdir =
        [](const char* path) { return fails("rmdir") ? -1 : system_directory_calls.rmdir(path); },
    .dup = [](int fd) { return fails("dup") ? -1 : system_directory_calls.dup(fd); },
    .fdopendir =
        [](int fd) { return fails("fdopendir") ? nullptr : system_directory_calls.fdopendir(fd); },
    .readdir =
        [](DIR* directory) {
          while (listing_held) std::this_thread::yield();
          return fails("readdir") ? nullptr : system_directory_calls.readdir(directory);
        },
    .fstatat =
        [](int directory, const char* name, struct stat* status, int flags) {
          return fails("fstatat") ? -1
                                  : system_directory_calls.fstatat(directory, name, status, flags);
        },
    .openat =
        [](int directory, const char* name, int flags, mode_t mode) {
          return fails("openat") ? -1 : system_directory_calls.openat(directory, name, flags, mode);
        },
    .write_all =
        [](int fd, std::string_view text) {
          return !fails("write_all") && system_directory_calls.write_all(fd, text);
        },
    .close =
        [](int fd) {
          return fails("close") ? (::close(fd), -1) : system_directory_calls.close(fd);
        },
    .syncfs = [](int fd) { return fails("syncfs") ? -1 : system_directory_calls.syncfs(fd); },
    .fsync = [](int fd) { return fails("fsync") ? -1 : system_directory_calls.fsync(fd); },
    .renameat =
        [](int from_directory, const char* from, int to_directory, const char* to) {
          return fails("renameat")
                     ? -1
                     : system_directory_calls.renameat(from_directory, from, to_directory, to);
        },
    .unlinkat =
        [](int directory, const char* name, int flags) {
          return fails("unlinkat") ? -1 : system_directory_calls.unlinkat(directory, name, flags);
        },
};

std::string messages_of(int fd) {
  std::string text;
  char block[4096];
  ssize_t got;
  for (off_t at = 0; (got = pread(fd, block, sizeof block, at)) > 0; at += got)
    text.append(block, got);
  return text;
}

// What each test starts from: a folder holding DIR, jd (made unless asked not to), a log in
// memory, and FILE's new file, jwts.txt, open beside it.
struct Scene {
  explicit Scene(bool make_jd = true)
      : ready((!make_jd || mkdir(jd.c_str(), 0755) == 0) && file.open(log)) {}
  ~Scene() { close(log_fd); }
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;
  std::string said() const { return messages_of(log_fd); }

  TempDir dir;
  const std::string jd = dir / "jd";
  const int log_fd = memfd_create("log", MFD_CLOEXEC);
  const Logger log{log_fd};
  const std::string file_path = dir / "jwts.txt";
  ReplacedFile file{file_path.c_str()};
  const bool ready;
};

// Every name in `path`, with its bytes.
std::map<std::string, std::string> contents(const std::string& path) {
  std::map<std::string, std::string> found;
  for (const std::string& name : names_in(path)) found[name] = read_file(path + "/" + name);
  return found;
}

TEST(JwtDirectory, EachCallThatFailsIsTold) {
  const std::string K1 = user_key(1), K2 = user_key(2), K3 = user_key(3);
  struct Case {
    const char* call;      // "" for none
    const char* fails_in;  // "open", "written" or "commit"
    bool left_as_it_was;   // the directory as it was, no new file in it
    int after = 0;         // calls made before the one that fails
  };
  const Case cases[] = {
      {"", "", false},
      {"dup", "open", true},
      {"fdopendir", "open", true},
      // The names are read while the run goes on: a failure is told at its end.
      {"readdir", "written", true},
      {"readdir", "written", true, 3},
      {"openat", "written", true},
      {"write_all", "written", true},
      {"close", "written", true},
      {"syncfs", "commit", true},
      {"renameat", "commit", true},
      // Past the renames: the new files stand, and the failure is told.
      {"unlinkat", "commit", false},
      {"fsync", "commit", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(*c.call != '\0' ? c.call : "none") + " after " +
                 std::to_string(c.after));
    Scene scene;
    ASSERT_TRUE(scene.ready);
    const std::string& jd = scene.jd;
    const Logger& log = scene.log;
    ReplacedFile& file = scene.file;
    write_file(jd + "/" + K1 + ".jwt", "old 1\n");
    write_file(jd + "/" + K2 + ".jwt", "old 2\n");
    write_file(jd + "/notes", "mine\n");
    const std::map<std::string, std::string> before = contents(jd);
    KeySet keys;
    list_keys(keys, {K1, K3});
    faults = {.fail = c.call, .made = {}, .after = c.after};
    std::string failed_in;
    {
      JwtDirectory directory(failing);
      if (!directory.open(jd.c_str(), file, false, 1000, log)) {
        failed_in = "open";
      } else {
        directory.take(K1, "new 1\n", false);
        directory.take(K3, "new 3\n", false);
        if (!directory.finish(keys, file, log)) {
          failed_in = "written";
        } else if (!directory.commit(log)) {
          failed_in = "commit";
        }
      }
    }
    EXPECT_EQ(failed_in, c.fails_in);
    const std::string said = scene.said();
    if (*c.call != '\0') {
      EXPECT_NE(said.find("error: "), std::string::npos) << said;
      EXPECT_NE(said.find("Input/output error"), std::string::npos) << said;
    }
    const std::map<std::string, std::string> after = contents(jd);
    if (c.left_as_it_was) {
      EXPECT_EQ(after, before);
      continue;
    }
    EXPECT_EQ(after.at(K1 + ".jwt"), "new 1\n");
    EXPECT_EQ(after.at(K3 + ".jwt"), "new 3\n");
    EXPECT_EQ(after.at("notes"), "mine\n");
    EXPECT_EQ(after.size(), c.call == std::string("unlinkat") ? 4u : 3u);
    if (*c.call == '\0') {
      EXPECT_EQ(said.substr(said.find(' ', said.find(' ') + 1) + 1),
                jd + ": wrote 2 files, removed 1\n");
      // One sync of the new files, one of the directory, and a rename each.
      EXPECT_EQ(faults.made["syncfs"], 1);
      EXPECT_EQ(faults.made["fsync"], 1);
      EXPECT_EQ(faults.made["renameat"], 2);
      EXPECT_EQ(faults.made["unlinkat"], 1);
    }
  }
}

// The files of kept nodes are looked for at the end: those missing are written from the lines of
// FILE's new file that hold their nodes, however its reads fall; the others stay untouched.
TEST(JwtDirectory, KeptNodesMissingAtTheEndAreWrittenFromFILE) {
  Scene scene;
  ASSERT_TRUE(scene.ready);
  const std::string& jd = scene.jd;
  const Logger& log = scene.log;
  ReplacedFile& file = scene.file;
  // Lines long enough that some lie across two reads of the file.
  auto jwt_of = [](int n) {
    return std::string(600 + n % 7, static_cast<char>('a' + n % 26)) + std::to_string(n) + "\n";
  };
  const int nodes = 1000;
  const std::vector<int> missing = {0, 437, 999};
  const int changed = 300;  // and not kept, its file there
  std::vector<std::string> texts;
  for (int n = 0; n < nodes; ++n) {
    texts.push_back(user_key(n + 10));
    const bool gone = std::find(missing.begin(), missing.end(), n) != missing.end();
    if (!gone) write_file(jd + "/" + texts.back() + ".jwt", "old\n");
  }
  KeySet keys;
  list_keys(keys, texts);
  faults = {};
  {
    JwtDirectory directory(failing);
    ASSERT_TRUE(directory.open(jd.c_str(), file, false, 1000, log));
    for (int n = 0; n < nodes; ++n) {
      const std::string line = "node" + std::to_string(n) + "\t" + jwt_of(n);
      ASSERT_TRUE(file.output().write(line));
      directory.take(texts[n], jwt_of(n), n != changed);
    }
    ASSERT_TRUE(directory.finish(keys, file, log));
    ASSERT_TRUE(directory.commit(log));
  }
  const std::string said = scene.said();
  EXPECT_NE(said.find(jd + ": wrote 4 files, removed 0\n"), std::string::npos) << said;
  for (int n = 0; n < nodes; ++n) {
    const bool gone = std::find(missing.begin(), missing.end(), n) != missing.end();
    EXPECT_EQ(read_file(jd + "/" + texts[n] + ".jwt"), gone || n == changed ? jwt_of(n) : "old\n")
        << n;
  }
  EXPECT_EQ(names_in(jd).size(), static_cast<std::size_t>(nodes));
}

// The listing goes on while the new files are written, and may meet them: they are this run's,
// not a killed run's, and stay for the commit.
TEST(JwtDirectory, TheRunsOwnNewFilesAreNotSwept) {
  Scene scene;
  ASSERT_TRUE(scene.ready);
  const std::string& jd = scene.jd;
  const Logger& log = scene.log;
  ReplacedFile& file = scene.file;
  KeySet keys;
  list_keys(keys, {user_key(1), user_key(2)});
  faults = {};
  {
    JwtDirectory directory(failing);
    listing_held = true;
    ASSERT_TRUE(directory.open(jd.c_str(), file, false, 1000, log));
    directory.take(user_key(1), "new 1\n", false);
    directory.take(user_key(2), "new 2\n", false);
    // The new files are on disk before the listing reads a name.
    std::thread release([&jd] {
      while (names_in(jd).size() < 2) std::this_thread::yield();
      listing_held = false;
    });
    EXPECT_TRUE(directory.finish(keys, file, log));
    release.join();
    EXPECT_TRUE(directory.commit(log));
  }
  const std::string said = scene.said();
  EXPECT_EQ(said.find("killed"), std::string::npos) << said;
  EXPECT_EQ(read_file(jd + "/" + user_key(1) + ".jwt"), "new 1\n");
  EXPECT_EQ(read_file(jd + "/" + user_key(2) + ".jwt"), "new 2\n");
}

// A directory that is missing is made, one level, and taken away again by a run that fails.
TEST(JwtDirectory, AMadeDirectoryGoesWithARunThatFails) {
  Scene scene(false);
  ASSERT_TRUE(scene.ready);
  const std::string& jd = scene.jd;
  const Logger& log = scene.log;
  ReplacedFile& file = scene.file;
  faults = {};
  {
    JwtDirectory directory(failing);
    ASSERT_TRUE(directory.open(jd.c_str(), file, false, 1000, log));
    directory.take(user_key(1), "new 1\n", false);
    KeySet keys;
    list_keys(keys, {user_key(1)});
    ASSERT_TRUE(directory.finish(keys, file, log));
    EXPECT_EQ(names_in(jd).size(), 1u);
  }
  EXPECT_EQ(faults.made["rmdir"], 1);
  struct stat status {};
  EXPECT_NE(stat(jd.c_str(), &status), 0);
  faults = {.fail = "mkdir", .made = {}};
  JwtDirectory refused(failing);
  EXPECT_FALSE(refused.open(jd.c_str(), file, false, 1000, log));
}

}  // namespace
