// Runs the built node-users as a user would with -o and --template: a file replaced only by a
// run that succeeds, its mode, links, signals and a full disk, and the text around the entries.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/cli.h"

namespace {

using namespace std::chrono_literals;
using namespace expected;
using namespace cli;

// Each case runs against a users.conf that reset_users() has just put back, so a replacement made
// by one case cannot hide what the next one does. Failing cases name a good input before the bad
// one where they can, so that entries are already under way when the run fails.
TEST_F(OutputFile, ReplacesTheFileOnlyWhenTheRunSucceeds) {
  const std::string left = "error: left users.conf as it was";
  // Each run that succeeds writes users.conf; each that fails leaves it as it was.
  auto left_as_it_was = [this](std::vector<std::string> args, std::vector<std::string> errors) {
    // Every failing case here ends with status 1, and its errors are listed in the order in which
    // they are told, the message in left last.
    return Case{.args = std::move(args),
                .errors = std::move(errors),
                .status = 1,
                .files = {{"users.conf", old_users_}}};
  };
  // users.conf held no entries: both nodes are new.
  const std::vector<std::string> notes = {
      "users.conf: edge1: added: a reload lets it log in",
      "users.conf: edge2: added: a reload lets it log in",
      "users.conf: the text outside the entries changed",
      "users.conf: 2 entries: 2 added, 0 removed, 0 with a new key, 0 with a second key, 0 "
      "renamed"};
  // All succeeding cases share the same notes, since each puts the same two nodes into a file that
  // held none. The notes are captured by reference, which is sound because they outlive every call
  // in this test.
  auto replaced = [&notes](std::vector<std::string> args, std::string written) {
    return Case{
        .args = std::move(args), .errors = notes, .status = 0, .files = {{"users.conf", written}}};
  };
  const Case cases[] = {
      replaced({"-o", "users.conf", "a.csv"}, a_),
      replaced({"--output", "users.conf", "a.csv"}, a_),
      replaced({"--output=users.conf", "a.csv"}, a_),
      replaced({"a.csv", "-o", "users.conf"}, a_),
      replaced({"-o", "users.conf", "--template", "t.conf", "a.csv"}, before_ + a_ + after_),
      left_as_it_was({"-o", "users.conf", "a.csv", "bad.csv"},
                     {file_error("bad.csv", 1, unsafe_name), left}),
      left_as_it_was({"-o", "users.conf", "a.csv", "missing.csv"},
                     {"error: opening missing.csv: No such file or directory", left}),
      left_as_it_was({"-o", "users.conf", "a.csv", "dir"},
                     {"error: reading dir: Is a directory", left}),
      left_as_it_was({"-o", "users.conf", "empty.csv"}, {no_entry_among, left}),
      left_as_it_was({"-o", "users.conf", "a.csv", "long.csv"},
                     {file_error("long.csv", 1, too_long), left}),
      left_as_it_was(
          {"-o", "users.conf", "--template", "a.csv", "a.csv"},
          {"error: a.csv: no line \"# node-users entries\" to put the entries in", left}),
      left_as_it_was({"-o", "users.conf", "--template", "missing.conf", "a.csv"},
                     {"error: opening missing.conf: No such file or directory", left}),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shown(c));
    reset_users();
    expect(c);
    if (c.status == 0) {
      // A file renamed over the old one brings its own inode, while a write in place keeps the old
      // inode. The text alone could not tell the two apart.
      const FileIs is = file_is(dir_ / "users.conf");
      EXPECT_NE(is.inode, was_.inode) << "the file was written in place, not replaced";
      // 0604 is a mode that a usual umask does not give a new file: 022, for example, gives 0644.
      // Finding it on the new inode shows that the mode was carried over from the old file.
      EXPECT_EQ(is.mode, 0604) << "the mode of the file it replaced";
      expect_no_new_file_left();
    } else {
      expect_users_as_they_were();
    }
  }
}

