// Runs the built node-users as an operator's loop would with -o: the server's check before the
// rename, one run at a time, what a run changed and --dry-run, and no closed descriptor, limit or
// signal that slips a bad file in.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/cli.h"

namespace {

using namespace std::chrono_literals;
using namespace expected;
using namespace cli;

const std::string left = "error: left users.conf as it was";

// Waits until `ready` holds, for at most ten seconds.
template <typename Ready>
bool eventually(Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class Replacing : public OutputFile {
 protected:
  // users.conf as node-users wrote it from `nodes`, a node list.
  void users_from(const std::string& nodes, const std::vector<std::string>& more_args = {}) {
    write_file(dir_ / "old.csv", nodes);
    std::vector<std::string> args = {"-o", "users.conf"};
    args.insert(args.end(), more_args.begin(), more_args.end());
    args.push_back("old.csv");
    const Outcome made = run(args);
    ASSERT_EQ(made.exit_status, 0) << made.err;
    was_ = file_is(dir_ / "users.conf");
  }

  // A run with -o that waits on standard input, once its new file is there.
  std::unique_ptr<Child> waiting_run(const std::vector<std::string>& args,
                                     const ChildOptions& base = {}) {
    ChildOptions options = base;
    options.args = args;
    options.directory = dir_.path();
    auto child = std::make_unique<Child>(program, options);
    EXPECT_TRUE(eventually([this] { return !new_files_in(dir_.path()).empty(); }));
    return child;
  }
};

TEST_F(Replacing, TheValidateCommandDecidesBeforeTheRename) {
  struct Validate {
    std::string command;
    std::vector<std::string> errors;  // none when users.conf is replaced
  };
  const Validate validates[] = {
      {"test -s %s", {}},
      // The file it checks is the new one, complete, beside FILE; every %s is its path.
      {"cmp -s %s expected.conf && test \"$(dirname %s)\" = . && cmp -s %s expected.conf", {}},
      // Standard input is /dev/null, not the run's: cat ends at once.
      {"cat && : %s", {}},
      {"test 100%% = '100%' && : %s", {}},
      {"false %s", {"error: false %s refused the new file (status 1)", left}},
      // The shell's statuses for a command it cannot run are no verdict.
      {"no-such-validate-command %s 2>/dev/null",
       {"error: no-such-validate-command %s 2>/dev/null could not be run "
        "(no-such-validate-command not found): name it by its full path, as "
        "/usr/sbin/nats-server",
        left}},
      {"V=1 ./not-executable %s 2>/dev/null",
       {"error: V=1 ./not-executable %s 2>/dev/null could not be run (./not-executable cannot be "
        "executed)",
        left}},
      {"exit 3; : %s", {"error: exit 3; : %s refused the new file (status 3)", left}},
      {"kill -TERM $$; : %s",
       {"error: kill -TERM $$; : %s refused the new file (ended by SIGTERM)", left}},
  };
  write_file(dir_ / "expected.conf", a_);
  write_file(dir_ / "not-executable", "true\n");
  for (const Validate& validate : validates) {
    SCOPED_TRACE(validate.command);
    reset_users();
    const Outcome outcome = run({"-o", "users.conf", "--validate", validate.command, "a.csv"});
    EXPECT_EQ(outcome.out, "");
    if (validate.errors.empty()) {
      EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
      EXPECT_EQ(read_file(dir_ / "users.conf"), a_);
      expect_no_new_file_left();
    } else {
      EXPECT_EQ(messages(outcome.err), validate.errors);
      EXPECT_EQ(outcome.exit_status, 1);
      expect_users_as_they_were();
    }
  }
}

// A --validate command that cannot even start keeps FILE too: here one whose line, each %s
// replaced, is longer than the system lets a command's argument be.
TEST_F(Replacing, AValidateCommandThatCannotStartKeepsTheFile) {
  std::string command;
  for (int i = 0; i < 7000; ++i) command += "%s ";
  const Outcome outcome = run({"-o", "users.conf", "--validate", command, "a.csv"});
  const std::vector<std::string> said = messages(outcome.err);
  ASSERT_EQ(said.size(), 2u) << outcome.err;
  EXPECT_TRUE(said[0].starts_with("error: %s %s ")) << said[0];
  EXPECT_TRUE(said[0].ends_with("... could not be run: Argument list too long")) << said[0];
  EXPECT_EQ(said[1], left);
  EXPECT_EQ(outcome.exit_status, 1);
  expect_users_as_they_were();
}

// The check's verdict is for the bytes it saw: a new file that it changed, moved, linked or
// replaced is not installed, and what it left at the new path is removed, never followed.
TEST_F(Replacing, OnlyTheBytesTheValidateCommandCheckedAreInstalled) {
  struct Check {
    std::string command;
    bool passes;
  };
  const Check checks[] = {
      {"cat %s >/dev/null", true},
      {"touch %s", true},
      // The same bytes written again into the same file.
      {"cp %s copy.conf && cat copy.conf > %s", true},
      {"echo 'authorization { users = [ ] }' > %s", false},
      {"printf x >> %s", false},
      // A byte changed in place: the same size, the same inode.
      {"printf X | dd of=%s bs=1 seek=3 conv=notrunc 2>/dev/null", false},
      {"ln -sf victim.conf %s", false},
      {"cp %s copy.conf && mv copy.conf %s", false},
      // A copy in its place, the new file itself kept under another name.
      {"ln %s kept.conf && cp %s copy.conf && mv copy.conf %s", false},
      {"ln %s hard.conf", false},
      {"chmod 666 %s", false},
      {"rm %s", false},
  };
  for (const Check& check : checks) {
    SCOPED_TRACE(check.command);
    reset_users();
    write_file(dir_ / "victim.conf", "another file\n");
    const Outcome outcome = run({"-o", "users.conf", "--validate", check.command, "a.csv"});
    EXPECT_EQ(read_file(dir_ / "victim.conf"), "another file\n");
    if (check.passes) {
      EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
      EXPECT_EQ(read_file(dir_ / "users.conf"), a_);
    } else {
      EXPECT_EQ(messages(outcome.err),
                (std::vector<std::string>{"error: " + check.command + " changed the new file",
                                          "error: left users.conf as it was"}));
      EXPECT_EQ(outcome.exit_status, 1);
      expect_users_as_they_were();
    }
    for (const char* made : {"copy.conf", "hard.conf", "kept.conf"}) {
      std::filesystem::remove(dir_ / made);
    }
  }
}

TEST_F(Replacing, TheValidateCommandGetsAPathQuotedForTheShell) {
  const std::string folder = "a dir 'q' \"x\" $(touch y)";
  ASSERT_EQ(mkdir((dir_ / folder).c_str(), 0700), 0);
  const Outcome outcome =
      run({"-o", folder + "/users.conf", "--validate", "cp %s copy.conf", "a.csv"});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(read_file(dir_ / "copy.conf"), a_);
  EXPECT_EQ(read_file(dir_ / (folder + "/users.conf")), a_);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "y")) << "the path ran as a command";
}

