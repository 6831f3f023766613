#pragma once

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "jwt_dir/directory_listing.h"
#include "jwt_dir/file_queue.h"
#include "jwt_dir/held_files.h"
#include "jwts/user_jwt.h"
#include "lines/flat_array.h"
#include "lines/key_set.h"
#include "lines/nkey.h"
#include "replace/commit_plan.h"
#include "replace/directory_lock.h"
#include "system/ending_signals.h"
#include "system/new_files.h"
#include "system/side_task.h"

class Logger;
class ReplacedFile;

// The directory of --jwt-dir: a file per node, UKEY.jwt, holding its JWT and a newline, rewritten
// only where its JWT changed, or where it is missing; and the files of keys no longer listed
// removed. The new files are written as the run goes, as .UKEY.jwt.new, and only renamed into
// place, with the removals, by commit(), once FILE of -o is checked: a run that fails leaves the
// directory as it was, and whatever ends the run removes them (system/new_files.h). Nothing is
// synced file by file: syncfs(2) once, on a thread while FILE is
// checked, and joined before the renames; then the directory. Its names are read on a thread
// while the run goes on; what needs them waits for the run's end (finish()).
class JwtDirectory final : public NodeFiles {
 public:
  JwtDirectory() = default;
  // Removes the new files that were not committed.
  ~JwtDirectory() { discard(); }
  JwtDirectory(const JwtDirectory&) = delete;
  JwtDirectory& operator=(const JwtDirectory&) = delete;

  // Before open(): about `nodes` files are expected (FILE's lines), and `threads` may look them
  // up at the end, in parts of `least` nodes at least.
  static constexpr std::size_t least_part = 65536;  // below which a thread costs more
  void expect(std::size_t nodes, unsigned threads, std::size_t least = least_part) {
    expected_ = nodes;
    threads_ = threads;
    least_part_ = std::max<std::size_t>(least, 1);
  }

  // Finds the directory `path` as FILE's links are followed, makes it (one level, mode 0777 less
  // the umask) where it is missing, unless `dry_run`; locks it (the run's lock of FILE's
  // directory serves, where it is that one); and starts reading its names. False, having told
  // `log` why, if any of that fails, if it is no directory, or if `file` itself lies there under
  // a node's file name. `log` is kept for the messages of the sweep of new files that killed runs
  // left there. With `checked`, a command checks FILE's new file before the commit, and may
  // change the directory's new files meanwhile: they are checked before they are renamed, as
  // they are wherever others may write the directory.
  bool open(const char* path, const ReplacedFile& file, bool dry_run, std::int64_t wait_ms,
            const Logger& log, bool checked = false);

  // The node of `key` got `jwt` (its JWT and newline), as the run's next node; `kept`: its old
  // one, from FILE. Writes its new file, unless it was kept. A failure is kept for finish().
  void add(std::string_view key, std::string_view jwt, bool kept) override;
  // At the end of a run that listed `keys` in their order, one add() each, into `file`: waits
  // for the listing, sweeps killed runs' new files (a dry run names them), writes the file of
  // each kept node whose file is missing, from the line of `file`'s new file, and starts the
  // sync of the new files. False, having told `log` why, if a write or the listing failed.
  bool finish(const KeySet& keys, ReplacedFile& file, const Logger& log);
  // Starts commit()'s changes on a thread, where nothing may fail the run before commit() but
  // what commit() does: FILE's new file is checked, and nothing else is replaced first. From
  // here, the ending signals wait for commit()'s end.
  void start_commit();
  // Renames the new files into place, once synced, removes the files of the nodes not listed and
  // syncs the directory; with a dry run, only tells what that would do. False, having told `log`
  // why, if any of it fails: what was not renamed yet is removed.
  bool commit(const Logger& log);
  // Removes the new files, and the directory if this run made it and it stayed empty.
  void discard();

  // Before the renames, where the new files may have been changed since they were written (see
  // open()): each is found by its name as the regular file of one link that this run wrote, with
  // the bytes it wrote; false, having told `log` which is not, with every new file removed.
  bool check_new_files(const Logger& log);

  // Its steps in the run's commit plan: "--jwt-dir's files finished" (a check: finish() over the
  // run's `keys`, into `file`), "--jwt-dir's new files checked" (a check, once FILE's new file is:
  // check_new_files()) and "--jwt-dir committed" (a replace step: commit(), which start_commit()
  // begins where no step that may fail comes before it).
  void add_checks(CommitPlan& plan, const KeySet& keys, ReplacedFile& file);
  void add_check(CommitPlan& plan);
  void add_replace(CommitPlan& plan);

