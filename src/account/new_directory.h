#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "system/logger.h"

// A directory made all or nothing: under a temporary name beside PATH (a new file's name, as
// new_file.h makes them, in PATH's parent), mode 0700, filled with files each written whole and
// synced, then renamed to PATH only if nothing stands there by then, and kept only if PATH is
// then the directory made. Until it is, and if that fails, the temporary directory and all it
// holds go when this does, or when the run ends (system/new_files.h). A parent that others may
// write without the sticky bit is refused: another user could put a directory of their own in
// the temporary one's place, which the rename would make PATH. Messages name PATH.
class NewDirectory {
 public:
  NewDirectory(const char* path, const Logger& log);
  // Removes the temporary directory, unless it became PATH.
  ~NewDirectory();
  NewDirectory(const NewDirectory&) = delete;
  NewDirectory& operator=(const NewDirectory&) = delete;

  // Makes the temporary directory, if PATH does not exist and its parent is its owner's to write
  // alone, or sticky; false, having said why, if not.
  bool open();
  // Writes the new file `name` in it, holding `bytes`, with the mode `mode` whatever the umask,
  // and syncs it; false, having said why, if that fails.
  bool write(const char* name, std::string_view bytes, mode_t mode);
  // Syncs the temporary directory, renames it to PATH unless PATH exists by then, checks that
  // PATH is the directory made (the device and inode of its descriptor), and syncs PATH's
  // parent; false, having said why, if any of that fails. Once renamed and found the one made,
  // PATH stays. Renamed and found another, or not found, the files made are removed through the
  // descriptor; another at PATH is left as it is, and where none could be found, PATH is
  // removed if it is an empty directory.
  bool commit();

  // PATH, its slashes at the end dropped, and as messages name it.
  const std::string& path() const { return path_; }
  const std::string& shown() const { return shown_; }

 private:
  const Logger& log_;
  std::string path_, shown_;
  std::string parent_, name_;  // PATH's parent and its own name there
  std::string temporary_;      // the temporary directory's name in the parent
  int parent_fd_ = -1, fd_ = -1;
  int place_ = -1;  // in the run's registry of new files
  // Made in it so far, each with its place in the registry.
  struct File {
    std::string name;
    int place;
  };
  std::vector<File> files_;
  bool renamed_ = false;

  // Removes the files made, through the directory's descriptor, wherever it stands now.
  void remove_files();
};