TEST_F(Replacing, TheValidateCommandHasOnlyTheStandardStreams) {
  // Its output and errors go to a pipe that the run copies to its standard error, here a file:
  // a terminal's tostop cannot stop it, and none of it reaches FILE. It holds none of the run's
  // files: neither the new file nor the locked directory nor an input.
  ChildOptions options;
  options.args = {"-o", "users.conf", "--validate",
                  "echo checking; echo more >&2; ls -l /proc/$$/fd/; : %s", "a.csv"};
  options.directory = dir_.path();
  const std::string errors = dir_ / "errors.txt";
  options.stderr_fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(options.stderr_fd, 0);
  const Outcome outcome = Child(program, options).finish({}, 10s);
  close(options.stderr_fd);
  const std::string err = read_file(errors);
  std::filesystem::remove(errors);
  EXPECT_EQ(outcome.exit_status, 0) << err;
  EXPECT_EQ(outcome.out, "");
  EXPECT_TRUE(err.starts_with("checking\nmore\n")) << err;
  EXPECT_NE(err.find("0 -> /dev/null"), std::string::npos) << err;
  EXPECT_NE(err.find("1 -> pipe:"), std::string::npos) << err;
  EXPECT_NE(err.find("2 -> pipe:"), std::string::npos) << err;
  EXPECT_EQ(err.find(dir_.path()), std::string::npos) << err;
  EXPECT_EQ(err.find(".node-users"), std::string::npos) << err;
  EXPECT_EQ(read_file(dir_ / "users.conf"), a_);
}

// Under a terminal's tostop, a process group in the background that writes to the terminal is
// stopped: the check, in a group of its own, writes only to the run's pipe, and the run, in the
// foreground, copies its words to the terminal.
TEST_F(Replacing, ACheckThatWritesIsNotStoppedByTostop) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) GTEST_SKIP() << "skipped: no pseudo-terminal: " << std::strerror(errno);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string terminal = ptsname(master);
  const std::string folder = dir_.path();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A session of its own, whose controlling terminal is the pty's other end.
    termios modes{};
    const int slave = setsid() < 0 ? -1 : open(terminal.c_str(), O_RDWR);
    if (slave < 0 || tcgetattr(slave, &modes) != 0) _exit(126);
    modes.c_lflag |= TOSTOP;
    if (tcsetattr(slave, TCSANOW, &modes) != 0 || dup2(slave, 0) < 0 || dup2(slave, 1) < 0 ||
        dup2(slave, 2) < 0 || chdir(folder.c_str()) != 0) {
      _exit(126);
    }
    execl(program.c_str(), program.c_str(), "-o", "users.conf", "--validate",
          "echo from the check; : %s", "a.csv", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string seen;
  int status = 0;
  pid_t ended = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ended == 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd watch{.fd = master, .events = POLLIN, .revents = 0};
    if (poll(&watch, 1, 50) > 0) {
      char bytes[4096];
      const ssize_t got = read(master, bytes, sizeof bytes);
      if (got > 0) seen.append(bytes, static_cast<std::size_t>(got));
    }
    ended = waitpid(pid, &status, WNOHANG);
  }
  if (ended == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(master);
  ASSERT_EQ(ended, pid) << "the run did not end: " << seen;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  EXPECT_NE(seen.find("from the check"), std::string::npos) << seen;
  EXPECT_EQ(read_file(dir_ / "users.conf"), a_);
}

// A relative path that starts with '-' reaches the command as "./-...", never as an option.
TEST_F(Replacing, APathThatStartsWithADashIsNoOption) {
  ASSERT_EQ(mkdir((dir_ / "-d").c_str(), 0700), 0);
  const Outcome outcome = run({"-o", "-d/users.conf", "--validate", "wc -c %s", "a.csv"});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(read_file(dir_ / "-d/users.conf"), a_);
}

