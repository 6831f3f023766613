#include "replace/replaced_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/failing_disk.h"
#include "support/test_files.h"

namespace {

constexpr const char* access_acl = "system.posix_acl_access";

using Call = DiskCall;

DiskFaults& faults = disk_faults();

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

// The value of attribute `name` of the file at `path`; empty if it has none.
std::string attribute(const std::string& path, const char* name) {
  std::string value(4096, '\0');
  const ssize_t size = lgetxattr(path.c_str(), name, value.data(), value.size());
  value.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
  return value;
}

// The names in `folder` that are those of new files.
std::vector<std::string> new_files_in(const std::string& folder) {
  std::vector<std::string> found;
  for (const std::string& name : names_in(folder)) {
    if (name.starts_with(".node-users-")) found.push_back(name);
  }
  return found;
}

// What FILE and its directory hold before the run.
enum class Setting {
  killed_run_left,       // a new file of a killed run beside FILE
  link_and_attributes,   // FILE named by a link, with an ACL, a user attribute and, for root,
                         // another owner
  default_acl,           // FILE without an ACL, in a directory whose default ACL gives one
  same_bytes,            // the run writes FILE's own bytes
  no_attribute_support,  // the same as plain, with calls that say the file system has none
  locked,                // FILE's directory locked by another process for the whole run, and
                         // FILE named from within it
};

// What a failed call leads to.
enum class Then {
  not_opened,     // no new file made: FILE as it was
  abandoned,      // the new file removed: FILE as it was, and the run says so
  goes_on,        // the run ends as it would have, with what `said` says
  unsynced,       // FILE replaced, but the run fails
  left_to_sweep,  // the new file stays, for the next run to sweep
};

// Where the run goes on, what else differs from a run where nothing failed.
enum class Also { nothing, left_stays, maybe_swept, owner_lost, acl_lost, note_lost };

struct Failure {
  const char* phase;
  const char* call;
  Then then;
  std::vector<std::string> said;  // FILE standing for FILE as given, DIR/ for its directory,
                                  // HERE for its whole path
  Also also = Also::nothing;
  int error = EIO;
};

const std::string waiting =
    "warning: waiting for HERE, locked by another node-users run or another process, for at "
    "most 100 ms";
const std::string locked =
    "error: HERE is locked, by another node-users run or another process, for more than 100 "
    "ms: left FILE as it was";

struct Scenario {
  const char* what;
  Setting setting;
  std::vector<std::string> failable;  // the calls failed, each in turn
  int error = EIO;
  Failure unfailed = {"", "", Then::goes_on, {}};  // a run where none of them fails
};

const Scenario scenarios[] = {
    {"a killed run's new file",
     Setting::killed_run_left,
     {"dup", "fdopendir", "readdir", "fstatat", "unlinkat"}},
    {"a link, an ACL, a user attribute, another owner",
     Setting::link_and_attributes,
     {"lstat", "readlink", "stat", "open", "fstat", "flock", "openat", "fchown", "fchmod",
      "llistxattr", "lgetxattr", "fsetxattr", "fsync", "fstatat", "pread", "renameat", "close"}},
    {"a directory's default ACL", Setting::default_acl, {"fremovexattr"}},
    {"the same bytes", Setting::same_bytes, {"close", "unlinkat"}},
    {"no attributes", Setting::no_attribute_support, {"llistxattr", "fremovexattr"}, ENOTSUP},
    // A nap that fails only tries the lock sooner; without the directory's path, the messages
    // name it as "./".
    {"a lock held by another process",
     Setting::locked,
     {"getcwd", "nanosleep"},
     EIO,
     {"", "", Then::not_opened, {waiting, locked}}},
};

const std::string opening = "error: opening a new file beside FILE: Input/output error";
const std::string writing = "error: writing FILE: Input/output error";
const std::string reread = "error: reading the new file of FILE again: Input/output error";
const std::string removed =
    "warning: removed DIR/.node-users-Killed.new, left by a node-users run "
    "that was killed";
const std::string unlisted =
    "warning: listing DIR/ for files left by node-users runs that were "
    "killed: Input/output error";

const Failure failures[] = {
    {"open", "lstat", Then::not_opened, {opening}},
    {"open", "readlink", Then::not_opened, {opening}},
    // A link's directory that cannot be looked at is taken for one where links are followed,
    // and FILE for a regular file: opening it or copying its attributes tells.
    {"open", "stat", Then::goes_on, {}},
    {"open", "open", Then::not_opened, {opening}},
    {"open",
     "flock",
     Then::not_opened,
     {"error: locking HERE for one node-users run at a time: Input/output error"}},
    {"open",
     "getcwd",
     Then::not_opened,
     {"warning: waiting for ./, locked by another node-users run or another process, for at most "
      "100 ms",
      "error: ./ is locked, by another node-users run or another process, for more than 100 ms: "
      "left FILE as it was"}},
    {"open", "nanosleep", Then::not_opened, {waiting, locked}},
    {"open", "fstat", Then::not_opened, {opening}},
    {"open", "openat", Then::not_opened, {opening}},
    // The sweep: what it cannot do is told, and the files left do no harm but take room.
    {"open", "dup", Then::goes_on, {unlisted}, Also::left_stays},
    {"open", "fdopendir", Then::goes_on, {unlisted}, Also::left_stays},
    {"open", "readdir", Then::goes_on, {unlisted}, Also::maybe_swept},
    {"open", "fstatat", Then::goes_on, {}, Also::left_stays},
    {"open",
     "unlinkat",
     Then::goes_on,
     {"warning: removing DIR/.node-users-Killed.new, left by a node-users run that was killed: "
      "Input/output error"},
     Also::left_stays},
    {"complete", "stat", Then::abandoned, {writing}},
    // The group is kept where the owner is not.
    {"complete", "fchown", Then::goes_on, {}, Also::owner_lost},
    {"complete", "fchmod", Then::abandoned, {writing}},
    {"complete", "llistxattr", Then::abandoned, {writing}},
    {"complete", "llistxattr", Then::goes_on, {}, Also::nothing, ENOTSUP},
    {"complete",
     "lgetxattr system.posix_acl_access",
     Then::goes_on,
     {"warning: kept no system.posix_acl_access of FILE: Input/output error"},
     Also::acl_lost},
    {"complete",
     "lgetxattr user.note",
     Then::goes_on,
     {"warning: kept no user.note of FILE: Input/output error"},
     Also::note_lost},
    {"complete",
     "fsetxattr system.posix_acl_access",
     Then::goes_on,
     {"warning: kept no system.posix_acl_access of FILE: Input/output error"},
     Also::acl_lost},
    {"complete",
     "fsetxattr user.note",
     Then::goes_on,
     {"warning: kept no user.note of FILE: Input/output error"},
     Also::note_lost},
    // The new file must not keep an ACL that FILE did not have; none to remove is no failure.
    {"complete", "fremovexattr system.posix_acl_access", Then::abandoned, {writing}},
    {"complete", "fremovexattr system.posix_acl_access", Then::goes_on, {}, Also::nothing, ENOTSUP},
    {"complete", "fsync", Then::abandoned, {writing}},
    {"complete", "fstat", Then::abandoned, {writing}},
    // The new file found again once the --validate command has had it.
    {"check", "fstat", Then::abandoned, {reread}},
    {"check", "fstatat", Then::abandoned, {reread}},
    {"check", "pread", Then::abandoned, {reread}},
    {"replace", "close", Then::abandoned, {writing}},
    {"replace", "renameat", Then::abandoned, {writing}},
    {"replace",
     "fsync",
     Then::unsynced,
     {"error: FILE is replaced, but syncing its directory failed: Input/output error"}},
    // Descriptors that were only read, or whose file is being removed, lose nothing.
    {"discard", "close", Then::goes_on, {}},
    {"end", "close", Then::goes_on, {}},
    {"discard", "unlinkat", Then::left_to_sweep, {}},
};

std::string filled(std::string text, const std::string& file, const std::string& directory) {
  for (const auto& [placeholder, value] : {std::pair<std::string, std::string>{"FILE", file},
                                           {"HERE", directory.substr(0, directory.size() - 1)},
                                           {"DIR/", directory}}) {
    for (std::size_t at; (at = text.find(placeholder)) != std::string::npos;) {
      text.replace(at, placeholder.size(), value);
    }
  }
  return text;
}

// FILE and its directory, made as `setting` says, each run afresh.
class Stage {
 public:
  explicit Stage(Setting setting) : setting_(setting) {
    if (setting_ == Setting::default_acl) {
      directory_ = dir_ / "shared";
      EXPECT_EQ(mkdir(directory_.c_str(), 0755), 0);
    }
    file_ = directory_ + "/users.conf";
    write_file(file_, old_bytes);
    EXPECT_EQ(chmod(file_.c_str(), 0640), 0);
    if (setting_ == Setting::default_acl) {
      EXPECT_EQ(setxattr(directory_.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0),
                0)
          << std::strerror(errno);
    }
    if (setting_ == Setting::link_and_attributes) {
      EXPECT_EQ(setxattr(file_.c_str(), access_acl, acl.data(), acl.size(), 0), 0);
      EXPECT_EQ(setxattr(file_.c_str(), "user.note", "kept", 4, 0), 0);
      if (geteuid() == 0) {
        EXPECT_EQ(chown(file_.c_str(), 65534, 65534), 0);
      }
      EXPECT_EQ(symlink("users.conf", (dir_ / "link.conf").c_str()), 0);
    }
    if (setting_ == Setting::killed_run_left) write_file(leftover(), "");
    if (setting_ == Setting::locked) {
      holder_ = open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      EXPECT_EQ(flock(holder_, LOCK_EX), 0);
    }
    EXPECT_EQ(stat(file_.c_str(), &before_), 0);
    acl_before_ = attribute(file_, access_acl);
  }