TEST_F(OutputFile, ANewFileGetsTheModeARedirectionWould) {
  // The three masks give three different modes: 0666 less 022 is 0644, less 027 is 0640 and less
  // 077 is 0600. A fixed mode could match one of them at most.
  for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{077}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    // The umask belongs to the whole process and the child inherits it. It is put back straight
    // after the run, before any check, so that files made later by the tests are not affected.
    const mode_t was = umask(mask);
    const Outcome outcome = run({"-o", "new.conf", "a.csv"});
    umask(was);
    EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
    EXPECT_EQ(read_file(dir_ / "new.conf"), a_);
    EXPECT_EQ(file_is(dir_ / "new.conf").mode, 0666 & ~mask);
    // The next mask needs a file that does not exist yet: a file already there would hand on its
    // own mode, and the umask would not show.
    std::filesystem::remove(dir_ / "new.conf");
  }
}

// Two cases of a link given to -o: one leads to a file that exists, whose mode must be kept, and
// one to a file still to be made. In both, the link itself has to survive, so a rename over the
// link's own name would fail here.
TEST_F(OutputFile, ThroughASymbolicLinkTheFileItLeadsToIsReplaced) {
  const Outcome outcome = run({"-o", "link.conf", "a.csv"});
  EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "link.conf")) << "the link stays";
  EXPECT_EQ(std::filesystem::read_symlink(dir_ / "link.conf"), "users.conf");
  EXPECT_EQ(read_file(dir_ / "users.conf"), a_);
  EXPECT_EQ(file_is(dir_ / "users.conf").mode, 0604);
  // A link to a file that is not there yet, in another folder: made there, as by a redirection.
  ASSERT_EQ(mkdir((dir_ / "sub").c_str(), 0700), 0);
  // The target is relative to the folder that holds the link, and symlink() does not mind that it
  // is missing. The run therefore has to work out sub/later.conf itself before it can make a file
  // there.
  ASSERT_EQ(symlink("sub/later.conf", (dir_ / "later.conf").c_str()), 0);
  EXPECT_EQ(run({"-o", "later.conf", "a.csv"}).exit_status, 0);
  EXPECT_EQ(read_file(dir_ / "sub/later.conf"), a_);
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "later.conf"));
  // The new file is made beside the one it is to become, so a leftover would lie in sub and not in
  // the folder of the link.
  EXPECT_EQ(new_files_in(dir_ / "sub"), std::vector<std::string>{});
}

// A run never replaces what it reads: FILE named as an input, or reached through a link, or as
// the template, or on standard input, is a usage error before anything is read or written.
TEST_F(OutputFile, TheFileIsNoInputToo) {
  const std::string self = read_file(dir_ / "self.csv");
  ASSERT_EQ(symlink("self.csv", (dir_ / "self-link.csv").c_str()), 0);
  struct Refusal {
    std::vector<std::string> args;
    std::string error;
  };
  // The cases reach one file under different names: the same spelling, a leading "./", a link on
  // the -o side and a link on the input side. Comparing the names as text would catch only the
  // first and the template, so the files behind them must be compared.
  const Refusal refusals[] = {
      {{"-o", "self.csv", "self.csv"}, "-o self.csv is read by this run too, as an input"},
      {{"-o", "self.csv", "a.csv", "./self.csv"},
       "-o self.csv is read by this run too, as an input"},
      {{"-o", "self-link.csv", "self.csv"},
       "-o self-link.csv is read by this run too, as an input"},
      {{"-o", "self.csv", "self-link.csv"}, "-o self.csv is read by this run too, as an input"},
      {{"-o", "t.conf", "--template", "t.conf", "a.csv"},
       "-o t.conf is read by this run too, as the --template"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.error);
    const Outcome outcome = run(r.args);
    // A usage error is followed by the usage text, so only the first line of the output is
    // compared. Status 2 below sets it apart from a run that failed, which ends with 1.
    EXPECT_EQ(messages(outcome.err.substr(0, outcome.err.find('\n') + 1)),
              std::vector<std::string>{"error: " + r.error + ": give -o a file of its own"});
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_EQ(read_file(dir_ / "self.csv"), self);
  }
  // The template is compared byte for byte, with the tab before its marker line and the CRLF after
  // it, since a run that had used it as its output would have put entries in place of that line.
  EXPECT_EQ(read_file(dir_ / "t.conf"), before_ + "\t# node-users entries\r\n" + after_);
  // Standard input, read for "-" or no operand at all.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-o", "self.csv"}, {"-o", "self.csv", "a.csv", "-"}}) {
    // Standard input is the opened file itself, not a pipe with the same text: only then can the
    // run find that descriptor 0 and the file given to -o are one. The test opened the descriptor
    // and closes it after the run.
    ChildOptions options;
    options.args = args;
    options.directory = dir_.path();
    options.stdin_fd = open((dir_ / "self.csv").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(options.stdin_fd, 0);
    const Outcome outcome = run_program(program, "", options);
    close(options.stdin_fd);
    EXPECT_EQ(messages(outcome.err.substr(0, outcome.err.find('\n') + 1)),
              std::vector<std::string>{
                  "error: -o self.csv is read by this run too, as standard input: give -o a "
                  "file of its own"});
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_EQ(read_file(dir_ / "self.csv"), self);
  }
  // Another file of the same name's text is no input.
  write_file(dir_ / "copy.csv", self);
  // copy.csv holds the very text of self.csv but is a file of its own, so the run goes ahead and
  // replaces it. This guards against a check that goes by contents.
  const Outcome copy = run({"-o", "copy.csv", "self.csv"});
  EXPECT_EQ(copy.exit_status, 0) << copy.err;
  EXPECT_EQ(read_file(dir_ / "copy.csv"), entry("self", user_key(9)));
}