// Every command is bounded by --timeout: SIGTERM to its group, SIGCONT, and SIGKILL 5 s later;
// what it leaves running in its group is killed once it ends.
TEST_F(Replacing, TheValidateCommandIsBoundedInTime) {
  struct Bounded {
    std::string command;
    bool passes;
    int at_least, at_most;  // seconds the run takes
  };
  const Bounded commands[] = {
      {"sleep 30; : %s", false, 1, 4},
      // Stopped, it takes SIGTERM only once continued: SIGCONT follows it.
      {"kill -STOP $$; : %s", false, 1, 4},
      // It does not take SIGTERM: SIGKILL 5 s later.
      {"trap '' TERM; sleep 30; : %s", false, 6, 9},
      {"sleep 30 & echo $! > left.pid; : %s", true, 0, 3},
  };
  for (const Bounded& bounded : commands) {
    SCOPED_TRACE(bounded.command);
    reset_users();
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome =
        run({"-o", "users.conf", "--timeout", "1", "--validate", bounded.command, "a.csv"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::seconds(bounded.at_least));
    EXPECT_LT(took, std::chrono::seconds(bounded.at_most));
    if (bounded.passes) {
      EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
      EXPECT_EQ(read_file(dir_ / "users.conf"), a_);
      const pid_t left_running = std::stoi(read_file(dir_ / "left.pid"));
      EXPECT_TRUE(eventually([left_running] { return kill(left_running, 0) != 0; }))
          << "what it left running in its group still runs";
    } else {
      EXPECT_EQ(messages(outcome.err),
                (std::vector<std::string>{"error: " + bounded.command + " ran past 1 s", left}));
      EXPECT_EQ(outcome.exit_status, 1);
      expect_users_as_they_were();
    }
  }
}

// --on-change runs once FILE was replaced and is in place, and only then: not for an unchanged
// FILE, a run that fails, a check that refuses, or a dry run.
TEST_F(Replacing, TheOnChangeCommandRunsOnlyOnceTheFileWasReplaced) {
  const std::string ran = "cmp -s %s expected.conf && echo %s >> ran.txt";
  const std::string old = old_users_;
  struct OnChange {
    std::vector<std::string> args;
    std::string before;  // users.conf before the run
    std::string file;    // the file the run writes, and what it holds after
    std::string after;
    std::string ran;                       // what the command wrote
    std::vector<std::string> errors = {};  // the last messages
    int status = 0;
  };
  const OnChange cases[] = {
      {{"-o", "users.conf", "--on-change", ran, "a.csv"}, old, "users.conf", a_, "users.conf\n"},
      {{"-o", "-x.conf", "--on-change", ran, "a.csv"}, old, "-x.conf", a_, "./-x.conf\n"},
      {{"-o", "users.conf", "--on-change", ran, "--validate", "true %s", "a.csv"},
       old,
       "users.conf",
       a_,
       "users.conf\n"},
      // No %s needed, and %% is a %.
      {{"-o", "users.conf", "--on-change", "echo 100%% >> ran.txt", "a.csv"},
       old,
       "users.conf",
       a_,
       "100%\n"},
      // Unchanged: users.conf holds those very bytes already.
      {{"-o", "users.conf", "--on-change", ran, "a.csv"}, a_, "users.conf", a_, ""},
      {{"-o", "users.conf", "--on-change", ran, "a.csv", "bad.csv"},
       old,
       "users.conf",
       old,
       "",
       {left},
       1},
      {{"-o", "users.conf", "--on-change", ran, "--validate", "false %s", "a.csv"},
       old,
       "users.conf",
       old,
       "",
       {"error: false %s refused the new file (status 1)", left},
       1},
      {{"-n", "-o", "users.conf", "--on-change", ran, "a.csv"}, old, "users.conf", old, ""},
      {{"-o", "users.conf", "--on-change", "exit 4", "a.csv"},
       old,
       "users.conf",
       a_,
       "",
       {"error: users.conf was replaced, but exit 4 failed (status 4)"},
       1},
      {{"-o", "users.conf", "--on-change", "no-such-reload 2>/dev/null", "a.csv"},
       old,
       "users.conf",
       a_,
       "",
       {"error: users.conf was replaced, but no-such-reload 2>/dev/null could not be run "
        "(no-such-reload not found): name it by its full path, as /usr/sbin/nats-server"},
       1},
      {{"-o", "users.conf", "--timeout", "1", "--on-change", "sleep 30", "a.csv"},
       old,
       "users.conf",
       a_,
       "",
       {"error: users.conf was replaced, but sleep 30 ran past 1 s"},
       1},
  };
  write_file(dir_ / "expected.conf", a_);
  for (const OnChange& c : cases) {
    SCOPED_TRACE(shown({.args = c.args}));
    write_file(dir_ / "users.conf", c.before);
    std::filesystem::remove(dir_ / "ran.txt");
    const Outcome outcome = run(c.args);
    EXPECT_EQ(outcome.exit_status, c.status) << outcome.err;
    const std::vector<std::string> said = messages(outcome.err);
    ASSERT_GE(said.size(), c.errors.size());
    EXPECT_EQ(std::vector<std::string>(said.end() - static_cast<long>(c.errors.size()), said.end()),
              c.errors);
    EXPECT_EQ(read_file(dir_ / "ran.txt"), c.ran);
    EXPECT_EQ(read_file(dir_ / c.file), c.after);
  }
}

// An ending signal while the --on-change command runs ends it too, and the run says that FILE
// was replaced.
TEST_F(Replacing, ASignalWhileTheOnChangeCommandRunsEndsItToo) {
  ChildOptions options;
  options.args = {"-o", "users.conf", "--on-change", "echo $$ > reload.pid; sleep 30", "a.csv"};
  options.directory = dir_.path();
  Child child(program, options);
  ASSERT_TRUE(eventually([this] { return read_file(dir_ / "reload.pid").ends_with("\n"); }));
  const pid_t reload = std::stoi(read_file(dir_ / "reload.pid"));
  const Outcome outcome = child.stop(SIGTERM, 10s);
  EXPECT_EQ(outcome.signal, SIGTERM);
  const std::vector<std::string> said = messages(outcome.err);
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.back(),
            "error: ended by SIGTERM while echo $$ > reload.pid; sleep 30 ran: users.conf was "
            "replaced");
  EXPECT_TRUE(eventually([reload] { return kill(reload, 0) != 0; }));
  EXPECT_EQ(read_file(dir_ / "users.conf"), a_);
}

