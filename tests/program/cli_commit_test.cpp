// The commit of a --jwt run with -o, --jwt-dir, --revoke and --push, as one plan, in process:
// its steps in their order when nothing fails, and each step failed in turn through the plan's
// seam, with what each failure leaves of every file, what the run says, and the rerun that
// repairs it. The fleet is --make-account's, the servers a stand-in that takes the account.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "program/command_line.h"
#include "program/jwt_mode.h"
#include "replace/commit_plan.h"
#include "replace/replaced_file.h"
#include "support/cli.h"
#include "support/failing_disk.h"
#include "support/stand_in_server.h"
#include "support/test_jwt.h"
#include "system/ending_signals.h"

namespace {

using namespace cli;
using namespace std::chrono_literals;

const std::vector<std::string> every_step = {"--jwt-dir's files finished",
                                             "FILE's new file completed",
                                             "FILE's new file checked",
                                             "--jwt-dir's new files checked",
                                             "the old JWTs weighed",
                                             "the account's new JWT made",
                                             "the account pushed",
                                             "the changes told",
                                             "ACCOUNT_JWT renamed",
                                             "the include renamed",
                                             "--jwt-dir committed",
                                             "FILE renamed",
                                             "--on-change run"};

class Commit : public NodeLists {
 protected:
  void SetUp() override {
    NodeLists::SetUp();
    ASSERT_EQ(server_.why(), "");
    const Outcome made = cli::run({"--make-account", "fleet"}, std::nullopt, dir_.path());
    ASSERT_EQ(made.exit_status, 0) << made.err;
    write_file(dir_ / "nodes.csv", node("edge1", K1) + node("edge2", K2) + node("edge3", K3));
    ASSERT_EQ(run().status, 0);
    // edge3 removed and edge2 renamed: the account revokes both, and --jwt-dir changes.
    write_file(dir_ / "nodes.csv", node("edge1", K1) + node("edge2x", K2));
  }
  void TearDown() override { CommitPlan::watch = nullptr; }