TEST_F(OutputFile, AFileThatCannotBeMadeStopsTheRunBeforeAnythingIsRead) {
  struct Case {
    std::string file;
    std::string error;
  };
  // The first two paths fail when the new file is opened, as their folder is missing or is no
  // folder. The last two exist but are of the wrong type, and are refused for that.
  const Case cases[] = {
      {"missing/users.conf",
       "error: opening a new file beside missing/users.conf: No such file or directory"},
      {"a.csv/users.conf", "error: opening a new file beside a.csv/users.conf: Not a directory"},
      {"dir", "error: dir is not a regular file: only a regular file is replaced"},
      {"/dev/null", "error: /dev/null is not a regular file: only a regular file is replaced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // No file is named to read: a run that read standard input would wait for ever.
    const Outcome outcome = run({"-o", c.file});
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(messages(outcome.err), std::vector<std::string>{c.error});
    EXPECT_EQ(outcome.exit_status, 1);
  }
  expect_users_as_they_were();
}

TEST_F(OutputFile, ASignalRemovesTheNewFileAndEndsTheRun) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    ChildOptions options;
    options.args = {"-o", "users.conf"};
    options.directory = dir_.path();
    // The child gets one whole line and its input is left open, so it cannot come to the end of
    // the input and finish by itself before the signal arrives.
    Child child(program, options);
    ASSERT_TRUE(child.write_in(node("edge1", K1)));
    // The new file is made before the run reads; it is there while the run waits for input.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto new_file_there = [this] { return !new_files_in(dir_.path()).empty(); };
    // The signal must not be sent before the new file exists, or the test would pass without
    // anything to remove. Polling ends as soon as the file shows, and gives up after ten seconds.
    while (!new_file_there() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    // The loop above also ends at its deadline, so this check is what tells a file found from time
    // run out.
    ASSERT_TRUE(new_file_there());
    const Outcome outcome = child.stop(signal, 10s);
    // The run must die of the signal itself, not exit with a status of its own, so that whoever
    // started it can see that it was interrupted.
    EXPECT_EQ(outcome.signal, signal);
    EXPECT_EQ(outcome.out, "");
    expect_users_as_they_were();
  }
}