  // FILE as the run is given it, and the file it replaces.
  std::string given() const {
    if (setting_ == Setting::locked) return "users.conf";
    return setting_ == Setting::link_and_attributes ? dir_ / "link.conf" : file_;
  }
  // Whether FILE is named from within its directory, where the run starts.
  bool from_within() const { return setting_ == Setting::locked; }
  ~Stage() {
    if (holder_ >= 0) close(holder_);
  }
  const std::string& file() const { return file_; }
  const std::string& directory() const { return directory_; }
  std::string leftover() const { return directory_ + "/.node-users-Killed.new"; }
  bool same_bytes() const { return setting_ == Setting::same_bytes; }
  bool killed_run_left() const { return setting_ == Setting::killed_run_left; }

  void expect_as_it_was() const {
    EXPECT_EQ(read_file(file_), old_bytes);
    EXPECT_EQ(file_is(file_).inode, before_.st_ino);
  }

  // FILE replaced with the new bytes and the old attributes, but for those that `also` lost.
  void expect_replaced(Also also) const {
    EXPECT_EQ(read_file(file_), new_bytes);
    struct stat after {};
    ASSERT_EQ(stat(file_.c_str(), &after), 0);
    // A lost ACL leaves the group no more than its own entry allowed.
    EXPECT_EQ(after.st_mode,
              also == Also::acl_lost ? (before_.st_mode & ~070) | 040 : before_.st_mode);
    EXPECT_EQ(attribute(file_, access_acl), also == Also::acl_lost ? "" : acl_before_);
    if (setting_ == Setting::link_and_attributes) {
      EXPECT_EQ(attribute(file_, "user.note"), also == Also::note_lost ? "" : "kept");
    }
    EXPECT_EQ(after.st_uid, also == Also::owner_lost ? geteuid() : before_.st_uid);
    EXPECT_EQ(after.st_gid, before_.st_gid);
  }