  struct Run {
    int status = 1;
    std::vector<std::string> said;
  };
  // A run in this process, as main makes it.
  Run run() {
    paths_.clear();
    auto path = [this](const std::string& name) {
      return paths_.emplace_back(std::make_unique<std::string>(dir_ / name))->c_str();
    };
    Command command;
    command.seed = path("fleet/nodes.nk");
    command.account = path("fleet/account.jwt");
    command.output = path("nodes.jwt");
    command.jwt_dir = path("jwts");
    command.operator_seed = path("fleet/operator-signing.nk");
    command.push_urls = path(server_.url());
    command.push_creds = path("fleet/system.creds");
    command.push_servers = 1;
    command.validate = "true %s";
    command.on_change = "true %s";
    command.wait = 2;
    command.operands = {path("nodes.csv")};
    const int said = memfd_create("said", MFD_CLOEXEC);
    Run ran;
    {
      const Logger log(said);
      std::optional<ReplacedFile> file;
      file.emplace(command.output, ReplaceOptions{.wait_ms = 2000, .hashed = true});
      ran.status = file->open(log) ? write_all_jwts(command, file, {.input = -1}, log) : 1;
    }
    std::string text(static_cast<std::size_t>(lseek(said, 0, SEEK_END)), '\0');
    EXPECT_EQ(pread(said, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    close(said);
    // The paths as from within the folder.
    const std::string folder = dir_.path() + "/";
    for (std::size_t at; (at = text.find(folder)) != std::string::npos;)
      text.erase(at, folder.size());
    ran.said = messages(text);
    return ran;
  }
  // Every file that the run may change, with its bytes.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> all;
    for (const char* name : {"nodes.jwt", "fleet/account.jwt", "fleet/server-auth.conf"}) {
      all[name] = read_file(dir_ / name);
    }
    for (const std::string& name : names_in(dir_ / "jwts")) {
      all["jwts/" + name] = read_file(dir_ / ("jwts/" + name));
    }
    return all;
  }
  // Puts every file back as `all` holds it, and takes away what the directory gained.
  void restore(const std::map<std::string, std::string>& all) const {
    for (const auto& [name, bytes] : all) write_file(dir_ / name, bytes);
    for (const std::string& name : names_in(dir_ / "jwts")) {
      if (!all.contains("jwts/" + name)) unlink((dir_ / ("jwts/" + name)).c_str());
    }
  }
  // No new file left beside any of them.
  void expect_no_new_file_left() const {
    for (const char* folder : {"", "fleet", "jwts"}) {
      for (const std::string& name : names_in(dir_ / folder)) {
        EXPECT_FALSE(name.starts_with(".node-users-") || name.ends_with(".jwt.new"))
            << folder << "/" << name;
      }
    }
  }

  StandInServer server_{{.mode = StandInServer::Mode::speaks,
                         .known = 1,
                         .answers = {{0ms, StandInServer::took("s0")}}}};
  std::vector<std::unique_ptr<std::string>> paths_;
};

TEST_F(Commit, TheStepsComeInTheirOrder) {
  std::vector<std::string> steps;
  CommitPlan::watch = [&steps](std::string_view name) {
    steps.emplace_back(name);
    return true;
  };
  const Run ran = run();
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(steps, every_step);
}

// Each row: the step that fails, and what the run leaves and says. Before the push, every file
// as it was; the push's failure tells itself; among the renames, what was replaced and what was
// left, that the servers hold the account's new JWT, and that a rerun replaces the rest; once
// every file is in place, --on-change's failure alone.
TEST_F(Commit, EachStepsFailureLeavesWhatItsStageSays) {
  const auto before = files();
  const std::string held = "; the servers hold the account's new JWT; a rerun replaces the rest";
  struct Row {
    std::string step;
    std::vector<std::string> replaced;  // of nodes.jwt, account, include, jwts
    std::string told;                   // the last message, "" for none
  };
  const Row rows[] = {
      {"--jwt-dir's files finished", {}, "error: left nodes.jwt and jwts as they were"},
      {"FILE's new file completed", {}, "error: left nodes.jwt and jwts as they were"},
      {"FILE's new file checked", {}, "error: left nodes.jwt and jwts as they were"},
      {"--jwt-dir's new files checked", {}, "error: left nodes.jwt and jwts as they were"},
      {"the old JWTs weighed", {}, "error: left nodes.jwt and jwts as they were"},
      {"the account's new JWT made", {}, "error: left nodes.jwt and jwts as they were"},
      {"the account pushed", {}, ""},
      // The push came before: the servers hold what no file does yet.
      {"ACCOUNT_JWT renamed",
       {},
       "error: nodes.jwt, fleet/account.jwt, fleet/server-auth.conf and jwts left as they were" +
           held},
      {"the include renamed",
       {"account"},
       "error: fleet/account.jwt replaced; nodes.jwt, fleet/server-auth.conf and jwts left as "
       "they were" +
           held},
      {"--jwt-dir committed",
       {"account", "include"},
       "error: fleet/account.jwt and fleet/server-auth.conf replaced; nodes.jwt and jwts left "
       "as they were" +
           held},
      {"FILE renamed",
       {"account", "include", "jwts"},
       "error: fleet/account.jwt, fleet/server-auth.conf and jwts replaced; nodes.jwt left as "
       "it was" +
           held},
      {"--on-change run",
       {"account", "include", "jwts", "nodes.jwt"},
       "jwts: wrote 1 file, removed 1"},
  };
  // What the run writes when nothing fails, taken from a copy of the start.
  std::map<std::string, std::string> after;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.step);
    restore(before);
    ASSERT_TRUE(files() == before);
    CommitPlan::watch = [&row](std::string_view name) { return name != row.step; };
    // --jwt-dir's threads slowed, so that a step that fails finds them still at work: what the
    // run says may not hang on how far they got.
    disk_faults() = {};
    disk_faults().before = [main = gettid()](std::string_view name) {
      if (gettid() != main && (name == "openat" || name == "readdir")) {
        std::this_thread::sleep_for(50ms);
      }
    };
    Run failed;
    {
      const DiskSeam seam(failing_disk_calls);
      failed = run();
    }
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.said.empty() ? "" : failed.said.back(), row.told);
    expect_no_new_file_left();
    const auto now = files();
    auto changed = [&](const std::string& name) { return now.at(name) != before.at(name); };
    auto has = [&row](const char* what) {
      return std::find(row.replaced.begin(), row.replaced.end(), what) != row.replaced.end();
    };
    EXPECT_EQ(changed("nodes.jwt"), has("nodes.jwt"));
    EXPECT_EQ(changed("fleet/account.jwt"), has("account"));
    EXPECT_EQ(changed("fleet/server-auth.conf"), has("include"));
    std::map<std::string, std::string> jwts_now, jwts_before;
    for (const auto& [name, bytes] : now) {
      if (name.starts_with("jwts/")) jwts_now[name] = bytes;
    }
    for (const auto& [name, bytes] : before) {
      if (name.starts_with("jwts/")) jwts_before[name] = bytes;
    }
    EXPECT_EQ(jwts_now != jwts_before, has("jwts"));
    // The rerun repairs it: the removed and renamed nodes revoked, every file in place.
    CommitPlan::watch = nullptr;
    const Run repaired = run();
    EXPECT_EQ(repaired.status, 0) << ::testing::PrintToString(repaired.said);
    std::string account = read_file(dir_ / "fleet/account.jwt");
    account.pop_back();
    const nlohmann::json revocations = claims_of(account)["nats"]["revocations"];
    EXPECT_TRUE(revocations.contains(K2) && revocations.contains(K3)) << revocations.dump();
    EXPECT_NE(read_file(dir_ / "fleet/server-auth.conf").find(account), std::string::npos);
    EXPECT_EQ(read_file(dir_ / "nodes.jwt").find("edge3"), std::string::npos);
    EXPECT_EQ(names_in(dir_ / "jwts").size(), 2u);
  }
}

