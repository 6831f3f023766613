#pragma once

#include <cstdint>

#include "replace/commit_plan.h"
#include "replace/replaced_file.h"

class Logger;

// What a run with -o asks of the end of its FILE.
struct CommitAsked {
  const char* validate = nullptr;   // the --validate command, if any
  const char* on_change = nullptr;  // the --on-change command, if any
  std::int64_t timeout_ms = 60000;  // how long a command may run
  bool dry_run = false;             // tell what would change, and change nothing
  // The writer knows that it wrote FILE's bytes, as it read them: nothing to sync or compare.
  bool unchanged = false;
};

// FILE's steps in a run's commit plan: its new file completed and compared with FILE, checked by
// the --validate command, renamed over FILE, and the --on-change command run; a FILE whose bytes
// would not change is left as it is, without a check, so that nothing that watches it fires.
class FileCommit {
 public:
  FileCommit(ReplacedFile& file, const CommitAsked& asked) : file_(file), asked_(asked) {}
  ~FileCommit();
  FileCommit(const FileCommit&) = delete;
  FileCommit& operator=(const FileCommit&) = delete;

  // "FILE's new file completed", then "FILE's new file checked" by --validate: check steps.
  void add_checks(CommitPlan& plan);
  // "FILE renamed": the replace step; FILE is the last to take its place, after every file that
  // a rerun needs FILE's old nodes to repair.
  void add_replace(CommitPlan& plan);
  // "--on-change run", where there is one: the after step.
  void add_after(CommitPlan& plan);

  // Once the checks have run: whether FILE changes, and FILE open for reading to tell how, or -1
  // where there is none or it cannot be read.
  bool changes() const { return changes_; }
  int old() const { return old_; }
  // Why FILE could not be opened to be read, where old() is -1 and it changes: ENOENT where it
  // is not there.
  int old_error() const { return old_error_; }
  ReplacedFile& file() { return file_; }
  const ReplacedFile& file() const { return file_; }
  const CommitAsked& asked() const { return asked_; }

 private:
  bool complete(const Logger& log);
  bool validate(const Logger& log);
  bool replace(const Logger& log);
  bool run_on_change(const Logger& log);

  ReplacedFile& file_;
  CommitAsked asked_;
  bool changes_ = true;
  int old_ = -1;
  int old_error_ = 0;
};

// The line of a dry run into a FILE that is not there yet: how many nodes it would get, `one`
// and `many` the words for what each gets.
void tell_new_file(const ReplacedFile& file, std::size_t nodes, std::string_view one,
                   std::string_view many, const Logger& log);