TEST_F(OutputFile, AFullDiskLeavesTheFileAsItWas) {
  if (geteuid() != 0) GTEST_SKIP() << "skipped: a small tmpfs to fill needs root to mount";
  const std::string disk = dir_ / "disk";
  ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
  // Being root is not always enough, as in a container without the right to mount, so a refused
  // mount skips the test and does not fail it.
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "skipped: no small tmpfs to fill could be mounted: " << std::strerror(errno);
  }
  // This is written after the mount, which would otherwise hide it. The new file is made beside
  // it, and so on the same small disk.
  write_file(disk + "/users.conf", old_users_);
  const FileIs was = file_is(disk + "/users.conf");
  // About 450 KiB of entries meet a disk of 64 KiB, some seven times too small, so the writing is
  // sure to fail partway.
  write_file(dir_ / "many.csv", many_lines(2000));  // entries of about 450 KiB
  const Outcome outcome = run({"-o", "disk/users.conf", "many.csv"});
  // From the mount to the end the checks are EXPECT, which go on after a failure. An ASSERT would
  // return early and leave the tmpfs mounted in the test's folder.
  EXPECT_EQ(messages(outcome.err),
            (std::vector<std::string>{"error: writing disk/users.conf: No space left on device",
                                      "error: left disk/users.conf as it was"}));
  EXPECT_EQ(outcome.exit_status, 1);
  EXPECT_EQ(read_file(disk + "/users.conf"), old_users_);
  // The same inode shows that the old file was never swapped out, not merely that its text is the
  // same. The list of names below shows that the part already written was removed, which also
  // gives the disk its room back.
  EXPECT_EQ(file_is(disk + "/users.conf").inode, was.inode);
  EXPECT_EQ(names_in(disk), std::vector<std::string>{"users.conf"});
  EXPECT_EQ(umount(disk.c_str()), 0);
}

