#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A folder of its own for a test, under /tmp, removed with all it holds when this goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` in it.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The names that the folder at `path` holds, "." and ".." aside, sorted.
std::vector<std::string> names_in(const std::string& path);

// Writes `bytes` to the file at `path`, replacing what it held.
void write_file(const std::string& path, const std::string& bytes);
// The bytes of the file at `path`; empty if there is none.
std::string read_file(const std::string& path);

// The messages of a Logger written to the file `fd`, a line each, without their time stamps.
std::vector<std::string> messages_of(int fd);

// What stat(2) says of a file: its inode and permission bits; 0 for both if there is none.
struct FileIs {
  ino_t inode = 0;
  mode_t mode = 0;
};
FileIs file_is(const std::string& path);

// Sets or clears the file's immutable flag, as root may; false where the file system has none.
bool set_immutable(const std::string& path, bool on);
