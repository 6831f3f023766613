#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "logger.h"
#include "output.h"

// A new file that takes the place of FILE only once it is written whole, so that a reader of
// FILE (a server that reloads it) sees the old file or the whole new one, never a part, and a
// run that fails leaves FILE as it was. The new file is made beside FILE, in its directory, so
// that rename(2) can put it in FILE's place at once; nothing reads it before then, so its
// output is written in large blocks. Where FILE is a symbolic link, the file it leads to is
// replaced, and the link stays.
//
// Until the commit, a signal that ends the process (SIGHUP, SIGINT, SIGTERM, SIGPIPE) removes
// the new file first, unless the process was started with that signal ignored. The handler
// knows one file: a process has at most one at a time.
class ReplacedFile {
 public:
  // `path` names FILE, and must stay valid while this lives.
  explicit ReplacedFile(const char* path);
  // Abandons the new file, unless it was committed.
  ~ReplacedFile();
  ReplacedFile(const ReplacedFile&) = delete;
  ReplacedFile& operator=(const ReplacedFile&) = delete;

  // Makes the new file; false, having told `log` why, if it cannot be made, or FILE is there and
  // is not a regular file, which no file may replace.
  bool open(const Logger& log);

  // What writes the new file, once it is made.
  Output& output() { return output_; }

  // Ends the output of a run whose exit status is `status`. On 0, writes what is held, syncs the
  // new file to disk, gives it the mode of the FILE it replaces (and its owner and group, where
  // that is allowed), or 0666 less the umask for a new FILE, as a shell's redirection would make
  // it; renames it over FILE, and syncs FILE's directory. Otherwise, or if any of that fails,
  // removes the new file and tells `log` that FILE is as it was. Returns the exit status.
  int finish(int status, const Logger& log);

 private:
  enum class Committed {
    committed,
    failed,    // errno says why; the new file is removed, and FILE is as it was
    unsynced,  // FILE is replaced, but syncing its directory failed, for errno
  };
  Committed commit();
  // The steps of commit(); each false, with errno set, if it failed.
  bool take_attributes();  // the mode, owner and group of the file it replaces
  bool close_new_file();
  bool rename_into_place();
  bool sync_directory();
  void abandon();

  const char* path_;
  std::string name_;
  std::string target_;     // FILE, or the file its links lead to
  std::string directory_;  // the target's
  int fd_ = -1;
  Output output_;
};