// The state letter of process `pid`, as /proc tells it ('T' for stopped); 0 if it is gone.
char state_of(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() ? 0 : stat[end + 2];
}

// The --validate command's whole process group gets the signal, and SIGCONT; the run waits for
// it to end, and kills it 5 s later: no run outlives the signal by much more.
TEST_F(Replacing, ASignalWhileTheValidateCommandRunsEndsItToo) {
  struct Running {
    std::string command;
    bool stopped;  // the command stops itself first
    int at_least, at_most;
  };
  const Running commands[] = {
      {"sleep 30; : %s", false, 0, 3},
      {"kill -STOP $$; : %s", true, 0, 3},
      {"trap '' TERM; sleep 30; : %s", false, 5, 8},
  };
  for (const Running& running : commands) {
    SCOPED_TRACE(running.command);
    std::unique_ptr<Child> child = waiting_run(
        {"-o", "users.conf", "--validate", "echo $$ > validate.pid; " + running.command});
    ASSERT_TRUE(child->write_in(node("edge1", K1)));
    child->close_in();
    ASSERT_TRUE(eventually([this] { return read_file(dir_ / "validate.pid").ends_with("\n"); }));
    const pid_t validate = std::stoi(read_file(dir_ / "validate.pid"));
    if (running.stopped) {
      ASSERT_TRUE(eventually([validate] { return state_of(validate) == 'T'; }));
    }
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = child->stop(SIGTERM, 10s);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::seconds(running.at_least));
    EXPECT_LT(took, std::chrono::seconds(running.at_most));
    EXPECT_EQ(outcome.signal, SIGTERM);
    EXPECT_EQ(messages(outcome.err),
              std::vector<std::string>{"error: ended by SIGTERM: left users.conf as it was"});
    EXPECT_TRUE(eventually([validate] { return kill(validate, 0) != 0; }))
        << "the --validate command is still running";
    std::filesystem::remove(dir_ / "validate.pid");
    expect_users_as_they_were();
  }
}

// A signal that came before the rename ends the run before it, even one that the run's parent
// blocked, which the run finds pending there: the --validate command sends it.
TEST_F(Replacing, ASignalPendingAtTheRenameEndsTheRunBeforeIt) {
  ChildOptions options;
  options.args = {"-o", "users.conf", "--validate", "kill -TERM $PPID; : %s", "a.csv"};
  options.directory = dir_.path();
  options.blocked = {SIGTERM};
  const Outcome outcome = Child(program, options).finish({}, 10s);
  EXPECT_EQ(outcome.signal, SIGTERM);
  const std::vector<std::string> said = messages(outcome.err);
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.back(), "error: ended by SIGTERM: left users.conf as it was");
  expect_users_as_they_were();
}

TEST_F(Replacing, OneRunAtATimeAndTheLastToStartStands) {
  std::unique_ptr<Child> first = waiting_run({"-o", "users.conf"});
  ChildOptions options;
  options.args = {"-o", "users.conf", "a.csv"};
  options.directory = dir_.path();
  Child second(program, options);
  // The second waits, and says so, while the first holds the lock.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(new_files_in(dir_.path()).size(), 1u) << "the second made a new file meanwhile";
  const Outcome first_end = first->finish(node("edge9", user_key(9)));
  EXPECT_EQ(first_end.exit_status, 0) << first_end.err;
  const Outcome second_end = second.finish({}, 10s);
  EXPECT_EQ(second_end.exit_status, 0) << second_end.err;
  const std::vector<std::string> said = messages(second_end.err);
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said[0], "warning: waiting for " + dir_.path() +
                         ", locked by another node-users run or another process, for at most 60 s");
  EXPECT_EQ(read_file(dir_ / "users.conf"), a_);
  expect_no_new_file_left();
}

// The lock is waited on for --wait seconds at most, whoever holds it: a user who may read the
// directory can lock it too.
TEST_F(Replacing, TheWaitForTheLockIsBounded) {
  struct Holder {
    bool node_users;  // another node-users run, or the directory locked by some other process
    std::string wait;
  };
  const std::string waiting = "warning: waiting for " + dir_.path() +
                              ", locked by another node-users run or another process, for at "
                              "most 1 s";
  auto locked = [this](const std::string& wait) {
    return "error: " + dir_.path() +
           " is locked, by another node-users run or another process, for more than " + wait +
           " s: left users.conf as it was";
  };
  for (const Holder& holder : {Holder{true, "0"}, Holder{false, "0"}, Holder{false, "1"}}) {
    SCOPED_TRACE((holder.node_users ? "node-users, --wait " : "flock, --wait ") + holder.wait);
    std::unique_ptr<Child> other;
    int held = -1;
    if (holder.node_users) {
      other = waiting_run({"-o", "users.conf"});
    } else {
      held = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_EQ(flock(held, LOCK_EX), 0);
    }
    const auto start = std::chrono::steady_clock::now();
    const Outcome outcome = run({"-o", "users.conf", "--wait", holder.wait, "a.csv"});
    const auto took = std::chrono::steady_clock::now() - start;
    std::vector<std::string> errors = {locked(holder.wait)};
    if (holder.wait != "0") errors.insert(errors.begin(), waiting);
    EXPECT_EQ(messages(outcome.err), errors);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_GE(took, std::chrono::seconds(std::stoi(holder.wait)));
    EXPECT_LT(took, std::chrono::seconds(std::stoi(holder.wait)) + 2s);
    if (other) other->stop(SIGKILL, 10s);
    if (held >= 0) close(held);
    for (const std::string& name : new_files_in(dir_.path())) {
      std::filesystem::remove(dir_ / name);
    }
    expect_users_as_they_were();
  }
}

