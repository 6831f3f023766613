#pragma once

#include <dirent.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "lines/flat_array.h"
#include "lines/key_set.h"
#include "lines/nkey.h"
#include "system/side_task.h"

class Logger;

// The names in the directory: a node's file, UKEY.jwt, and its new file until the commit,
// .UKEY.jwt.new, rebuilt from the key, so that no name need be kept.
inline constexpr std::string_view node_file_suffix = ".jwt", node_new_file_suffix = ".jwt.new";

// The key of a name that is `prefix`, a user's public NKey and `suffix`, into `key`, and its
// bytes into `bytes` where given; false if `name` is none.
bool key_named(std::string_view name, std::string_view prefix, std::string_view suffix,
               std::array<char, user_nkey_size>& key, PublicKey* bytes = nullptr);

// The names of --jwt-dir's directory, read once, on a thread of their own while the run goes on
// (see JwtDirectory): the key of each node's file, UKEY.jwt, with a mark for one that is a
// directory, and the key of each new file, .UKEY.jwt.new, that the listing met, a killed run's
// or this run's own, written meanwhile. Nothing is read but the names, and the kind of a file
// whose name the listing tells without it.
class DirectoryListing {
 public:
  using KeyText = std::array<char, user_nkey_size>;
  // The marks of a node's file, bits: the run lists its node (set by the caller); a directory
  // stands there, which no file replaces and nothing removes; no regular file of this user's with
  // one link stands there (a link, a FIFO, another user's file, or one of several names), which
  // a new file replaces and, where no node is listed, is removed; it is another user's, in a
  // sticky directory, which this run may neither replace nor remove.
  static constexpr std::uint8_t listed = 1, in_the_way = 2, foreign = 4, untouchable = 8;

  // What the directory lets others do, and so what its files must be looked at for: with
  // `strict` (others may write it), every node's file is looked at, for its owner and links.
  struct Rules {
    bool strict = false;
    bool sticky = false;          // its sticky bit
    bool world_writable = false;  // anyone may write it
    uid_t owner = 0;              // the directory's
  };

  DirectoryListing() = default;
  ~DirectoryListing();
  DirectoryListing(const DirectoryListing&) = delete;
  DirectoryListing& operator=(const DirectoryListing&) = delete;

  // Starts reading the names of the directory open as `fd`, under `rules`, where about
  // `expected` node files stand; false, with errno set, if it cannot be opened for that.
  bool start(int fd, const Rules& rules, std::size_t expected = 0);
  // Waits for the listing's end, if it was started: 0, or the errno of the read that failed.
  int wait();

  // The hash of a key's text as files() finds it; from any thread, at any time.
  KeySet::Prepared hashed(std::string_view text) const { return files_.hashed(text); }
  // Once waited for: the keys of the nodes' files, each with its marks, which the caller may
  // add to; and the keys of the new files.
  const KeySet& files() const { return files_; }
  FlatArray<std::uint8_t>& marks() { return marks_; }
  const FlatArray<KeyText>& new_files() const { return new_files_; }
  // Removes the new file of `key`, met by the listing, if it is this user's regular file, and
  // tells `log` so, naming it in `directory`; a dry run only tells that it stays.
  void sweep(const KeyText& key, bool dry_run, std::string_view directory, const Logger& log);

 private:
  void list();
  // The marks of the node's file `name`, of the kind `type` that the listing tells; false if it
  // is gone meanwhile.
  bool marks_of(const char* name, unsigned char type, std::uint8_t& marks);

  int fd_ = -1;
  Rules rules_;
  std::size_t expected_ = 0;
  DIR* directory_ = nullptr;
  int error_ = 0;
  KeySet files_;
  FlatArray<std::uint8_t> marks_;
  FlatArray<KeyText> new_files_;
  SideTask task_;
};
