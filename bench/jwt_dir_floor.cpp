// The floor under what --jwt-dir adds to a rerun that changes some nodes' JWTs, for bench.sh: the
// disk work alone that replacing their files must do, as the run does it but for everything else
// (no listing, no lookups, no thread): each new file written whole as .KEY.jwt.new, one syncfs(2),
// each renamed over KEY.jwt, and one fsync(2) of the directory.
// Usage: jwt-dir-floor DIR FILES, FILES holding a line for each file: the key, a tab and the JWT.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "system/io.h"

namespace {

int fail(const char* what, std::string_view name) {
  std::fprintf(stderr, "jwt-dir-floor: %s %.*s: %s\n", what, static_cast<int>(name.size()),
               name.data(), std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 3) return 2;
  const int directory = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return fail("opening", argv[1]);
  const int list = open(argv[2], O_RDONLY | O_CLOEXEC);
  std::string text;
  if (list < 0 || !read_whole(list, std::size_t{1} << 30, text)) return fail("reading", argv[2]);
  close(list);
  struct File {
    std::string key;
    std::string_view jwt;
  };
  std::vector<File> files;
  for (std::string_view rest = text; !rest.empty();) {
    const std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    files.push_back({std::string(line.substr(0, tab)), line.substr(tab + 1)});
  }
  std::string jwt, new_name, name;
  for (const File& file : files) {
    new_name.assign(".").append(file.key).append(".jwt.new");
    const int fd = openat(directory, new_name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    jwt.assign(file.jwt).push_back('\n');
    if (fd < 0 || !write_all(fd, jwt) || close(fd) != 0) return fail("writing", new_name);
  }
  if (syncfs(directory) != 0) return fail("syncing", argv[1]);
  for (const File& file : files) {
    new_name.assign(".").append(file.key).append(".jwt.new");
    name.assign(file.key).append(".jwt");
    if (renameat(directory, new_name.c_str(), directory, name.c_str()) != 0) {
      return fail("renaming", new_name);
    }
  }
  if (fsync(directory) != 0) return fail("syncing", argv[1]);
  close(directory);
  return 0;
}