// A lock let go while the run waits is taken soon after: the tries come at most 200 ms apart.
TEST_F(Replacing, ALockLetGoIsTakenSoon) {
  const int held = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  std::thread release([held] {
    std::this_thread::sleep_for(1500ms);
    close(held);
  });
  const auto start = std::chrono::steady_clock::now();
  const Outcome outcome = run({"-o", "users.conf", "--wait", "10", "a.csv"});
  const auto took = std::chrono::steady_clock::now() - start;
  release.join();
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 2300ms);
  EXPECT_EQ(read_file(dir_ / "users.conf"), a_);
}

// The sweep takes only this user's regular files named as new files are, which no operator would
// choose; a file named as older runs named theirs is told of and kept; a dry run removes nothing.
TEST_F(Replacing, NewFilesOfKilledRunsAreSweptAway) {
  std::unique_ptr<Child> killed = waiting_run({"-o", "users.conf"});
  const std::vector<std::string> left_behind = new_files_in(dir_.path());
  ASSERT_EQ(left_behind.size(), 1u);
  EXPECT_TRUE(std::regex_match(left_behind[0], std::regex(R"(\.node-users-[A-Za-z0-9]{6}\.new)")))
      << left_behind[0];
  EXPECT_EQ(killed->stop(SIGKILL, 10s).signal, SIGKILL);
  std::vector<std::string> staying = {".node-users-backup", ".node-users-by-hand"};
  for (const std::string& name : staying) write_file(dir_ / name, "an operator's");
  ASSERT_EQ(mkdir((dir_ / ".node-users-folder.new").c_str(), 0700), 0);
  ASSERT_EQ(symlink("users.conf", (dir_ / ".node-users-linked.new").c_str()), 0);
  staying.insert(staying.end(), {".node-users-folder.new", ".node-users-linked.new"});
  if (geteuid() == 0) {
    // Another user's file of that name is none of this user's runs'.
    write_file(dir_ / ".node-users-NOBODY.new", "");
    ASSERT_EQ(chown((dir_ / ".node-users-NOBODY.new").c_str(), 65534, 65534), 0);
    staying.push_back(".node-users-NOBODY.new");
  }
  std::sort(staying.begin(), staying.end());
  const std::string kept =
      "warning: not removed: .node-users-backup, named as older node-users runs named their new "
      "files: remove it by hand if one of them left it";
  const std::vector<std::string> changes = {
      "users.conf: edge1: added: a reload lets it log in",
      "users.conf: edge2: added: a reload lets it log in",
      "users.conf: the text outside the entries changed",
      "users.conf: 2 entries: 2 added, 0 removed, 0 with a new key, 0 with a second key, 0 "
      "renamed"};
  struct Sweep {
    bool dry_run;
    std::string told;  // of the killed run's file
  };
  for (const Sweep& sweep :
       {Sweep{true, "warning: " + left_behind[0] +
                        ", left by a node-users run that was killed, stays: a dry run removes "
                        "nothing"},
        Sweep{false, "warning: removed " + left_behind[0] +
                         ", left by a node-users run that was killed"}}) {
    SCOPED_TRACE(sweep.dry_run ? "a dry run" : "a run");
    std::vector<std::string> args = {"-o", "users.conf", "a.csv"};
    if (sweep.dry_run) args.insert(args.begin(), "-n");
    const Outcome outcome = run(args);
    EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
    std::vector<std::string> said = messages(outcome.err);
    // The directory is listed in no order: the sweep's lines come first, in the listing's.
    ASSERT_GE(said.size(), 2u);
    std::sort(said.begin(), said.begin() + 2);
    std::vector<std::string> expected = {sweep.told, kept};
    std::sort(expected.begin(), expected.end());
    expected.insert(expected.end(), changes.begin(), changes.end());
    EXPECT_EQ(said, expected);
    std::vector<std::string> there = staying;
    if (sweep.dry_run) there.insert(there.begin(), left_behind[0]);
    std::sort(there.begin(), there.end());
    EXPECT_EQ(new_files_in(dir_.path()), there);
    EXPECT_EQ(read_file(dir_ / "users.conf"), sweep.dry_run ? old_users_ : a_);
  }
}

