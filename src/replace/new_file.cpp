#include "replace/new_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "lines/nkey.h"
#include "system/disk.h"
#include "system/ending_signals.h"
#include "system/logger.h"
#include "system/new_files.h"

namespace {

constexpr std::string_view letters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool is_letter_or_digit(char c) { return letters.find(c) != std::string_view::npos; }

// The prefix, six letters or digits and `suffix`.
bool named_with_six(std::string_view name, std::string_view suffix) {
  if (!name.starts_with(new_file_prefix) || !name.ends_with(suffix) ||
      name.size() != new_file_prefix.size() + 6 + suffix.size()) {
    return false;
  }
  const std::string_view six = name.substr(new_file_prefix.size(), 6);
  return std::all_of(six.begin(), six.end(), is_letter_or_digit);
}

// --jwt-dir's: a dot, a user's public key, ".jwt.new".
bool named_for_a_node(std::string_view name) {
  constexpr std::string_view suffix = ".jwt.new";
  if (name.size() != 1 + user_nkey_size + suffix.size() || !name.starts_with('.') ||
      !name.ends_with(suffix)) {
    return false;
  }
  PublicKey key;
  return read_user_nkey(name.substr(1, user_nkey_size), key) == NkeyForm::user_key;
}

}  // namespace

LeftName left_by_a_run(std::string_view name) {
  if (named_with_six(name, new_file_suffix) || named_for_a_node(name)) return LeftName::ours;
  return named_with_six(name, "") ? LeftName::older : LeftName::none;
}

void sweep_left(int directory, std::string_view shown, const char* name, bool dry_run,
                const Logger& log) {
  const LeftName kind = left_by_a_run(name);
  struct stat status {};
  if (kind == LeftName::none ||
      disk().fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
    return;
  }
  // Such a name is letters, digits and dots alone.
  const std::string named = std::string(shown).append(name);
  if (kind == LeftName::older) {
    log.log(Logger::Level::warning,
            {"not removed: ", named,
             ", named as older node-users runs named their new files: remove it by hand if one "
             "of them left it"});
    return;
  }
  if (dry_run) {
    log.log(
        Logger::Level::warning,
        {named, ", left by a node-users run that was killed, stays: a dry run removes nothing"});
    return;
  }
  if (disk().unlinkat(directory, name, 0) != 0) {
    log.log(
        Logger::Level::warning,
        {"removing ", named, ", left by a node-users run that was killed: ", std::strerror(errno)});
    return;
  }
  log.log(Logger::Level::warning,
          {"removed ", named, ", left by a node-users run that was killed"});
}

void random_new_name(NewName& name) {
  std::uint8_t random[6];
  // Without the system's randomness, the clock and the process make names that still differ
  // from run to run; a name taken is only tried again.
  if (getentropy(random, sizeof random) != 0) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t mixed = static_cast<std::uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ULL ^
                          static_cast<std::uint64_t>(getpid()) << 20 ^
                          static_cast<std::uint64_t>(now.tv_sec);
    for (std::uint8_t& byte : random) {
      byte = static_cast<std::uint8_t>(mixed);
      mixed = mixed * 0x5851F42D4C957F2DULL + 1442695040888963407ULL;
    }
  }
  char* at = std::copy(new_file_prefix.begin(), new_file_prefix.end(), name.data());
  for (const std::uint8_t byte : random) *at++ = letters[byte % letters.size()];
  at = std::copy(new_file_suffix.begin(), new_file_suffix.end(), at);
  *at = '\0';
}

bool NewFile::make(int directory) {
  directory_ = directory;
  constexpr int flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
  // No signal may come between the file's making and the registry's knowing of it, nor remove a
  // name held for a file that turned out to be another's.
  const ending_signals::Held held;
  for (int tries = 0; tries < 100; ++tries) {
    random_new_name(name_);
    place_ = new_files::add(directory_, name_.data());
    if (place_ < 0) {
      errno = ENAMETOOLONG;
      return false;
    }
    fd_ = disk().openat(directory_, name_.data(), flags, 0600);
    if (fd_ >= 0) {
      there_ = true;
      return true;
    }
    const int error = errno;
    new_files::gone(place_);
    place_ = -1;
    errno = error;
    if (error != EEXIST) return false;
  }
  return false;
}

bool NewFile::still_there(const struct stat& made) const {
  struct stat now {
  }, there{};
  if (disk().fstat(fd_, &now) != 0) return false;
  // Gone, or a path through something that is no longer a directory: changed. Anything else at
  // the name than the very file, a link among them, is another inode.
  if (disk().fstatat(directory_, name_.data(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return false;
    errno = 0;
    return false;
  }
  errno = 0;
  // `now` and `made` are both of the descriptor, whose inode never changes: what may is its
  // links, mode, owner and size.
  return there.st_dev == now.st_dev && there.st_ino == now.st_ino && now.st_nlink == 1 &&
         now.st_mode == made.st_mode && now.st_uid == made.st_uid && now.st_gid == made.st_gid &&
         now.st_size == made.st_size;
}

bool NewFile::close() {
  if (fd_ < 0) return true;
  const int closed = disk().close(fd_);
  fd_ = -1;
  return closed == 0;
}

bool NewFile::take_place_of(const char* target) {
  if (disk().renameat(directory_, name_.data(), directory_, target) != 0) return false;
  new_files::gone(place_);
  place_ = -1;
  there_ = false;
  return true;
}

// Nothing of the file matters any more: a close that fails loses nothing, and one that cannot
// be removed is left to the next run's sweep, as a killed run's is.
void NewFile::discard() {
  close();
  const ending_signals::Held held;
  if (there_) disk().unlinkat(directory_, name_.data(), 0);
  there_ = false;
  new_files::gone(place_);
  place_ = -1;
}
