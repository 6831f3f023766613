#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lines/output.h"
#include "lines/written_hash.h"
#include "replace/directory_lock.h"
#include "replace/new_file.h"
#include "system/logger.h"

class BlockWriter;

// What a run with -o asks of its new file beyond the defaults.
struct ReplaceOptions {
  std::int64_t wait_ms = 60000;  // how long to wait for the directory's lock
  bool hashed = false;           // keep the hash of what is written, for a --validate command
  bool dry_run = false;          // remove no killed run's file: name each
};

// A new file that takes the place of FILE only once it is written whole, so that a reader of
// FILE (a server that reloads it) sees the old file or the whole new one, never a part, and a
// run that fails leaves FILE as it was. The new file is made beside FILE, in its directory, so
// that rename(2) can put it in FILE's place at once; nothing reads it before then, so its
// output is written in large blocks. Where FILE is a symbolic link, the file it leads to is
// replaced, and the link stays.
//
// One run at a time writes into a directory: each holds a lock on it from open() to its end,
// and sweeps away the new files that killed runs left there. Until the rename, whatever ends the
// run removes the new file (new_file.h). Which file is replaced, the lock and the sweep, and the
// attributes kept stand in file_target.h, directory_lock.h and file_attributes.h.
class ReplacedFile {
 public:
  // `path` names FILE, and must stay valid while this lives.
  explicit ReplacedFile(const char* path, const ReplaceOptions& options = {});
  // Abandons the new file, unless it was renamed.
  ~ReplacedFile();
  ReplacedFile(const ReplacedFile&) = delete;
  ReplacedFile& operator=(const ReplacedFile&) = delete;

  // Locks FILE's directory, sweeps it and makes the new file; false, having told `log` why, if
  // any of that fails, FILE is there and is not a regular file, or it is reached through a link
  // that a shell would not follow. Where the run holds that directory's lock already, that lock
  // serves, and swept it.
  bool open(const Logger& log);

  // What writes the new file, once it is made.
  Output& output() { return output_; }
  // Has a thread of its own write the new file's blocks while the run gathers the next, once it
  // is made: for a run whose reading thread is what its other threads wait on. Where no thread
  // can be made, the blocks are written as before.
  void write_behind();
  // FILE as messages name it, and as it was given.
  std::string_view shown() const { return name_; }
  const char* path() const { return path_; }
  // Where FILE's links lead, and its directory, open and locked, once open.
  const std::string& target() const { return target_; }
  int directory_fd() const { return directory_lock_.fd(); }

  // Writes what is held, gives the new file FILE's mode, owner, group, ACL and extended
  // attributes (or 0666 less the umask for a new FILE, as a shell's redirection would), and
  // syncs it to disk. False, having told `log` why, if that fails; an attribute that cannot be
  // kept is a warning (see file_attributes.h).
  bool complete(const Logger& log);
  // The new file's path, and a descriptor for reading it, once it is complete.
  const char* new_path() const;
  int new_fd() const { return new_file_.fd(); }
  // FILE opened for reading, or -1 with errno set (ENOENT: there is none).
  int open_old() const;
  // Whether the new file holds the bytes of FILE, open as `old`.
  bool same_as(int old) const;
  // After the --validate command `by` (with ReplaceOptions::hashed): whether the new path still
  // holds the new file, a regular file of one link with the mode, owner and bytes it had when
  // complete. If not, having told `log`, removes whatever the path holds (a link itself, never
  // what it leads to): FILE stays as it was.
  bool as_written(std::string_view by, const Logger& log);

  // Renames the new file over FILE and syncs FILE's directory: false, having told `log` why, if
  // either fails (replaced() then tells whether FILE was). The caller holds the ending signals.
  bool replace(const Logger& log);
  bool replaced() const { return replaced_; }
  // Removes the new file, and tells `log` that FILE is as it was; returns 1.
  int abandon(const Logger& log);
  // Removes the new file without a word: FILE stays, as it should.
  void discard();

 private:
  bool make_new_file(const Logger& log);
  bool reread_failed(const Logger& log);

  const char* path_;
  ReplaceOptions options_;
  std::string name_;
  std::string target_;     // FILE, or the file its links lead to
  std::string directory_;  // the target's, with its '/', or empty for "."
  DirectoryLock directory_lock_;
  NewFile new_file_;
  std::string new_path_;  // the new file's, for the commands
  bool replaced_ = false;
  Output output_;
  std::unique_ptr<BlockWriter> writer_;
  WrittenHash hash_;
  struct stat completed_ {};  // the new file, as complete() left it
};
