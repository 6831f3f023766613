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

// The key of a name that is `prefix`, a user's public NKey and `suffix`, into `key`; false if
// `name` is none.
bool key_named(std::string_view name, std::string_view prefix, std::string_view suffix,
               std::array<char, user_nkey_size>& key);

// The names of --jwt-dir's directory, read once, on a thread of their own while the run goes on
// (see JwtDirectory): the key of each node's file, UKEY.jwt, with a mark for one that is a
// directory, and the key of each new file, .UKEY.jwt.new, that the listing met, a killed run's
// or this run's own, written meanwhile. Nothing is read but the names, and the kind of a file
// whose name the listing tells without it.
class DirectoryListing {
 public:
  using KeyText = std::array<char, user_nkey_size>;
  // A mark: a directory stands under that key's file name.
  static constexpr std::uint8_t in_the_way = 2;

  DirectoryListing() = default;
  ~DirectoryListing();
  DirectoryListing(const DirectoryListing&) = delete;
  DirectoryListing& operator=(const DirectoryListing&) = delete;

  // Starts reading the names of the directory open as `fd`; false, with errno set, if it cannot
  // be opened for that.
  bool start(int fd);
  // Waits for the listing's end, if it was started: 0, or the errno of the read that failed.
  int wait();

  // The hash of a key's text as files() finds it; from any thread, at any time.
  KeySet::Prepared hashed(std::string_view text) const { return files_.hashed(text); }
  // Once waited for: the keys of the nodes' files, each with its mark (0, or in_the_way), which
  // the caller may change; and the keys of the new files.
  const KeySet& files() const { return files_; }
  FlatArray<std::uint8_t>& marks() { return marks_; }
  const FlatArray<KeyText>& new_files() const { return new_files_; }
  // Removes the new file of `key`, met by the listing, if it is this user's regular file, and
  // tells `log` so, naming it in `directory`; a dry run only tells that it stays.
  void sweep(const KeyText& key, bool dry_run, std::string_view directory, const Logger& log);

 private:
  void list();

  int fd_ = -1;
  DIR* directory_ = nullptr;
  int error_ = 0;
  KeySet files_;
  FlatArray<std::uint8_t> marks_;
  FlatArray<KeyText> new_files_;
  SideTask task_;
};
