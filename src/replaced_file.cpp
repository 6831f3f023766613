#include "replaced_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/xattr.h>
#elif defined(__APPLE__)
#include <sys/acl.h>
#endif

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "ending_signals.h"
#include "io.h"

namespace {

constexpr std::string_view new_file_prefix = ".node-users-";

// Nothing reads the new file before the commit, so it is written a block at a time: 256 KiB of
// entries for each write(2).
std::array<char, std::size_t{1} << 18> block;

std::string directory_of(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

// Whether a shell's redirection would follow the link described by `link`, found in `directory`
// (with its '/', or empty for "."): as Linux's protected_symlinks has it, a link in a
// world-writable sticky directory is followed only by its owner, or where the directory's owner
// owns it.
bool link_may_be_followed(const FileCalls& calls, const std::string& directory,
                          const struct stat& link) {
  struct stat holder {};
  if (calls.stat(directory.empty() ? "." : directory.c_str(), &holder) != 0) return true;
  const bool shared = (holder.st_mode & S_ISVTX) != 0 && (holder.st_mode & S_IWOTH) != 0;
  return !shared || link.st_uid == geteuid() || link.st_uid == holder.st_uid;
}

bool is_new_file_name(std::string_view name) {
  if (!name.starts_with(new_file_prefix) || name.size() != new_file_prefix.size() + 6) {
    return false;
  }
  for (const char c : name.substr(new_file_prefix.size())) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

ReplacedFile::ReplacedFile(const char* path, const Calls& calls)
    : path_(path), calls_(calls), name_(printable(path)), output_(-1, name_) {}

ReplacedFile::~ReplacedFile() {
  discard();
  if (directory_fd_ >= 0) calls_.close(directory_fd_);
}

bool ReplacedFile::open(const Logger& log) {
  ending_signals::catch_all(name_);
  if (!follow_links(log)) return false;
  struct stat status {};
  if (calls_.stat(target_.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    log.error({name_, " is not a regular file: only a regular file is replaced"});
    return false;
  }
  directory_ = directory_of(target_);
  if (!lock(log)) return false;
  sweep(log);
  return make_new_file(log);
}

// Follows FILE through symbolic links to the file they lead to, which need not be there yet.
bool ReplacedFile::follow_links(const Logger& log) {
  auto failed = [this, &log] {
    log.error({"opening a new file beside ", name_, ": ", std::strerror(errno)});
    return false;
  };
  target_ = path_;
  for (int links = 0;; ++links) {
    struct stat status {};
    if (calls_.lstat(target_.c_str(), &status) != 0) return errno == ENOENT || failed();
    if (!S_ISLNK(status.st_mode)) return true;
    const std::string holder = directory_of(target_);
    if (!link_may_be_followed(calls_, holder, status)) {
      log.error({name_, ": not followed: ", printable(target_),
                 " is a symbolic link in a world-writable sticky directory, owned by neither "
                 "this user nor the directory's owner"});
      return false;
    }
    if (links == 40) {
      errno = ELOOP;
      return failed();
    }
    std::array<char, PATH_MAX> link;
    const ssize_t size = calls_.readlink(target_.c_str(), link.data(), link.size());
    if (size < 0) return failed();
    if (static_cast<std::size_t>(size) == link.size()) {
      errno = ENAMETOOLONG;
      return failed();
    }
    const std::string_view to(link.data(), static_cast<std::size_t>(size));
    // A relative link leads from the directory that holds it.
    target_ = to.starts_with('/') ? std::string(to) : holder + std::string(to);
  }
}

bool ReplacedFile::lock(const Logger& log) {
  const std::string shown = printable(directory_.empty() ? "." : directory_);
  directory_fd_ =
      calls_.open(directory_.empty() ? "." : directory_.c_str(), O_RDONLY | O_DIRECTORY);
  if (directory_fd_ < 0) {
    log.error({"opening a new file beside ", name_, ": ", std::strerror(errno)});
    return false;
  }
  if (calls_.flock(directory_fd_, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK) {
    log.log(Logger::Level::warning, {"waiting for another node-users run writing into ", shown});
    int locked;
    while ((locked = calls_.flock(directory_fd_, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (locked == 0) return true;
  }
  log.error({"locking ", shown, " for one node-users run at a time: ", std::strerror(errno)});
  return false;
}

// Removes the new files that runs ended by SIGKILL or a crash left behind: holding the lock,
// this run knows that no other is writing them. Only this user's: in a directory shared with
// others, another user's file of that name is no run's of ours.
void ReplacedFile::sweep(const Logger& log) {
  const int listing = calls_.dup(directory_fd_);
  DIR* directory = listing >= 0 ? calls_.fdopendir(listing) : nullptr;
  if (directory == nullptr) {
    if (listing >= 0) calls_.close(listing);
    return;
  }
  while (const dirent* entry = calls_.readdir(directory)) {
    const std::string_view name = entry->d_name;
    struct stat status {};
    if (!is_new_file_name(name) ||
        calls_.fstatat(directory_fd_, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
        calls_.unlinkat(directory_fd_, entry->d_name, 0) != 0) {
      continue;
    }
    log.log(Logger::Level::warning, {"removed ", printable(directory_ + std::string(name)),
                                     ", left by a node-users run that was killed"});
  }
  closedir(directory);
}

bool ReplacedFile::make_new_file(const Logger& log) {
  const std::string pattern = directory_ + std::string(new_file_prefix) + "XXXXXX";
  // No signal may come between the file's making and the handler's knowing of it.
  ending_signals::Held held;
  char* path = ending_signals::new_file_pattern(pattern);
  if (path == nullptr) errno = ENAMETOOLONG;
  fd_ = path == nullptr ? -1 : calls_.mkostemp(path, O_CLOEXEC);
  if (fd_ < 0) {
    const int error = errno;
    held.release();
    log.error({"opening a new file beside ", name_, ": ", std::strerror(error)});
    return false;
  }
  ending_signals::new_file_made();
  new_file_there_ = true;
  output_ = Output(fd_, name_, block);
  return true;
}

const char* ReplacedFile::new_path() const { return ending_signals::new_file_path(); }

bool ReplacedFile::complete(const Logger& log) {
  if (!output_.flush() || !take_attributes(log) || calls_.fsync(fd_) != 0) {
    const int error = errno;
    log.error({"writing ", name_, ": ", std::strerror(error)});
    abandon(log);
    return false;
  }
  return true;
}

// The mode, owner and group of the file it replaces, and its ACL and extended attributes, so
// that a server reading FILE as a user of its own still can; where the owner may not be kept,
// the new file is this process's, as an editor's would be.
bool ReplacedFile::take_attributes(const Logger& log) {
  struct stat old {};
  if (calls_.stat(target_.c_str(), &old) != 0) {
    if (errno != ENOENT) return false;
    const mode_t mask = umask(0);
    umask(mask);
    return calls_.fchmod(fd_, 0666 & ~mask) == 0;
  }
  if (old.st_uid != geteuid() || old.st_gid != getegid()) {
    const bool kept = calls_.fchown(fd_, old.st_uid, old.st_gid) == 0 ||
                      calls_.fchown(fd_, static_cast<uid_t>(-1), old.st_gid) == 0;
    static_cast<void>(kept);
  }
  mode_t mode = old.st_mode & 07777;
  if (calls_.fchmod(fd_, mode) != 0) return false;
  const mode_t was = mode;
  keep_extended_attributes(mode, log);
  return mode == was || calls_.fchmod(fd_, mode) == 0;
}

#ifdef __linux__

namespace {

constexpr const char* access_acl = "system.posix_acl_access";

// The value of attribute `name` of the file at `path`; false, with errno set, if it has none or
// it cannot be read.
bool attribute_of(const FileCalls& calls, const std::string& path, const char* name,
                  std::vector<char>& value) {
  for (;;) {
    const ssize_t size = calls.lgetxattr(path.c_str(), name, nullptr, 0);
    if (size < 0) return false;
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = calls.lgetxattr(path.c_str(), name, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;  // it grew meanwhile: again
  }
}

// The group bits that an ACL allows the owning group, in Linux's form of the attribute: a
// version word of 2, then entries of a tag, permissions and an id (2, 2 and 4 bytes, little
// endian). The group's bits are its own entry's, within the mask's; none if it cannot be read.
mode_t group_bits_of_acl(const std::vector<char>& acl) {
  constexpr unsigned group_object = 0x04, mask = 0x10;
  auto word = [&acl](std::size_t at, std::size_t size) {
    unsigned value = 0;
    for (std::size_t i = size; i-- > 0;) {
      value = value << 8 | static_cast<unsigned char>(acl[at + i]);
    }
    return value;
  };
  if (acl.size() < 4 || (acl.size() - 4) % 8 != 0 || word(0, 4) != 2) return 0;
  unsigned group = 0, within = 7;
  for (std::size_t at = 4; at < acl.size(); at += 8) {
    if (word(at, 2) == group_object) group = word(at + 2, 2) & 7;
    if (word(at, 2) == mask) within = word(at + 2, 2) & 7;
  }
  return static_cast<mode_t>((group & within) << 3);
}

}  // namespace

// The ACL, the user.* attributes and the SELinux label: where one cannot be kept, a warning.
// An ACL that cannot be kept leaves the group's bits, which were its mask, no wider than the
// group's own entry allowed.
void ReplacedFile::keep_extended_attributes(mode_t& mode, const Logger& log) {
  std::vector<char> names;
  ssize_t size;
  while ((size = calls_.llistxattr(target_.c_str(), nullptr, 0)) > 0) {
    names.resize(static_cast<std::size_t>(size));
    size = calls_.llistxattr(target_.c_str(), names.data(), names.size());
    if (size >= 0 || errno != ERANGE) break;
  }
  names.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
  bool has_acl = false;
  std::vector<char> value;
  for (std::size_t at = 0; at < names.size(); at += std::strlen(&names[at]) + 1) {
    const std::string_view name(&names[at]);
    const bool acl = name == access_acl;
    if (!acl && !name.starts_with("user.") && name != "security.selinux") continue;
    has_acl = has_acl || acl;
    const bool kept = attribute_of(calls_, target_, name.data(), value) &&
                      calls_.fsetxattr(fd_, name.data(), value.data(), value.size(), 0) == 0;
    if (kept) continue;
    log.log(Logger::Level::warning,
            {"kept no ", printable(name), " of ", name_, ": ", std::strerror(errno)});
    if (acl) {
      const bool read = attribute_of(calls_, target_, access_acl, value);
      mode = (mode & ~mode_t{070}) | (read ? group_bits_of_acl(value) & (mode & 070) : 0);
    }
  }
  // A default ACL of the directory gives the new file an ACL that FILE did not have.
  if (!has_acl) calls_.fremovexattr(fd_, access_acl);
}

#elif defined(__APPLE__)

void ReplacedFile::keep_extended_attributes(mode_t&, const Logger& log) {
  acl_t acl = acl_get_file(target_.c_str(), ACL_TYPE_EXTENDED);
  if (acl == nullptr) return;
  if (acl_set_fd_np(fd_, acl, ACL_TYPE_EXTENDED) != 0) {
    log.log(Logger::Level::warning, {"kept no ACL of ", name_, ": ", std::strerror(errno)});
  }
  acl_free(acl);
}

#else

void ReplacedFile::keep_extended_attributes(mode_t&, const Logger&) {}

#endif

int ReplacedFile::open_old() const { return open_file(target_.c_str(), O_RDONLY); }

bool ReplacedFile::same_as(int old) const { return same_contents(fd_, old); }

int ReplacedFile::replace(const Logger& log) {
  const int closed = calls_.close(fd_);
  fd_ = -1;
  if (closed != 0 || !rename_into_place()) {
    log.error({"writing ", name_, ": ", std::strerror(errno)});
    return abandon(log);
  }
  if (!sync_directory()) {
    log.error({name_, " is replaced, but syncing its directory failed: ", std::strerror(errno)});
    return 1;
  }
  return 0;
}

bool ReplacedFile::rename_into_place() {
  // From here on, a signal that ends the process waits: pending now, it ends the process before
  // the rename, by the handler; coming later, it is dropped when the process exits, with FILE
  // replaced and the exit status saying so.
  ending_signals::Held held;
  if (ending_signals::Held::one_pending()) held.release();
  if (calls_.rename(new_path(), target_.c_str()) != 0) return false;
  ending_signals::new_file_gone();
  new_file_there_ = false;
  held.keep();
  return true;
}

bool ReplacedFile::sync_directory() { return calls_.fsync(directory_fd_) == 0; }

int ReplacedFile::abandon(const Logger& log) {
  discard();
  log.error({"left ", name_, " as it was"});
  return 1;
}

void ReplacedFile::discard() {
  if (fd_ >= 0) calls_.close(fd_);
  fd_ = -1;
  if (new_file_there_) {
    ending_signals::Held held;
    calls_.unlink(new_path());
    ending_signals::new_file_gone();
    new_file_there_ = false;
  }
}
