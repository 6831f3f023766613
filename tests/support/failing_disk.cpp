/*
 * Wraps the system's disk calls in a table that records each call by name and fails the ones a
 * shared set of faults picks out. Each entry asks fails() first; on true it reports failure, and
 * on false it hands its arguments to the system's table. The test sets the faults through
 * disk_faults() before a run, may move the phase while it goes, and reads afterwards what was made
 * and what failed. A lock covers the counting, so the run's threads may call at the same time.
 */
#include "support/failing_disk.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace {

DiskFaults faults;
std::mutex faults_lock;

// Counts the call, and says whether it fails now, with errno set to the fault's.
bool fails(const char* name, const char* attribute = nullptr) {
  // Runs before the lock is taken, so that the hook may wait for another thread's disk calls, make
  // some itself or set the phase. Under the lock, each of these would wait for ever.
  if (faults.before) faults.before(name);
  const std::lock_guard<std::mutex> held(faults_lock);
  const std::string called = attribute == nullptr ? name : std::string(name) + " " + attribute;
  // Recorded before it is known whether the call may fail, so calls_made() counts failed calls and
  // those outside the failing phase too.
  faults.made.push_back({faults.phase, called});
  const auto& failable = faults.failable;
  // A call outside the phase leaves `counted` alone, so fail_at counts from the first failable
  // call within the phase.
  if (!faults.failing_phase.empty() && faults.phase != faults.failing_phase) return false;
  // Either form matches: "lgetxattr" in failable covers that call on every attribute, "lgetxattr
  // user.note" on that one alone.
  if (std::find(failable.begin(), failable.end(), name) == failable.end() &&
      std::find(failable.begin(), failable.end(), called) == failable.end()) {
    return false;
  }
  // Counted even where fail_at is 0, so a run without faults leaves here how many calls could have
  // failed.
  ++faults.counted;
  // With fail_at 3, calls 1 and 2 go through and call 3 fails; call 4 goes through again, unless
  // keep_failing is set.
  if (faults.fail_at == 0 || faults.counted < faults.fail_at ||
      (faults.counted > faults.fail_at && !faults.keep_failing)) {
    return false;
  }
  // The last entry is still this call's own, as the lock has been held since it was added.
  if (!faults.failed) faults.failed = faults.made.back();
  errno = faults.error;
  return true;
}

// A reference and not a copy: the system's table is read when a call is made, so it does not
// matter which file's globals are set up first.
const DiskCalls& real = system_disk_calls;

}  // namespace

// Hands out the state without the lock, so setting it or reading it belongs before the run's
// threads start or after they have ended.
DiskFaults& disk_faults() { return faults; }

void set_disk_phase(std::string_view phase) {
  const std::lock_guard<std::mutex> held(faults_lock);
  faults.phase = phase;
}

// Compares the whole recorded name: a call on an attribute is found as "lgetxattr user.note", and
// not as "lgetxattr".
int calls_made(std::string_view name) {
  const std::lock_guard<std::mutex> held(faults_lock);
  return static_cast<int>(
      std::count_if(faults.made.begin(), faults.made.end(),
                    [name](const DiskCall& call) { return call.name == name; }));
}

