#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class Logger;

// "A", "A and B", "A, B and C".
std::string listed(const std::vector<std::string>& items);

// The end of a run that replaces files, once its output is written: every step from the check of
// what it wrote to the command run once it is in place, in one ordered list, each step with the
// one outcome that its failure has (below). The mode that makes the run adds its steps (see
// program/): for --jwt with --revoke and --push, FILE's new file completed and checked by
// --validate, the revocations decided, the account's and the include's new files made, the push,
// the change report, the account's JWT renamed, then the include, --jwt-dir's files, FILE, and
// --on-change.
//
// What a failure leaves, by the stage of the step that failed:
// - check: nothing has left the run: every new file is removed, and the files are as they were.
// - publish: the servers were asked to take the account's new JWT, and not enough did: every new
//   file is removed, the files are as they were, and the step tells so (naming them, from
//   left_as_they_are()) with what the servers hold.
// - tell: never fails.
// - replace: no later step is taken; the files put in place stay, the others as they were, and
//   one message names both (and that the servers hold the new account, after a publish step): a
//   rerun puts the rest in place, as FILE still lists what it listed.
// - after: every file is in place, and the step tells its failure.
// The ending signals are held from the first replace step to the last: the handler runs before
// it, removing every new file, or after, once every file is in place.
class CommitPlan {
 public:
  enum class Stage { check, publish, tell, replace, after };

  struct Step {
    std::string_view name;  // what the step does
    Stage stage;
    // Does the step: false, having told `log` why, if it failed. Never called for a replace step
    // whose changes() says it has nothing to put in place.
    std::function<bool(const Logger& log)> run;
    // A replace step's file or directory, as messages name it, and whether the run changes it:
    // known once the steps before it have run. The run's own output, FILE, is named first.
    std::string target = {};
    bool output = false;
    std::function<bool()> changes = {};
    // The first replace step's work, started on a thread of its own as soon as no step that may
    // fail comes before it, while the tells run: run() then waits for it. With the ending signals
    // held from then on.
    std::function<void()> begin = {};
    // Removes what the step made for the files it puts in place, where the run ends before it.
    std::function<void()> discard = {};
    // For a replace step that failed: whether its target is in place all the same, as FILE is
    // when only the sync of its directory failed.
    std::function<bool()> in_place = {};
  };

  void add(Step step) { steps_.push_back(std::move(step)); }
  // The files and directories that the steps would change, as a message tells what a step that
  // fails before the replace leaves: "A left as it was", "A and B left as they were".
  std::string left_as_they_are() const;
  // Runs the steps in order, as far as they go. Returns the exit status.
  int run(const Logger& log);

  // A seam for the tests: called with each step's name as it starts, in every plan; where it
  // returns false, the step is taken to have failed there, and is not run.
  static inline std::function<bool(std::string_view name)> watch;

 private:
  int left_as_they_were(const Logger& log);
  int partly_replaced(std::size_t failed, bool published, const Logger& log);
  // The targets of the replace steps in [from, to) that change, in messages' words.
  std::vector<std::string> changing(std::size_t from, std::size_t to) const;

  std::vector<Step> steps_;
  std::vector<std::string> replaced_;  // the targets put in place so far
};
