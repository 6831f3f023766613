#pragma once

// The disk's calls for the tests (see DiskSeam in system/disk.h): each the system's own, counted
// by name, and the one asked to fail failing with the errno asked. The run's threads call them
// too, so what they count is kept under a lock.

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/disk.h"

// A call made: the part of the run that the test says it is in, and the call's name, with the
// attribute's for the calls on attributes ("lgetxattr user.note").
struct DiskCall {
  std::string phase, name;
};

struct DiskFaults {
  // The calls that may fail, by name, and which of them fails: the fail_at-th made of them,
  // counted from 1; 0 for none. With keep_failing, each of them made after it fails too.
  std::vector<std::string> failable;
  int fail_at = 0;
  int error = EIO;
  bool keep_failing = false;
  std::string phase;               // set by the test as the run goes
  std::string failing_phase;       // where not empty, only the calls made in it count and fail
  std::vector<DiskCall> made;      // every call made, in order
  std::optional<DiskCall> failed;  // the first that failed
  // Called before each call, with its name, outside the lock: a test's wait, or its swap of a
  // file.
  std::function<void(std::string_view name)> before;
  int counted = 0;
};

// The faults that failing_disk_calls keep; a test sets them afresh (`disk_faults() = {}`)
// before each run.
DiskFaults& disk_faults();
// Sets the faults' phase under the lock that the run's threads read it under: for a phase set
// while they run.
void set_disk_phase(std::string_view phase);
// How many calls named `name` were made since the faults were set.
int calls_made(std::string_view name);

extern const DiskCalls failing_disk_calls;
// Every call of the seam, by name.
extern const std::vector<std::string> every_disk_call;