// The lambdas capture nothing, as they must to become plain function pointers; this is why the
// faults are global. The name each gives to fails() has to be spelled as in every_disk_call.
const DiskCalls failing_disk_calls = {
    .lstat = [](const char* path,
                struct stat* status) { return fails("lstat") ? -1 : real.lstat(path, status); },
    .stat = [](const char* path,
               struct stat* status) { return fails("stat") ? -1 : real.stat(path, status); },
    .fstat = [](int fd,
                struct stat* status) { return fails("fstat") ? -1 : real.fstat(fd, status); },
    .fstatat =
        [](int directory, const char* name, struct stat* status, int flags) {
          return fails("fstatat") ? -1 : real.fstatat(directory, name, status, flags);
        },
    .readlink =
        [](const char* path, char* into, std::size_t size) {
          return fails("readlink") ? -1 : real.readlink(path, into, size);
        },
    .getcwd = [](char* into,
                 std::size_t size) { return fails("getcwd") ? nullptr : real.getcwd(into, size); },
    .open = [](const char* path, int flags) { return fails("open") ? -1 : real.open(path, flags); },
    .openat =
        [](int directory, const char* name, int flags, mode_t mode) {
          return fails("openat") ? -1 : real.openat(directory, name, flags, mode);
        },
    .dup = [](int fd) { return fails("dup") ? -1 : real.dup(fd); },
    // As on Linux, a close that fails still frees the descriptor, and with it a lock.
    .close =
        [](int fd) {
          const bool failed = fails("close");
          // The real close stands first in the condition so that it is made even when the fault is
          // to fail: the other way round, || would skip it and leave the descriptor open.
          return real.close(fd) != 0 || failed ? -1 : 0;
        },
    .read = [](int fd, void* into,
               std::size_t size) { return fails("read") ? -1 : real.read(fd, into, size); },
    .pread = [](int fd, void* into, std::size_t size,
                off_t at) { return fails("pread") ? -1 : real.pread(fd, into, size, at); },
    .lseek = [](int fd, off_t offset,
                int whence) { return fails("lseek") ? off_t{-1} : real.lseek(fd, offset, whence); },
    .write_all =
        [](int fd, std::string_view text) {
          // A failure here writes nothing at all, not a part of the text.
          return !fails("write_all") && real.write_all(fd, text);
        },
    .mkdirat =
        [](int directory, const char* name, mode_t mode) {
          return fails("mkdirat") ? -1 : real.mkdirat(directory, name, mode);
        },
    .fdopendir = [](int fd) { return fails("fdopendir") ? nullptr : real.fdopendir(fd); },
    .readdir = [](DIR* directory) { return fails("readdir") ? nullptr : real.readdir(directory); },
    .flock = [](int fd, int how) { return fails("flock") ? -1 : real.flock(fd, how); },
    .nanosleep =
        [](const timespec* time, timespec* left) {
          // A sleep that fails returns at once and leaves `left` as it was.
          return fails("nanosleep") ? -1 : real.nanosleep(time, left);
        },
    .fchown = [](int fd, uid_t owner,
                 gid_t group) { return fails("fchown") ? -1 : real.fchown(fd, owner, group); },
    .fchmod = [](int fd, mode_t mode) { return fails("fchmod") ? -1 : real.fchmod(fd, mode); },
    .llistxattr =
        [](const char* path, char* names, std::size_t size) {
          return fails("llistxattr") ? -1 : real.llistxattr(path, names, size);
        },
    .lgetxattr =
        [](const char* path, const char* name, void* value, std::size_t size) {
          return fails("lgetxattr", name) ? -1 : real.lgetxattr(path, name, value, size);
        },
    .fsetxattr =
        [](int fd, const char* name, const void* value, std::size_t size, int flags) {
          return fails("fsetxattr", name) ? -1 : real.fsetxattr(fd, name, value, size, flags);
        },
    .fremovexattr =
        [](int fd, const char* name) {
          return fails("fremovexattr", name) ? -1 : real.fremovexattr(fd, name);
        },
    .fsync = [](int fd) { return fails("fsync") ? -1 : real.fsync(fd); },
    .syncfs = [](int fd) { return fails("syncfs") ? -1 : real.syncfs(fd); },
    .renameat =
        [](int from_directory, const char* from, int to_directory, const char* to) {
          return fails("renameat") ? -1 : real.renameat(from_directory, from, to_directory, to);
        },
    .rename_new =
        [](int from_directory, const char* from, int to_directory, const char* to) {
          return fails("rename_new") ? -1 : real.rename_new(from_directory, from, to_directory, to);
        },
    .unlinkat =
        [](int directory, const char* name, int flags) {
          return fails("unlinkat") ? -1 : real.unlinkat(directory, name, flags);
        },
};

const std::vector<std::string> every_disk_call = {
    "lstat",        "stat",      "fstat",   "fstatat",    "readlink",   "getcwd",
    "open",         "openat",    "dup",     "close",      "read",       "pread",
    "lseek",        "write_all", "mkdirat", "fdopendir",  "readdir",    "flock",
    "nanosleep",    "fchown",    "fchmod",  "llistxattr", "lgetxattr",  "fsetxattr",
    "fremovexattr", "fsync",     "syncfs",  "renameat",   "rename_new", "unlinkat"};

// Function pointers of one size make up the table, so its size tells their number. A new call
// stops the build here until the table, the list of names and the 30 are brought up together; an
// entry left out of the table would be a null pointer.
static_assert(sizeof(DiskCalls) == 30 * sizeof(void (*)()),
              "a call added to the seam is one to fail in failing_disk_calls too");
