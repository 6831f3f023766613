#include "replace/commit_plan.h"

#include <optional>

#include "system/ending_signals.h"
#include "system/logger.h"

std::string listed(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t at = 0; at < items.size(); ++at) {
    if (at != 0) text.append(at + 1 == items.size() ? " and " : ", ");
    text.append(items[at]);
  }
  return text;
}

std::vector<std::string> CommitPlan::changing(std::size_t from, std::size_t to) const {
  std::vector<std::string> targets;
  for (std::size_t at = from; at < to; ++at) {
    const Step& step = steps_[at];
    if (step.stage == Stage::replace && (!step.changes || step.changes())) {
      targets.insert(step.output ? targets.begin() : targets.end(), step.target);
    }
  }
  return targets;
}

std::string CommitPlan::left_as_they_are() const {
  const std::vector<std::string> left = changing(0, steps_.size());
  return listed(left).append(left.size() == 1 ? " left as it was" : " left as they were");
}

int CommitPlan::run(const Logger& log) {
  replaced_.clear();
  std::size_t last_fallible = 0;  // one past the last step before the replace that may fail
  for (std::size_t at = 0; at < steps_.size(); ++at) {
    const Stage stage = steps_[at].stage;
    if (stage == Stage::check || stage == Stage::publish) last_fallible = at + 1;
  }
  std::optional<ending_signals::Held> held;
  // From here, a signal waits for the last file to be put in place; one that came before ends
  // the run now, by its handler, with every new file removed.
  auto hold = [&held] {
    if (held) return;
    held.emplace();
    if (ending_signals::Held::one_pending()) ending_signals::Held::let_through();
  };
  bool published = false, begun = false;
  for (std::size_t at = 0; at < steps_.size(); ++at) {
    Step& step = steps_[at];
    if (at >= last_fallible && !begun) {
      begun = true;
      // The first step that puts something in place; one with nothing to do is passed over.
      for (std::size_t first = at; first < steps_.size(); ++first) {
        Step& replacing = steps_[first];
        if (replacing.stage != Stage::replace || (replacing.changes && !replacing.changes())) {
          continue;
        }
        if (replacing.begin) {
          hold();
          replacing.begin();
        }
        break;
      }
    }
    if (step.stage == Stage::replace) {
      if (step.changes && !step.changes()) continue;
      hold();
    }
    if (step.stage == Stage::after && held) {
      // Every file is in place: what the command reloads reads them as they stay.
      held->keep();
      held.reset();
    }
    if ((!watch || watch(step.name)) && step.run(log)) {
      if (step.stage == Stage::replace) replaced_.push_back(step.target);
      if (step.stage == Stage::publish) published = true;
      continue;
    }
    switch (step.stage) {
      case Stage::check:
      case Stage::tell:
        return left_as_they_were(log);
      case Stage::publish:
        for (Step& each : steps_) {
          if (each.discard) each.discard();
        }
        return 1;
      case Stage::replace:
        if (held) held->keep();
        if (step.in_place && step.in_place()) {
          replaced_.push_back(step.target);
          ++at;
        }
        // The first rename failing after a push left the files, but not the servers, as they were.
        return replaced_.empty() && !published ? left_as_they_were(log)
                                               : partly_replaced(at, published, log);
      case Stage::after:
        return 1;
    }
  }
  if (held) held->keep();
  return 0;
}

int CommitPlan::left_as_they_were(const Logger& log) {
  const std::vector<std::string> left = changing(0, steps_.size());
  for (Step& step : steps_) {
    if (step.discard) step.discard();
  }
  if (!left.empty()) {
    log.error({"left ", listed(left), left.size() == 1 ? " as it was" : " as they were"});
  }
  return 1;
}

int CommitPlan::partly_replaced(std::size_t failed, bool published, const Logger& log) {
  const std::vector<std::string> left = changing(failed, steps_.size());
  for (std::size_t at = failed; at < steps_.size(); ++at) {
    if (steps_[at].discard) steps_[at].discard();
  }
  if (left.empty()) return 1;
  log.error({replaced_.empty() ? "" : listed(replaced_) + " replaced; ", listed(left),
             left.size() == 1 ? " left as it was" : " left as they were",
             published ? "; the servers hold the account's new JWT" : "",
             "; a rerun replaces the rest"});
  return 1;
}