// The renames themselves failing, each in its step: a failure is never passed over, and no later
// step is taken; and FILE's directory's sync.
TEST_F(Commit, ARenameThatFailsStopsTheCommitThere) {
  const auto before = files();
  const std::string held = "; the servers hold the account's new JWT; a rerun replaces the rest";
  struct Row {
    std::string step;
    std::vector<std::string> told;  // the last two messages
    std::string call = "renameat";
  };
  const Row rows[] = {
      // FILE in place, its directory not synced: nothing is left to tell as left.
      {"FILE renamed",
       {"jwts: wrote 1 file, removed 1",
        "error: nodes.jwt is replaced, but syncing its directory failed: Input/output error"},
       "fsync"},
      {"ACCOUNT_JWT renamed",
       {"error: writing fleet/account.jwt: Input/output error",
        "error: nodes.jwt, fleet/account.jwt, fleet/server-auth.conf and jwts left as they "
        "were" +
            held}},
      {"the include renamed",
       {"error: writing fleet/server-auth.conf: Input/output error",
        "error: fleet/account.jwt replaced; nodes.jwt, fleet/server-auth.conf and jwts left as "
        "they were" +
            held}},
      {"FILE renamed",
       {"error: writing nodes.jwt: Input/output error",
        "error: fleet/account.jwt, fleet/server-auth.conf and jwts replaced; nodes.jwt left as "
        "it was" +
            held}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.step);
    restore(before);
    disk_faults() = {};
    disk_faults().failable = {row.call};
    disk_faults().fail_at = 1;
    disk_faults().failing_phase = row.step;
    CommitPlan::watch = [](std::string_view name) {
      set_disk_phase(name);
      return true;
    };
    Run failed;
    {
      const DiskSeam seam(failing_disk_calls);
      failed = run();
    }
    ASSERT_TRUE(disk_faults().failed.has_value());
    EXPECT_EQ(failed.status, 1);
    ASSERT_GE(failed.said.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(failed.said.end() - 2, failed.said.end()), row.told);
    expect_no_new_file_left();
  }
}

// FILE there but not to be read, once the run has written its new file: what its old JWTs still
// grant is not known, so nothing is revoked, pushed or replaced.
TEST_F(Commit, AFileThatCannotBeReadBackRevokesNothing) {
  const auto before = files();
  disk_faults() = {};
  disk_faults().failable = {"open"};
  disk_faults().fail_at = 1;
  disk_faults().error = EACCES;
  disk_faults().failing_phase = "FILE's new file completed";
  CommitPlan::watch = [](std::string_view name) {
    set_disk_phase(name);
    return true;
  };
  Run failed;
  {
    const DiskSeam seam(failing_disk_calls);
    failed = run();
  }
  ASSERT_TRUE(disk_faults().failed.has_value());
  EXPECT_EQ(failed.status, 1);
  ASSERT_GE(failed.said.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(failed.said.end() - 2, failed.said.end()),
            (std::vector<std::string>{"error: reading nodes.jwt for the JWTs it holds: Permission "
                                      "denied: what its old JWTs still grant is not known",
                                      "error: left nodes.jwt and jwts as they were"}));
  EXPECT_TRUE(files() == before);
  expect_no_new_file_left();
}

// An ending signal that comes among the renames waits for the last of them, the account's JWT and
// its include one step, and ends the run as --on-change starts; one that comes before them ends
// the run there, every file as it was.
TEST_F(Commit, AnEndingSignalNeverComesBetweenTheRenames) {
  const auto before = files();
  struct Row {
    std::string step;  // the step as it starts, when SIGTERM comes
    bool replaced;     // every file
  };
  for (const Row& row : {Row{"the include renamed", true}, Row{"--jwt-dir committed", true},
                         Row{"the changes told", false}}) {
    SCOPED_TRACE(row.step);
    restore(before);
    auto ended = [&] {
      ending_signals::catch_all("nodes.jwt");
      CommitPlan::watch = [&row](std::string_view name) {
        if (name == row.step) kill(getpid(), SIGTERM);
        return true;
      };
      std::_Exit(run().status);
    };
    // Let through as --on-change starts, once every file is in place.
    if (row.replaced) {
      EXPECT_EXIT(ended(), ::testing::KilledBySignal(SIGTERM),
                  "error: ended by SIGTERM while true %s ran: .*/nodes.jwt was replaced");
    } else {
      EXPECT_EXIT(ended(), ::testing::KilledBySignal(SIGTERM),
                  "error: ended by SIGTERM: left nodes.jwt as it was");
    }
    const auto now = files();
    for (const char* name : {"nodes.jwt", "fleet/account.jwt", "fleet/server-auth.conf"}) {
      EXPECT_EQ(now.at(name) != before.at(name), row.replaced) << name;
    }
    expect_no_new_file_left();
  }
}

}  // namespace