TEST_F(OutputFile, AUsageErrorReadsNothingAndWritesNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Some cases fix a rule that is easy to lose: naming the same file twice is still more than one
  // output file, --help does not excuse a bad option after it, and "%%s" does not count as the %s
  // that --validate needs. --wait may be 0, while --timeout starts at 1.
  const Case cases[] = {
      {{"-o"}, "-o needs a file"},
      {{"a.csv", "--output"}, "--output needs a file"},
      {{"--output="}, "--output needs a file"},
      {{"-o", ""}, "-o needs a file"},
      {{"-o", "users.conf", "-o", "other.conf"}, "more than one output file"},
      {{"-o", "users.conf", "--output=users.conf"}, "more than one output file"},
      {{"--template"}, "--template needs a file"},
      {{"--template="}, "--template needs a file"},
      {{"--template", "t.conf", "--template=t.conf"}, "more than one template"},
      {{"--help", "-o"}, "-o needs a file"},
      {{"-o", "users.conf", "--templat", "t.conf"}, "unknown option --templat"},
      {{"-ousers.conf"}, "unknown option -ousers.conf"},
      {{"--validate", "true %s", "a.csv"},
       "--validate goes with -o: there is no new file to check"},
      {{"-n", "a.csv"}, "--dry-run goes with -o: there is no file to leave as it is"},
      {{"--dry-run", "--template", "t.conf", "a.csv"},
       "--dry-run goes with -o: there is no file to leave as it is"},
      {{"-o", "users.conf", "--validate", "true"},
       "--validate needs %s in its command, where the new file's path goes"},
      {{"-o", "users.conf", "--validate=test -s %%s"},
       "--validate needs %s in its command, where the new file's path goes"},
      {{"-o", "users.conf", "--validate"}, "--validate needs a command"},
      {{"-o", "users.conf", "--validate", "a %s", "--validate=b %s"},
       "more than one --validate command"},
      {{"--wait", "1", "a.csv"}, "--wait goes with -o: there is no lock to wait for"},
      {{"-o", "users.conf", "--wait"}, "--wait needs a number of seconds"},
      {{"-o", "users.conf", "--wait=1", "--wait", "2"}, "more than one --wait"},
      {{"-o", "users.conf", "--wait", "-1"}, "--wait needs a number of seconds, from 0 to 1000000"},
      {{"-o", "users.conf", "--wait", "1000001"},
       "--wait needs a number of seconds, from 0 to 1000000"},
      {{"-o", "users.conf", "--wait", "1s"}, "--wait needs a number of seconds, from 0 to 1000000"},
      {{"-o", "users.conf", "--timeout", "5"},
       "--timeout goes with --validate or --on-change: there is no command to bound"},
      {{"--on-change", "true", "a.csv"}, "--on-change goes with -o: there is no file to change"},
      {{"-o", "users.conf", "--on-change"}, "--on-change needs a command"},
      {{"-o", "users.conf", "--on-change=a", "--on-change", "b"},
       "more than one --on-change command"},
      {{"-o", "users.conf", "--validate", "a %s", "--timeout", "0"},
       "--timeout needs a number of seconds, from 1 to 1000000"},
      {{"-o", "users.conf", "--validate", "a %s", "--timeout=1", "--timeout=2"},
       "more than one --timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.error);
    const Outcome outcome = run(c.args);
    EXPECT_EQ(outcome.out, "");
    // If there is no LF at all, find() gives npos and adding 1 wraps to 0. The first line is then
    // empty and the comparison fails, without substr() throwing.
    const std::size_t first_end = outcome.err.find('\n') + 1;
    EXPECT_EQ(messages(outcome.err.substr(0, first_end)),
              std::vector<std::string>{"error: " + c.error});
    // All that follows the first line must be the usage text exactly, so a second error message
    // would fail here too.
    EXPECT_EQ(outcome.err.substr(first_end), usage);
    EXPECT_EQ(outcome.exit_status, 2);
  }
  expect_users_as_they_were();
  // other.conf is the second file named in the case with two -o options, and must not have been
  // made before the error was found.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "other.conf"));
}

TEST_F(OutputFile, ATemplateAroundTheEntriesOnStandardOutput) {
  write_file(dir_ / "two.conf", "a\n# node-users entries\nb\n  # node-users entries\n");
  write_file(dir_ / "inline.conf", "users = [ {user: a} # node-users entries\n]\n");
  // Here the marker is the end of the file, with no LF after it. It must still be found, and the
  // output ends with the entries.
  write_file(dir_ / "last.conf", before_ + "# node-users entries");
  const Case cases[] = {
      {"", {"--template", "t.conf", "a.csv"}, std::nullopt, before_ + a_ + after_, {}, 0},
      {"", {"--template=t.conf", "a.csv"}, std::nullopt, before_ + a_ + after_, {}, 0},
      {"", {"--template", "last.conf", "a.csv"}, std::nullopt, before_ + a_, {}, 0},
      // The text after the entries comes once the inputs end, unless the run stopped before.
      {"",
       {"--template", "t.conf", "bad.csv"},
       std::nullopt,
       before_ + after_,
       {file_error("bad.csv", 1, unsafe_name), no_entry_among},
       1},
      {"",
       {"--template", "t.conf", "a.csv", "long.csv"},
       std::nullopt,
       before_ + a_,
       {file_error("long.csv", 1, too_long)},
       1},
      // A template that cannot serve: nothing is written, and the node list is not read.
      {"",
       {"--template", "two.conf", "a.csv"},
       std::nullopt,
       "",
       {"error: two.conf: lines 2 and 4 both read \"# node-users entries\": the entries go in "
        "one place"},
       1},
      {"",
       {"--template", "inline.conf", "a.csv"},
       std::nullopt,
       "",
       {"error: inline.conf: no line \"# node-users entries\" to put the entries in"},
       1},
      {"",
       {"--template", "missing.conf"},
       std::nullopt,
       "",
       {"error: opening missing.conf: No such file or directory"},
       1},
      {"", {"--template", "dir"}, std::nullopt, "", {"error: reading dir: Is a directory"}, 1},
  };
  for (const Case& c : cases) expect(c);
}

TEST_F(OutputFile, ATemplateHoldsAtMost16MiB) {
  const std::string largest = dir_ / "largest.conf";
  write_file(largest, "# node-users entries\n");
  // truncate() lengthens the file with zero bytes up to 16 << 20, which is 16777216, so the size
  // is exact and the zeros have to pass through as template text.
  ASSERT_EQ(truncate(largest.c_str(), 16 << 20), 0);
  const Outcome fits = run({"--template", "largest.conf", "a.csv"});
  EXPECT_EQ(fits.exit_status, 0) << fits.err;
  // The marker line gives way to the entries: its 20 characters and its LF are the 21 bytes taken
  // off, which leaves 16777195 bytes of template around them.
  EXPECT_EQ(fits.out.size(), a_.size() + (16 << 20) - 21);
  // One byte more, 16777217, is over the limit. The empty output below shows that the size is
  // found out before any of the template is written.
  ASSERT_EQ(truncate(largest.c_str(), (16 << 20) + 1), 0);
  const Outcome over = run({"--template", "largest.conf", "a.csv"});
  EXPECT_EQ(over.out, "");
  EXPECT_EQ(messages(over.err),
            std::vector<std::string>{
                "error: largest.conf: longer than 16777216 bytes, more than a template may hold"});
  EXPECT_EQ(over.exit_status, 1);
}

}  // namespace