// What each change to the node list tells, when users.conf holds node-users' entries.
TEST_F(Replacing, EachChangeIsTold) {
  const std::string K4 = user_key(4), K5 = user_key(5);
  const std::string total = "users.conf: ";
  struct Change {
    const char* what;
    std::string before, after;
    std::vector<std::string> errors;
  };
  const Change changes[] = {
      {"a node added",
       node("edge1", K1),
       node("edge1", K1) + node("edge2", K2),
       {"users.conf: edge2: added: a reload lets it log in",
        "users.conf: 2 entries: 1 added, 0 removed, 0 with a new key, 0 with a second key, 0 "
        "renamed"}},
      {"a node removed",
       node("edge1", K1) + node("edge2", K2),
       node("edge1", K1),
       {"users.conf: edge2: removed: a reload disconnects it",
        "users.conf: 1 entry: 0 added, 1 removed, 0 with a new key, 0 with a second key, 0 "
        "renamed"}},
      {"a new key",
       node("edge1", K1),
       node("edge1", K4),
       {"users.conf: edge1: a new key: a reload disconnects a client on the old one",
        "users.conf: 1 entry: 0 added, 0 removed, 1 with a new key, 0 with a second key, 0 "
        "renamed"}},
      {"a key beside the old one",
       node("edge1", K1),
       node("edge1", K1) + node("edge1", K4),
       {"warning: new.csv: line 2: " + same_name + " line 1" + same_name_after,
        "users.conf: edge1: a second key beside its old one, a rotation: a reload lets a client "
        "log in with either",
        "users.conf: 2 entries: 0 added, 0 removed, 0 with a new key, 1 with a second key, 0 "
        "renamed"}},
      {"renamed",
       node("edge1", K1) + node("edge2", K2),
       node("edge1", K1) + node("site1.edge2", K2),
       {"users.conf: edge2 renamed site1.edge2, same key: a reload keeps it connected but takes "
        "the subjects of edge2",
        "users.conf: 2 entries: 0 added, 0 removed, 0 with a new key, 0 with a second key, 1 "
        "renamed"}},
      {"all at once, in order of kind",
       node("edge1", K1) + node("edge2", K2) + node("edge3", K3),
       node("edge3x", K3) + node("edge1", K4) + node("edge5", K5),
       {"users.conf: edge5: added: a reload lets it log in",
        "users.conf: edge2: removed: a reload disconnects it",
        "users.conf: edge1: a new key: a reload disconnects a client on the old one",
        "users.conf: edge3 renamed edge3x, same key: a reload keeps it connected but takes the "
        "subjects of edge3",
        "users.conf: 3 entries: 1 added, 1 removed, 1 with a new key, 0 with a second key, 1 "
        "renamed"}},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    users_from(change.before);
    write_file(dir_ / "new.csv", change.after);
    const Outcome outcome = run({"-o", "users.conf", "new.csv"});
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(messages(outcome.err), change.errors);
  }
}

TEST_F(Replacing, AtMostTwentyLinesOfAKind) {
  users_from(node("edge", user_key(100)));
  write_file(dir_ / "many.csv", node("edge", user_key(100)) + many_lines(25));
  const Outcome outcome = run({"-o", "users.conf", "many.csv"});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  const std::vector<std::string> said = messages(outcome.err);
  ASSERT_EQ(said.size(), 22u);
  EXPECT_EQ(said[0], "users.conf: node0: added: a reload lets it log in");
  EXPECT_EQ(said[19], "users.conf: node19: added: a reload lets it log in");
  EXPECT_EQ(said[20], "users.conf: and 5 more added");
  EXPECT_EQ(said[21],
            "users.conf: 26 entries: 25 added, 0 removed, 0 with a new key, 0 with a second key, "
            "0 renamed");
}

