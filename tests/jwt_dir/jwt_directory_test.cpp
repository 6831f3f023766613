// The commit of --jwt-dir's directory, with each of its system calls failing in turn: a failure
// before the renames leaves the directory as it was, with no new file left in it.

#include "jwt_dir/jwt_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "replace/replaced_file.h"
#include "support/failing_disk.h"
#include "support/test_files.h"
#include "support/test_keys.h"
#include "support/test_memory.h"
#include "system/logger.h"

namespace {

// While set, the listing waits before its first name: it then meets the run's own new files.
std::atomic<bool> listing_held = false;

// Fails `call`, and every call of its name after the first `after` of them.
void fail_after(const char* call, int after) {
  disk_faults() = {};
  if (*call != '\0') {
    disk_faults().failable = {call};
    disk_faults().fail_at = after + 1;
    disk_faults().keep_failing = true;
  }
  disk_faults().before = [](std::string_view name) {
    if (name == "readdir") {
      while (listing_held) std::this_thread::yield();
    }
  };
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
    fail_after(c.call, c.after);
    std::string failed_in;
    {
      const DiskSeam seam(failing_disk_calls);
      JwtDirectory directory;
      if (!directory.open(jd.c_str(), file, false, 1000, log)) {
        failed_in = "open";
      } else {
        directory.add(K1, "new 1\n", false);
        directory.add(K3, "new 3\n", false);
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
      EXPECT_EQ(calls_made("syncfs"), 1);
      EXPECT_EQ(calls_made("fsync"), 1);
      EXPECT_EQ(calls_made("renameat"), 2);
      EXPECT_EQ(calls_made("unlinkat"), 1);
    }
  }
}

// The files of kept nodes are looked for at the end: those missing are written from the lines of
// FILE's new file that hold their nodes, however its reads fall; the others stay untouched. So
// they are where the nodes are looked up in parts, on threads, those at the parts' edges too.
TEST(JwtDirectory, KeptNodesMissingAtTheEndAreWrittenFromFILE) {
  for (const unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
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
    const std::vector<int> missing = {0, 249, 250, 437, 999};
    const int changed = 300;  // and not kept, its file there
    std::vector<std::string> texts;
    for (int n = 0; n < nodes; ++n) {
      texts.push_back(user_key(n + 10));
      const bool gone = std::find(missing.begin(), missing.end(), n) != missing.end();
      if (!gone) write_file(jd + "/" + texts.back() + ".jwt", "old\n");
    }
    KeySet keys;
    list_keys(keys, texts);
    fail_after("", 0);
    {
      const DiskSeam seam(failing_disk_calls);
      JwtDirectory directory;
      directory.expect(nodes, threads, 250);
      ASSERT_TRUE(directory.open(jd.c_str(), file, false, 1000, log));
      for (int n = 0; n < nodes; ++n) {
        const std::string line = "node" + std::to_string(n) + "\t" + jwt_of(n);
        ASSERT_TRUE(file.output().write(line));
        directory.add(texts[n], jwt_of(n), n != changed);
      }
      ASSERT_TRUE(directory.finish(keys, file, log));
      ASSERT_TRUE(directory.commit(log));
    }
    const std::string said = scene.said();
    EXPECT_NE(said.find(jd + ": wrote 6 files, removed 0\n"), std::string::npos) << said;
    for (int n = 0; n < nodes; ++n) {
      const bool gone = std::find(missing.begin(), missing.end(), n) != missing.end();
      EXPECT_EQ(read_file(jd + "/" + texts[n] + ".jwt"), gone || n == changed ? jwt_of(n) : "old\n")
          << n;
    }
    EXPECT_EQ(names_in(jd).size(), static_cast<std::size_t>(nodes));
  }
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
  fail_after("", 0);
  {
    const DiskSeam seam(failing_disk_calls);
    JwtDirectory directory;
    listing_held = true;
    ASSERT_TRUE(directory.open(jd.c_str(), file, false, 1000, log));
    directory.add(user_key(1), "new 1\n", false);
    directory.add(user_key(2), "new 2\n", false);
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

// A name that readdir(3) hands out twice, as it may where a file is renamed away and back while
// the names are read: one file, whose mark stays its own, so that each file after it keeps its
// own too: K2's, a directory that no file replaces, and K3's.
DiskCalls twice_calls = system_disk_calls;
std::string twice_name;
bool twice_given = false;
dirent twice_entry;

TEST(JwtDirectory, ANameListedTwiceIsOneFile) {
  Scene scene;
  ASSERT_TRUE(scene.ready);
  const std::string& jd = scene.jd;
  const std::string K1 = user_key(1), K2 = user_key(2), K3 = user_key(3);
  write_file(jd + "/" + K1 + ".jwt", "old 1\n");
  ASSERT_EQ(mkdir((jd + "/" + K2 + ".jwt").c_str(), 0755), 0);
  write_file(jd + "/" + K3 + ".jwt", "old 3\n");
  twice_name = K1 + ".jwt";
  twice_given = false;
  // The name again right after it: every name after it is another file's.
  static bool held = false;
  held = false;
  twice_calls.readdir = [](DIR* directory) -> dirent* {
    if (held) {
      held = false;
      twice_given = true;
      return &twice_entry;
    }
    dirent* entry = system_disk_calls.readdir(directory);
    if (entry != nullptr && !twice_given && twice_name == entry->d_name) {
      twice_entry = *entry;
      held = true;
    }
    return entry;
  };
  KeySet keys;
  list_keys(keys, {K3});
  {
    const DiskSeam seam(twice_calls);
    JwtDirectory directory;
    ASSERT_TRUE(directory.open(jd.c_str(), scene.file, false, 1000, scene.log));
    directory.add(K3, "new 3\n", false);
    ASSERT_TRUE(directory.finish(keys, scene.file, scene.log)) << scene.said();
    EXPECT_EQ(directory.files_removed(), 1u);
    EXPECT_TRUE(directory.commit(scene.log)) << scene.said();
  }
  EXPECT_TRUE(twice_given);
  EXPECT_NE(scene.said().find(jd + ": wrote 1 file, removed 1\n"), std::string::npos)
      << scene.said();
  EXPECT_EQ(names_in(jd), (std::vector<std::string>{K2 + ".jwt", K3 + ".jwt"}));
}

// A node's file that the run removes, gone already by the commit: the commit goes on, as
// nothing is left to remove.
TEST(JwtDirectory, AFileGoneBeforeItsRemovalIsNoFailure) {
  Scene scene;
  ASSERT_TRUE(scene.ready);
  const std::string& jd = scene.jd;
  write_file(jd + "/" + user_key(2) + ".jwt", "old 2\n");
  KeySet keys;
  list_keys(keys, {user_key(1)});
  fail_after("", 0);
  const DiskSeam seam(failing_disk_calls);
  JwtDirectory directory;
  ASSERT_TRUE(directory.open(jd.c_str(), scene.file, false, 1000, scene.log));
  directory.add(user_key(1), "new 1\n", false);
  ASSERT_TRUE(directory.finish(keys, scene.file, scene.log));
  ASSERT_EQ(unlink((jd + "/" + user_key(2) + ".jwt").c_str()), 0);
  EXPECT_TRUE(directory.commit(scene.log)) << scene.said();
  EXPECT_EQ(names_in(jd), std::vector<std::string>{user_key(1) + ".jwt"});
}

// A directory that is missing is made, one level, and taken away again by a run that fails.
TEST(JwtDirectory, AMadeDirectoryGoesWithARunThatFails) {
  Scene scene(false);
  ASSERT_TRUE(scene.ready);
  const std::string& jd = scene.jd;
  const Logger& log = scene.log;
  ReplacedFile& file = scene.file;
  fail_after("", 0);
  {
    const DiskSeam seam(failing_disk_calls);
    JwtDirectory directory;
    ASSERT_TRUE(directory.open(jd.c_str(), file, false, 1000, log));
    directory.add(user_key(1), "new 1\n", false);
    KeySet keys;
    list_keys(keys, {user_key(1)});
    ASSERT_TRUE(directory.finish(keys, file, log));
    EXPECT_EQ(names_in(jd).size(), 1u);
  }
  // Its new file, and the directory.
  EXPECT_EQ(calls_made("unlinkat"), 2);
  struct stat status {};
  EXPECT_NE(stat(jd.c_str(), &status), 0);
  fail_after("mkdirat", 0);
  const DiskSeam seam(failing_disk_calls);
  JwtDirectory refused;
  EXPECT_FALSE(refused.open(jd.c_str(), file, false, 1000, log));
}

// The holds of the files that the renames and removals take away, on a seam of their own: the
// system's calls, with the holds (openat(2) with O_PATH) failed as asked, a rename failed midway
// if asked, and each held descriptor followed to its close.
struct Holds {
  int error = 0;  // of the holds that fail
  int every = 0;  // the holds that fail: every `every`th, from the first; 0 for none
  int renames_before_failing = -1;
  std::chrono::microseconds close_takes{0};
  std::thread::id caller{};
  // Seen: holds tried and made, the most open at once, and of their closes, those made while the
  // file still had its name (it was not taken away first) or on the caller's thread.
  int tried = 0, held = 0, most_at_once = 0, closed = 0, closed_named = 0, closed_by_caller = 0;
  int other_flags = 0;  // holds whose flags were not O_PATH | O_NOFOLLOW | O_CLOEXEC
  int renames = 0;
  std::set<int> open{};
  std::set<std::thread::id> closers{};
};
Holds holds;
std::mutex holds_lock;

// The system's calls, but for the holds' openat, their close and a rename that may fail.
const DiskCalls holding = [] {
  DiskCalls calls = system_disk_calls;
  calls.openat = [](int directory, const char* name, int flags, mode_t mode) {
    if ((flags & O_PATH) == 0) return system_disk_calls.openat(directory, name, flags, mode);
    const std::lock_guard<std::mutex> held(holds_lock);
    ++holds.tried;
    if (flags != (O_PATH | O_NOFOLLOW | O_CLOEXEC)) ++holds.other_flags;
    if (holds.every != 0 && (holds.tried - 1) % holds.every == 0) {
      errno = holds.error;
      return -1;
    }
    const int fd = system_disk_calls.openat(directory, name, flags, mode);
    if (fd < 0) return fd;
    ++holds.held;
    holds.open.insert(fd);
    holds.most_at_once = std::max(holds.most_at_once, static_cast<int>(holds.open.size()));
    return fd;
  };
  calls.close = [](int fd) {
    struct stat status {};
    const bool named = fstat(fd, &status) == 0 && status.st_nlink != 0;
    std::this_thread::sleep_for(holds.close_takes);
    {
      const std::lock_guard<std::mutex> held(holds_lock);
      if (holds.open.erase(fd) == 1) {
        ++holds.closed;
        holds.closed_named += named;
        holds.closed_by_caller += std::this_thread::get_id() == holds.caller;
        holds.closers.insert(std::this_thread::get_id());
      }
    }
    return ::close(fd);
  };
  calls.renameat = [](int from_directory, const char* from, int to_directory, const char* to) {
    {
      const std::lock_guard<std::mutex> held(holds_lock);
      if (holds.renames++ == holds.renames_before_failing) {
        errno = EIO;
        return -1;
      }
    }
    return ::renameat(from_directory, from, to_directory, to);
  };
  return calls;
}();

// A directory of `replaced` nodes' files that a run replaces, with a FIFO and a link to it among
// them, 20 that it keeps, 50 of nodes no longer listed, and 20 new nodes.
struct Commit {
  int replaced = 600;
  int gone = 50;  // files of nodes no longer listed
  // Before the commit, the descriptor limit is lowered to the descriptors open: none can be made.
  bool no_descriptors = false;
};
struct Committed {
  bool done = false;
  std::string jd;
  std::string said;
  std::map<std::string, std::string> files;
  std::vector<std::string> descriptors_before, descriptors_after;
};
constexpr int kept_nodes = 20, new_nodes = 20;

// The messages told, without their times.
std::string told(const std::string& said) {
  std::string text;
  for (std::size_t at = 0; at < said.size();) {
    const std::size_t end = std::min(said.find('\n', at), said.size() - 1) + 1;
    const std::string line = said.substr(at, end - at);
    text += line.substr(std::min(line.find(' ', line.find(' ') + 1) + 1, line.size()));
    at = end;
  }
  return text;
}

std::string old_text(int n) { return "old " + std::to_string(n) + "\n"; }
std::string new_text(int n) { return "new " + std::to_string(n) + "\n"; }

Committed commit_with_holds(const Commit& c) {
  Committed result;
  Scene scene;
  if (!scene.ready) return result;
  const std::string& jd = result.jd = scene.jd;
  std::vector<std::string> texts;
  const int listed = c.replaced + kept_nodes + new_nodes;
  for (int n = 0; n < listed + c.gone; ++n) {
    const std::string key = user_key(n + 1000);
    if (n < listed) texts.push_back(key);
    const std::string path = jd + "/" + key + ".jwt";
    // Nothing a hold opens may wait for a writer or follow a link.
    if (n == 1 && mkfifo(path.c_str(), 0600) != 0) return result;
    if (n == 2 && symlink((jd + "/" + user_key(1001) + ".jwt").c_str(), path.c_str()) != 0) {
      return result;
    }
    if (n == 1 || n == 2) {
      continue;
    } else if (n < c.replaced + kept_nodes || n >= listed) {
      write_file(path, old_text(n));
    }
  }
  KeySet keys;
  list_keys(keys, texts);
  result.descriptors_before = names_in("/proc/self/fd");
  {
    const DiskSeam seam(holding);
    JwtDirectory directory;
    if (!directory.open(jd.c_str(), scene.file, false, 1000, scene.log)) return result;
    for (int n = 0; n < listed; ++n) {
      const bool kept = n >= c.replaced && n < c.replaced + kept_nodes;
      directory.add(texts[n], new_text(n), kept);
    }
    if (!directory.finish(keys, scene.file, scene.log)) return result;
    rlimit was{};
    getrlimit(RLIMIT_NOFILE, &was);
    if (c.no_descriptors) {
      // At the lowest descriptor free, the limit leaves none to open.
      rlimit none = was;
      const int lowest = dup(0);
      none.rlim_cur = lowest;
      close(lowest);
      if (lowest < 0 || setrlimit(RLIMIT_NOFILE, &none) != 0) return result;
    }
    result.done = directory.commit(scene.log);
    setrlimit(RLIMIT_NOFILE, &was);
  }
  result.descriptors_after = names_in("/proc/self/fd");
  result.said = scene.said();
  result.files = contents(jd);
  return result;
}

// The files that a commit of `c` renames over or removes.
int files_taken(const Commit& c) { return c.replaced + c.gone; }

// What a commit of `c` leaves wrong in `files`, "" if nothing: the first `renamed` new files
// in place, in input order, and the others not; the files of nodes no longer listed removed, if
// `removed`, else left.
std::string wrong_files(const Commit& c, const std::map<std::string, std::string>& files,
                        int renamed, bool removed) {
  const int listed = c.replaced + kept_nodes + new_nodes;
  std::string wrong;
  std::size_t there = 0;
  for (int n = 0; n < listed + c.gone; ++n) {
    const bool kept = n >= c.replaced && n < c.replaced + kept_nodes;
    const bool written = n < listed && !kept;
    const int order = n < c.replaced ? n : n - kept_nodes;  // of the new files
    std::string text = old_text(n);
    if (written && order < renamed) {
      text = new_text(n);
    } else if ((written && n >= c.replaced) || (n >= listed && removed)) {
      text.clear();  // none there
    } else if (n == 1 || n == 2) {
      text = "?";  // the FIFO or the link, left
    }
    const std::string name = user_key(n + 1000) + ".jwt";
    const auto found = files.find(name);
    there += !text.empty();
    if (found == files.end() ? !text.empty() : text != "?" && found->second != text) {
      wrong += name + (found == files.end() ? " missing" : " holds " + found->second) + "; ";
    }
  }
  if (files.size() != there) wrong += std::to_string(files.size()) + " files";
  return wrong;
}

// Held or not, each file is renamed over or removed as before, with the same messages, and every
// descriptor held is closed by the directory's end, on other threads, once its file is taken
// away, never more than 256 at once.
TEST(JwtDirectory, FilesTakenAwayAreHeldAndClosedOnOtherThreads) {
  struct Case {
    const char* what;
    Holds holds;
    Commit commit;
    int held;  // the holds made
  };
  const Case cases[] = {
      {"every hold made", {}, {}, files_taken(Commit{})},
      {"no file there", {.error = ENOENT, .every = 1}, {}, 0},
      {"every other hold: no descriptor left",
       {.error = EMFILE, .every = 2},
       {},
       files_taken(Commit{}) / 2},
      {"none in the system", {.error = ENFILE, .every = 1}, {}, 0},
      {"every other hold: no search", {.error = EACCES, .every = 2}, {}, files_taken(Commit{}) / 2},
      {"interrupted", {.error = EINTR, .every = 1}, {}, 0},
      {"the descriptor limit reached", {}, {.no_descriptors = true}, 0},
      {"closes that take long",
       {.close_takes = std::chrono::milliseconds(2)},
       {},
       files_taken(Commit{})},
      {"a handful of files: none held", {}, {.replaced = 3, .gone = 1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      const std::lock_guard<std::mutex> held(holds_lock);
      holds = c.holds;
      holds.caller = std::this_thread::get_id();
    }
    const Committed result = commit_with_holds(c.commit);
    EXPECT_TRUE(result.done) << result.said;
    EXPECT_EQ(wrong_files(c.commit, result.files, c.commit.replaced + new_nodes, true), "");
    EXPECT_EQ(told(result.said), result.jd + ": wrote " +
                                     std::to_string(c.commit.replaced + new_nodes) +
                                     " files, removed " + std::to_string(c.commit.gone) + "\n");
    EXPECT_EQ(result.descriptors_after, result.descriptors_before);
    const std::lock_guard<std::mutex> held(holds_lock);
    EXPECT_EQ(holds.held, c.held);
    EXPECT_EQ(holds.tried, c.commit.replaced > 3 ? files_taken(c.commit) + new_nodes : 0);
    EXPECT_EQ(holds.closed, holds.held);
    EXPECT_EQ(holds.closed_named, 0);
    EXPECT_EQ(holds.closed_by_caller, 0);
    EXPECT_EQ(holds.other_flags, 0);
    EXPECT_LE(holds.most_at_once, 256);
    // Closes that take long: the bound is met, and keeps the holds waiting.
    if (c.holds.close_takes.count() != 0) {
      EXPECT_EQ(holds.most_at_once, 256);
    }
    const std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
    EXPECT_LE(holds.closers.size(), std::min<std::size_t>(8, cpus));
  }
}

// A rename that fails midway, with the files before it held: what was not renamed is removed, as
// without holds, and every file held, the failed rename's target too, is closed.
TEST(JwtDirectory, ARenameThatFailsAmongHeldFilesLeavesNoneOpen) {
  {
    const std::lock_guard<std::mutex> held(holds_lock);
    holds = {.renames_before_failing = 300};
    holds.caller = std::this_thread::get_id();
  }
  const Commit asked;
  const Committed result = commit_with_holds(asked);
  EXPECT_FALSE(result.done);
  const std::string key = user_key(1300);
  EXPECT_EQ(told(result.said), "error: renaming " + result.jd + "/." + key + ".jwt.new to " + key +
                                   ".jwt: Input/output error\n");
  EXPECT_EQ(wrong_files(asked, result.files, 300, false), "");
  EXPECT_EQ(result.descriptors_after, result.descriptors_before);
  const std::lock_guard<std::mutex> held(holds_lock);
  EXPECT_EQ(holds.held, 301);
  EXPECT_EQ(holds.closed, 301);
  EXPECT_EQ(holds.closed_named, 1);  // the file that was not renamed over
  EXPECT_EQ(holds.closed_by_caller, 0);
}

#ifndef UNDER_ADDRESS_SANITIZER
// In a process of its own: every thread that can be made is taken, by threads that wait, within
// a limit on the address space that leaves no room for another's stack; then a commit, whose
// renames and removals go on as without holds. 0 if all is as it should be.
int commit_without_threads() {
  std::string why;
  if (!limit_memory(4 << 20, why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 2;
  }
  std::mutex lock;
  std::condition_variable go;
  bool going = false;
  std::vector<std::thread> takers;
  takers.reserve(64);
  for (;;) {
    if (takers.size() == 64) return 3;  // the limit did not bite
    try {
      takers.emplace_back([&] {
        std::unique_lock<std::mutex> held(lock);
        go.wait(held, [&] { return going; });
      });
    } catch (const std::system_error&) {
      break;
    }
  }
  holds = {};
  holds.caller = std::this_thread::get_id();
  // Fewer than a hold's bound: a file held with no thread to close it is seen, not waited on.
  const Commit asked{.replaced = 100};
  const Committed result = commit_with_holds(asked);
  {
    const std::lock_guard<std::mutex> held(lock);
    going = true;
  }
  go.notify_all();
  for (std::thread& taker : takers) taker.join();
  std::string wrong = wrong_files(asked, result.files, asked.replaced + new_nodes, true);
  if (!result.done) wrong += "not committed: " + result.said;
  if (result.descriptors_after != result.descriptors_before) wrong += "descriptors left; ";
  if (holds.tried != 0) wrong += std::to_string(holds.tried) + " holds tried; ";
  std::fprintf(stderr, "%s\n", wrong.c_str());
  return wrong.empty() ? 0 : 1;
}
#endif

TEST(JwtDirectory, ThreadsThatCannotBeMadeLeaveTheOldFilesToTheRenames) {
#ifdef UNDER_ADDRESS_SANITIZER
  GTEST_SKIP() << "AddressSanitizer maps more than the limit leaves";
#else
  EXPECT_EXIT(std::_Exit(commit_without_threads()), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
