#pragma once

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

class Logger;

// A file that a run makes beside the one it is to replace, writes whole, syncs, and only then
// renames over it, so that a reader sees the old file or the whole new one and a run that fails
// leaves the old one as it was: -o's FILE, the account's JWT and its include. It is made in a
// directory the run holds open and locked, so that no other run of ours writes there, and held
// in the run's registry of new files (system/new_files.h) until it takes its place or is removed.

// The names of the new files: the prefix, six letters or digits, and the suffix, which no operator
// would give a file. --jwt-dir's are ".KEY.jwt.new", a node's key in place of the six.
inline constexpr std::string_view new_file_prefix = ".node-users-", new_file_suffix = ".new";

// What the sweep makes of a name in a directory.
enum class LeftName {
  none,   // no file of a run's
  ours,   // a new file of a run's, which a run that was killed or crashed may have left
  older,  // named as runs before 1.3 named theirs (".node-users-XXXXXX"): told, never removed
};
LeftName left_by_a_run(std::string_view name);

// The sweep's one rule, for a name that left_by_a_run tells is a run's, in `directory` (open and
// locked by this run, so no other run is writing there), as `shown` names it in messages (made
// printable, with its '/'): removes the file if it is this user's regular file, and tells `log`;
// with `dry_run`, only tells that it stays. In a directory shared with others, another user's file
// of such a name is no run's of ours; one that cannot be looked at is left, as another user's is.
void sweep_left(int directory, std::string_view shown, const char* name, bool dry_run,
                const Logger& log);

// A name of the form that the sweep knows, its six letters or digits drawn at random, ended by a
// NUL: for a new file, or for --make-account's new directory.
using NewName = std::array<char, new_file_prefix.size() + 6 + new_file_suffix.size() + 1>;
void random_new_name(NewName& name);

class NewFile {
 public:
  NewFile() = default;
  // Removes the file, unless it took its place.
  ~NewFile() { discard(); }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // Makes the new file in `directory`, which stays open while this lives, with mode 0600 and
  // open for reading and writing; false, with errno set, if it cannot.
  bool make(int directory);
  int fd() const { return fd_; }
  // Its name in the directory.
  const char* name() const { return name_.data(); }

  // Whether the file at its name is still the one made, as `made` (fstat of fd() once complete)
  // has it: the same inode, a regular file of one link with the same mode, owner and size, and
  // no link in its place. Its bytes are the caller's to check, through fd(). False with errno 0
  // for another file; with errno set if it cannot be looked at.
  bool still_there(const struct stat& made) const;
  // Closes the file; false, with errno set, if that fails.
  bool close();
  // Renames it over `target`, in the same directory; false, with errno set, if that fails. The
  // caller holds the ending signals across it.
  bool take_place_of(const char* target);
  // Closes and removes it, if it is still there and did not take its place.
  void discard();

 private:
  int directory_ = -1;
  int fd_ = -1;
  int place_ = -1;  // in the registry
  bool there_ = false;
  NewName name_{};
};