TEST_F(Replacing, AnUnchangedFileIsLeftAsItIs) {
  users_from(node("edge1", K1) + node("edge2", K2), {"--template", "t.conf"});
  struct stat before {};
  ASSERT_EQ(stat((dir_ / "users.conf").c_str(), &before), 0);
  std::this_thread::sleep_for(20ms);
  const Outcome outcome = run({"-o", "users.conf", "--template", "t.conf", "a.csv"});
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(outcome.err, "");
  struct stat after {};
  ASSERT_EQ(stat((dir_ / "users.conf").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  expect_no_new_file_left();

  // The same entries in another template: only the text around them changed.
  write_file(dir_ / "t2.conf", before_ + "# node-users entries\n  ]\n}\n# more\n");
  const Outcome around = run({"-o", "users.conf", "--template", "t2.conf", "a.csv"});
  EXPECT_EQ(around.exit_status, 0);
  EXPECT_EQ(messages(around.err),
            (std::vector<std::string>{
                "users.conf: the text outside the entries changed",
                "users.conf: 2 entries: 0 added, 0 removed, 0 with a new key, 0 with a second "
                "key, 0 renamed"}));
}

TEST_F(Replacing, AnOldFileNotOfEntries) {
  struct Old {
    std::string text;
    std::vector<std::string> errors;
  };
  const Old olds[] = {
      // A user in another layout is no node.
      {"\n{\n\tnkey: " + K1 + "\n}\n",
       {"users.conf: edge1: added: a reload lets it log in",
        "users.conf: edge2: added: a reload lets it log in",
        "users.conf: the text outside the entries changed",
        "users.conf: 2 entries: 2 added, 0 removed, 0 with a new key, 0 with a second key, 0 "
        "renamed"}},
      {std::string(70000, 'x') + "\n",
       {"users.conf: the old file cannot be read as entries (a line is longer than 65535 "
        "bytes): nothing to compare"}},
  };
  for (const Old& old : olds) {
    write_file(dir_ / "users.conf", old.text);
    const Outcome outcome = run({"-o", "users.conf", "a.csv"});
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(messages(outcome.err), old.errors);
    EXPECT_EQ(read_file(dir_ / "users.conf"), a_);
  }
}

TEST_F(Replacing, ADryRunTellsAndLeavesTheFile) {
  users_from(node("edge1", K1));
  struct Dry {
    std::vector<std::string> args;
    std::vector<std::string> errors;
    int status;
  };
  const Dry runs[] = {
      {{"-n", "-o", "users.conf", "a.csv"},
       {"users.conf: edge2: added: a reload lets it log in",
        "users.conf: 2 entries: 1 added, 0 removed, 0 with a new key, 0 with a second key, 0 "
        "renamed"},
       0},
      {{"--dry-run", "-o", "users.conf", "old.csv"}, {"users.conf: unchanged"}, 0},
      {{"-n", "-o", "users.conf", "--validate", "false %s", "a.csv"},
       {"error: false %s refused the new file (status 1)", left},
       1},
      {{"-n", "-o", "users.conf", "bad.csv"},
       {file_error("bad.csv", 1, unsafe_name), no_entry_among, left},
       1},
  };
  const std::string old = read_file(dir_ / "users.conf");
  for (const Dry& dry : runs) {
    SCOPED_TRACE(dry.args[0] + " " + dry.args.back());
    const Outcome outcome = run(dry.args);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(messages(outcome.err), dry.errors);
    EXPECT_EQ(outcome.exit_status, dry.status);
    EXPECT_EQ(read_file(dir_ / "users.conf"), old);
    EXPECT_EQ(file_is(dir_ / "users.conf").inode, was_.inode);
    expect_no_new_file_left();
  }
  const Outcome fresh = run({"-n", "-o", "fresh.conf", "a.csv"});
  EXPECT_EQ(messages(fresh.err), std::vector<std::string>{"fresh.conf: new, 2 entries"});
  EXPECT_EQ(fresh.exit_status, 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "fresh.conf"));
}

// A closed standard stream is not taken by a file the run opens: the new file of -o as
// descriptor 2 would take the warnings, as descriptor 0 it would be read as the node list.
TEST_F(Replacing, ClosedStandardStreams) {
  struct Closed {
    std::vector<int> closed;
    std::vector<std::string> args;
    std::string out;
    std::vector<std::string> errors;
    int status;
  };
  const std::string bad_stdin = "error: reading standard input: Bad file descriptor";
  const Closed cases[] = {
      {{0}, {"-o", "users.conf", "-"}, "", {bad_stdin, no_entry_among, left}, 1},
      {{0}, {"-o", "users.conf", "a.csv", "-"}, "", {bad_stdin, left}, 1},
      {{0}, {}, "", {bad_stdin, no_entry}, 1},
      {{1}, {"a.csv"}, "", {"error: writing standard output: Bad file descriptor"}, 1},
      {{1}, {"--version"}, "", {"error: writing standard output: Bad file descriptor"}, 1},
  };
  for (const Closed& c : cases) {
    SCOPED_TRACE(shown({.args = c.args}));
    reset_users();
    ChildOptions options;
    options.args = c.args;
    options.directory = dir_.path();
    options.closed = c.closed;
    const Outcome outcome = Child(program, options).finish({}, 10s);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(messages(outcome.err), c.errors);
    EXPECT_EQ(outcome.exit_status, c.status);
    expect_users_as_they_were();
  }
  // Standard error closed: the messages are lost, and nothing else.
  reset_users();
  ChildOptions options;
  options.args = {"-o", "users.conf", "a.csv", "c.csv"};  // c.csv's name overlaps a.csv's
  options.directory = dir_.path();
  options.closed = {2};
  const Outcome outcome = Child(program, options).finish({}, 10s);
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(read_file(dir_ / "users.conf"), a_ + entry("edge1.x", user_key(4)));
}

TEST_F(Replacing, EveryEndingSignalRemovesTheNewFile) {
  const std::pair<int, const char*> signals[] = {
      {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"}, {SIGTERM, "SIGTERM"},
      {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"},     {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"},
      {SIGXCPU, "SIGXCPU"}, {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGIO, "SIGIO"},
      {SIGPWR, "SIGPWR"},   {SIGSTKFLT, "SIGSTKFLT"},
  };
  for (const auto& [signal, name] : signals) {
    SCOPED_TRACE(name);
    std::unique_ptr<Child> child = waiting_run({"-o", "users.conf"});
    ASSERT_TRUE(child->write_in(node("edge1", K1)));
    const Outcome outcome = child->stop(signal, 10s);
    EXPECT_EQ(outcome.signal, signal);
    EXPECT_EQ(messages(outcome.err),
              std::vector<std::string>{"error: ended by " + std::string(name) +
                                       ": left users.conf as it was"});
    expect_users_as_they_were();

    // Ignored at the start, it stays ignored.
    ChildOptions ignoring;
    ignoring.ignored = {signal};
    std::unique_ptr<Child> deaf = waiting_run({"-o", "users.conf"}, ignoring);
    ASSERT_TRUE(deaf->write_in(node("edge1", K1)));
    kill(deaf->pid(), signal);
    const Outcome went_on = deaf->finish({}, 10s);
    EXPECT_EQ(went_on.signal, 0);
    EXPECT_EQ(went_on.exit_status, 0) << went_on.err;
    EXPECT_EQ(read_file(dir_ / "users.conf"), entry("edge1", K1));
    reset_users();
  }
}

TEST_F(Replacing, AFileSizeLimitIsTold) {
  write_file(dir_ / "many.csv", many_lines(2000));  // entries of about 450 KiB
  ChildOptions options;
  options.args = {"-o", "users.conf", "many.csv"};
  options.directory = dir_.path();
  options.limits = {{RLIMIT_FSIZE, 64 << 10}};
  const Outcome too_large = Child(program, options).finish({}, 10s);
  EXPECT_EQ(messages(too_large.err),
            (std::vector<std::string>{"error: writing users.conf: File too large", left}));
  EXPECT_EQ(too_large.exit_status, 1);
  expect_users_as_they_were();
}

TEST_F(Replacing, OutOfMemoryIsTold) {
#if NODE_USERS_SANITIZED
  GTEST_SKIP() << "skipped: AddressSanitizer takes more address space than the limit leaves";
#else
  // The template fits no more memory.
  ChildOptions options;
  options.directory = dir_.path();
  const std::string large = dir_ / "large.conf";
  write_file(large, "# node-users entries\n");
  ASSERT_EQ(truncate(large.c_str(), 16 << 20), 0);
  options.args = {"-o", "users.conf", "--template", "large.conf", "a.csv"};
  options.limits = {{RLIMIT_AS, 24 << 20}};
  const Outcome no_memory = Child(program, options).finish({}, 10s);
  EXPECT_EQ(messages(no_memory.err), (std::vector<std::string>{"error: out of memory", left}));
  EXPECT_EQ(no_memory.exit_status, 1);
  expect_users_as_they_were();
#endif
}

// The value of attribute `name` of the file at `path`; empty if it has none.
std::string attribute(const std::string& path, const char* name) {
  std::string value(4096, '\0');
  const ssize_t size = lgetxattr(path.c_str(), name, value.data(), value.size());
  value.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
  return value;
}

// An ACL that lets one more user read, in Linux's form of the attribute.
std::string acl_with_another_reader() {
  std::string acl;
  auto add = [&acl](unsigned value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) acl += static_cast<char>(value >> (8 * i) & 0xff);
  };
  add(2, 4);
  for (const auto& entry : {std::array<unsigned, 3>{0x01, 6, 0xffffffff},
                            {0x02, 4, 65534},
                            {0x04, 4, 0xffffffff},
                            {0x10, 6, 0xffffffff},
                            {0x20, 0, 0xffffffff}}) {
    add(entry[0], 2);
    add(entry[1], 2);
    add(entry[2], 4);
  }
  return acl;
}

TEST_F(Replacing, TheOwnerTheACLAndTheAttributesAreKept) {
  // An ACL, and a note of the operator's.
  const std::string acl = acl_with_another_reader();
  const std::string file = dir_ / "users.conf";
  if (setxattr(file.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0 ||
      setxattr(file.c_str(), "user.note", "kept", 4, 0) != 0) {
    GTEST_SKIP() << "skipped: this file system keeps no ACL or user attribute: "
                 << std::strerror(errno);
  }
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
  }
  struct stat before {};
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  const Outcome outcome = run({"-o", "users.conf", "a.csv"});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  struct stat after {};
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(attribute(file, "system.posix_acl_access"), acl);
  EXPECT_EQ(attribute(file, "user.note"), "kept");
  if (root) {
    EXPECT_EQ(after.st_uid, 65534u);
    EXPECT_EQ(after.st_gid, 65534u);
  }
}

// A directory's default ACL gives the new file an ACL that FILE did not have: it is removed, so
// that the user it names cannot read FILE after the rename.
TEST_F(Replacing, ADirectorysDefaultACLIsNotLeftOnTheFile) {
  const std::string folder = dir_ / "acl";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  write_file(folder + "/users.conf", old_users_);
  const std::string acl = acl_with_another_reader();
  if (setxattr(folder.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "skipped: this file system keeps no ACL: " << std::strerror(errno);
  }
  const Outcome outcome = run({"-o", "acl/users.conf", "a.csv"});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_EQ(read_file(folder + "/users.conf"), a_);
  EXPECT_EQ(attribute(folder + "/users.conf", "system.posix_acl_access"), "");
  // A file made there by hand does get it: the directory passes it on.
  write_file(folder + "/by-hand.conf", "");
  EXPECT_EQ(attribute(folder + "/by-hand.conf", "system.posix_acl_access").empty(), false);
}

// In a world-writable sticky directory, a link is followed only where a shell's redirection
// would follow it (Linux's protected_symlinks), and a file replaced only where a shell would
// write it (protected_regular): when this user or the directory's owner owns it.
TEST_F(Replacing, WhatAnotherUserPlantedInASharedDirectoryIsNotTrusted) {
  if (geteuid() != 0) GTEST_SKIP() << "skipped: a file of another user's needs root to make";
  const std::string shared = dir_ / "shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(chown(shared.c_str(), 1000, 1000), 0);
  ASSERT_EQ(symlink("../users.conf", (shared + "/link.conf").c_str()), 0);
  write_file(shared + "/planted.conf", old_users_);
  ASSERT_EQ(chmod((shared + "/planted.conf").c_str(), 0666), 0);
  struct Owner {
    std::string file;
    uid_t uid;
    bool trusted;
  };
  const Owner owners[] = {
      {"link.conf", 65534, false},    {"link.conf", 0, true},    {"link.conf", 1000, true},
      {"planted.conf", 65534, false}, {"planted.conf", 0, true}, {"planted.conf", 1000, true},
  };
  for (const Owner& owner : owners) {
    SCOPED_TRACE(owner.file + " owned by " + std::to_string(owner.uid));
    reset_users();
    const std::string path = shared + "/" + owner.file;
    write_file(shared + "/planted.conf", old_users_);
    ASSERT_EQ(lchown(path.c_str(), owner.uid, owner.uid), 0);
    const std::string written = owner.file == "link.conf" ? dir_ / "users.conf" : path;
    const Outcome outcome = run({"-o", "shared/" + owner.file, "a.csv"});
    if (owner.trusted) {
      EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
      EXPECT_EQ(read_file(written), a_);
    } else {
      const std::string why = owner.file == "link.conf"
                                  ? ": not followed: shared/link.conf is a symbolic link"
                                  : ": not replaced: shared/planted.conf is a file";
      EXPECT_EQ(messages(outcome.err),
                std::vector<std::string>{
                    "error: shared/" + owner.file + why +
                    " in a world-writable sticky directory, owned by neither this user nor the "
                    "directory's owner"});
      EXPECT_EQ(outcome.exit_status, 1);
      EXPECT_EQ(read_file(written), old_users_);
      EXPECT_EQ(new_files_in(shared), std::vector<std::string>{});
    }
  }
}

}  // namespace