  static inline const std::string old_bytes = "the users a server reads now\n";
  static inline const std::string new_bytes = "the new users\n";
  static inline const std::string acl = acl_with_a_wide_mask();

 private:
  Setting setting_;
  TempDir dir_;
  std::string directory_ = dir_.path();
  std::string file_;
  struct stat before_ {};
  std::string acl_before_;
  int holder_ = -1;  // the other process's hold of the lock
};

struct Outcome {
  bool opened = false;
  int status = 1;
  std::vector<std::string> said;
};

// A run over `stage` with -o, as main's is: open, write, complete, and then the new file found
// as written, as after a --validate command, and the rename; or, for the same bytes, the
// discard.
Outcome run_over(const Stage& stage) {
  const int log_fd = memfd_create("log", MFD_CLOEXEC);
  const Logger log(log_fd);
  Outcome run;
  {
    faults.phase = "open";
    const std::string given = stage.given();
    const std::filesystem::path was = std::filesystem::current_path();
    if (stage.from_within()) std::filesystem::current_path(stage.directory());
    const DiskSeam seam(failing_disk_calls);
    ReplacedFile replaced(given.c_str(), {.wait_ms = 100, .hashed = true});
    run.opened = replaced.open(log);
    std::filesystem::current_path(was);
    if (run.opened) {
      EXPECT_TRUE(
          replaced.output().write(stage.same_bytes() ? Stage::old_bytes : Stage::new_bytes));
      faults.phase = "complete";
      if (!replaced.complete(log)) {
        run.status = 1;
      } else if (stage.same_bytes()) {
        const int old = replaced.open_old();
        EXPECT_TRUE(replaced.same_as(old));
        close(old);
        faults.phase = "discard";
        replaced.discard();
        run.status = 0;
      } else {
        faults.phase = "check";
        if (replaced.as_written("the check", log)) {
          faults.phase = "replace";
          run.status = replaced.replace(log) ? 0 : 1;
        }
      }
    }
    faults.phase = "end";
  }
  run.said = messages_of(log_fd);
  close(log_fd);
  return run;
}

// What a run that is told of a failed call must show, against what the table says.
void expect_outcome(const Stage& stage, const Outcome& run, const Failure& failure) {
  std::vector<std::string> said;
  const bool swept = stage.killed_run_left() && !std::filesystem::exists(stage.leftover());
  if (stage.killed_run_left()) {
    if (failure.also == Also::left_stays) {
      EXPECT_FALSE(swept) << "the killed run's file went";
    } else if (failure.also == Also::nothing) {
      EXPECT_TRUE(swept) << "the killed run's file stayed";
    }
  }
  if (swept) said.push_back(removed);
  for (const std::string& line : failure.said) said.push_back(line);
  for (std::string& line : said) line = filled(line, stage.given(), stage.directory() + "/");
  EXPECT_EQ(run.said, said);
  std::vector<std::string> new_files = new_files_in(stage.directory());
  std::erase(new_files, ".node-users-Killed.new");
  EXPECT_EQ(new_files.size(), failure.then == Then::left_to_sweep ? 1u : 0u);
  switch (failure.then) {
    case Then::not_opened:
      EXPECT_FALSE(run.opened);
      stage.expect_as_it_was();
      break;
    case Then::abandoned:
      EXPECT_EQ(run.status, 1);
      stage.expect_as_it_was();
      break;
    case Then::goes_on:
      EXPECT_EQ(run.status, 0);
      if (stage.same_bytes()) {
        stage.expect_as_it_was();
      } else {
        stage.expect_replaced(failure.also);
      }
      break;
    case Then::unsynced:
      EXPECT_EQ(run.status, 1);
      stage.expect_replaced(Also::nothing);
      break;
    case Then::left_to_sweep: {
      EXPECT_EQ(run.status, 0);
      stage.expect_as_it_was();
      // The next run removes it.
      const int log_fd = memfd_create("log", MFD_CLOEXEC);
      const Logger log(log_fd);
      {
        const std::string given = stage.given();
        ReplacedFile next(given.c_str());
        EXPECT_TRUE(next.open(log));
      }
      EXPECT_EQ(
          messages_of(log_fd),
          std::vector<std::string>{"warning: removed " + stage.directory() + "/" + new_files.at(0) +
                                   ", left by a node-users run that was killed"});
      close(log_fd);
      EXPECT_EQ(new_files_in(stage.directory()), std::vector<std::string>{});
      break;
    }
  }
}

// In a run over a link to FILE with attributes where nothing fails, each call in its place: the
// link and FILE looked at before the lock, the sweep under it before the new file is made, each
// attribute read twice, its size and then its value, and given before the sync that covers it,
// and the directory synced after the rename.
void expect_each_call_in_its_place() {
  std::vector<std::string> steps, attributes;
  for (const Call& call : faults.made) {
    const bool attribute = call.phase == "complete" && call.name != "fsync" && call.name != "fstat";
    if (attribute) attributes.push_back(call.name);
    const std::string step = attribute ? "attributes" : call.name;
    if (steps.empty() || steps.back() != step) steps.push_back(step);
  }
  EXPECT_EQ(steps,
            (std::vector<std::string>{
                "lstat", "stat",    "readlink",  "lstat",   "stat",     "open",       "fstat",
                "flock", "dup",     "fdopendir", "readdir", "openat",   "attributes", "fsync",
                "fstat", "fstatat", "pread",     "close",   "renameat", "fsync",      "close"}));
  // The attributes in whatever order the file system lists them.
  std::vector<std::string> expected = {"stat",
                                       "fchmod",
                                       "llistxattr",
                                       "llistxattr",
                                       "lgetxattr system.posix_acl_access",
                                       "lgetxattr system.posix_acl_access",
                                       "fsetxattr system.posix_acl_access",
                                       "lgetxattr user.note",
                                       "lgetxattr user.note",
                                       "fsetxattr user.note"};
  if (geteuid() == 0) expected.push_back("fchown");
  std::sort(attributes.begin(), attributes.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(attributes, expected);
}

// Each call of the seam failed in turn, in runs that make it: what the run tells, its status,
// and FILE.
TEST(ReplacedFile, EachCallFailsInTurn) {
  {
    const TempDir probe;
    write_file(probe / "f", "");
    if (setxattr((probe / "f").c_str(), "user.note", "", 0, 0) != 0 ||
        setxattr((probe / "f").c_str(), access_acl, Stage::acl.data(), Stage::acl.size(), 0) != 0) {
      GTEST_SKIP() << "skipped: this file system keeps no ACL or user attribute: "
                   << std::strerror(errno);
    }
  }
  std::set<std::string, std::less<>> failed;
  std::set<const Failure*> told;
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.what);
    for (int fail_at = 1;; ++fail_at) {
      SCOPED_TRACE("failable call " + std::to_string(fail_at) + " fails");
      const Stage stage(scenario.setting);
      faults = DiskFaults{};
      faults.failable = scenario.failable;
      faults.fail_at = fail_at;
      faults.error = scenario.error;
      const Outcome run = run_over(stage);
      if (!faults.failed) {
        // None failed: the run is done as it should be.
        expect_outcome(stage, run, scenario.unfailed);
        if (scenario.setting == Setting::link_and_attributes) expect_each_call_in_its_place();
        break;
      }
      const Call call = *faults.failed;
      SCOPED_TRACE(call.phase + ": " + call.name);
      failed.insert(call.name.substr(0, call.name.find(' ')));
      const Failure* failure =
          std::find_if(std::begin(failures), std::end(failures), [&](const Failure& f) {
            return f.phase == call.phase && f.call == call.name && f.error == scenario.error;
          });
      if (failure == std::end(failures)) {
        ADD_FAILURE() << "no outcome for this call's failure";
        continue;
      }
      told.insert(failure);
      expect_outcome(stage, run, *failure);
    }
  }
  std::set<std::string, std::less<>> expected = {
      "lstat",        "readlink", "stat",   "open",       "openat",    "flock",
      "nanosleep",    "getcwd",   "dup",    "fdopendir",  "readdir",   "fstatat",
      "unlinkat",     "fchown",   "fchmod", "llistxattr", "lgetxattr", "fsetxattr",
      "fremovexattr", "fstat",    "pread",  "fsync",      "renameat",  "close"};
  // FILE of another owner needs root to make.
  if (geteuid() != 0) expected.erase("fchown");
  EXPECT_EQ(failed, expected);
  for (const Failure& failure : failures) {
    if (geteuid() != 0 && std::string(failure.call) == "fchown") continue;
    EXPECT_TRUE(told.contains(&failure))
        << failure.phase << ": " << failure.call << " never failed";
  }
}

}  // namespace