  // The directory as messages name it.
  std::string_view shown() const { return shown_; }
  // What the run does, once finished: new files written, and files of nodes not listed.
  std::size_t files_written() const { return written_.size(); }
  std::size_t files_removed() {
    std::size_t removed = 0;
    for (std::size_t at = 0; at < listing_.marks().size(); ++at)
      removed += listing_.marks()[at] == 0;
    return removed;
  }

 private:
  using KeyText = DirectoryListing::KeyText;
  // The name of key `key`'s file, or of its new file, in name_.
  const char* name_of(std::string_view key, bool new_file);
  // Waits for the listing and sweeps; false if the listing failed (errno set).
  bool listed();
  bool apply();
  // Writes `jwt` into the new file of `key`; false, with the failure kept, if that fails.
  bool write_new_file(const KeyText& key, std::string_view jwt, std::size_t number);
  bool write_missing(const FlatArray<std::uint32_t>& missing, const KeySet& keys, int fd);
  // Tells that the file of `key` is another user's that the run may not take away; false.
  bool untouchable(const KeyText& key, const Logger& log);
  bool holds_its_jwt(const PublicKey& key, std::size_t number);
  // The place in the listing of each of the first `count` nodes' files, or none, into `places`
  // (a part on each thread); false, with nothing looked up, where that would not pay.
  bool look_up(const KeySet& keys, std::size_t count, std::unique_ptr<std::uint32_t[]>& places);
  std::uint64_t hash_of(std::string_view jwt) const;
  bool failed(const char* what, int error, const Logger& log);
  void remove_new_files(std::size_t from);

  DirectoryLock lock_;
  DirectoryListing listing_;
  const Logger* log_ = nullptr;
  std::string path_;   // where the links lead, as given to mkdir and in messages
  std::string shown_;  // as messages name it
  int fd_ = -1;        // the directory, open: the lock's or FILE's directory's
  bool made_ = false;  // by this run
  bool dry_run_ = false;
  bool strict_ = false;  // others may write the directory: its files are looked at
  bool checks_ = false;  // the new files are checked before the renames
  std::size_t expected_ = 0;
  unsigned threads_ = 1;
  std::size_t least_part_ = least_part;
  // The names of nodes' files told at most in a message.
  static constexpr std::size_t most_named = 3;
  static constexpr std::uint32_t not_there =
      static_cast<std::uint32_t>(-1);         // in look_up()'s places
  std::array<unsigned char, 16> hash_key_{};  // of the JWTs' hashes, made for the run
  FlatArray<std::uint64_t> kept_hashes_;      // with strict_: each node's kept JWT's, or 0
  // With checks_, what each new file was once written, in the order of written_.
  struct NewMark {
    std::uint64_t inode;
    std::uint64_t hash;
    std::uint32_t size;
  };
  FlatArray<NewMark> new_marks_;
  bool listing_started_ = false;
  bool swept_ = false;
  bool settled_ = false;               // finish() waited for the listing and the new files' thread
  FlatArray<KeySet::Prepared> taken_;  // each node's key, hashed for the listing's set
  new_files::Keys written_;            // the keys whose new files are written, in order
  int written_place_ = -1;             // theirs in the run's registry of new files
  FlatArray<std::uint32_t> written_from_;  // of those taken, their numbers
  std::size_t committed_ = 0;              // of those, the ones renamed into place
  std::size_t replacing_ = 0;              // of those, the ones whose node's file was listed
  // A write that failed, and where: the first in input order is told.
  struct Failure {
    int error = 0;
    KeyText key{};
    std::size_t number = 0;  // of the node taken
    bool in_place = false;   // of the node's file, not its new file
    void keep(int error, const KeyText& key, std::size_t number, bool in_place = false);
  };
  Failure error_;       // of the writes, in the thread that writes them
  Failure take_error_;  // of add(), in the reading thread
  FileQueue queue_;     // where it hands the new files on, unless it writes them itself
  SideTask sync_;
  SideTask applier_;     // of commit()'s changes, started by start_commit()
  HeldFiles old_files_;  // the files that the renames and removals take away
  bool applying_ = false;
  bool applied_ = false;
  std::string told_;  // why they failed
  bool sync_started_ = false;
  int sync_error_ = 0;
  std::array<char, 1 + user_nkey_size + node_new_file_suffix.size() + 1> name_{};
};
