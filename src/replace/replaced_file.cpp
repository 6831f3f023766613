#include "replace/replaced_file.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "lines/block_writer.h"
#include "replace/file_attributes.h"
#include "replace/file_target.h"
#include "system/ending_signals.h"
#include "system/io.h"

namespace {

// Nothing reads the new file before the commit, so it is written a block at a time: 256 KiB of
// entries for each write(2).
std::array<char, std::size_t{1} << 18> block;
// And the one gathered into while a thread writes the other, with write_behind().
std::array<char, block.size()> spare_block;

}  // namespace

ReplacedFile::ReplacedFile(const char* path, const ReplaceOptions& options, const Calls& calls)
    : path_(path),
      calls_(calls),
      options_(options),
      name_(printable(path)),
      directory_lock_(calls),
      output_(-1, name_) {}

ReplacedFile::~ReplacedFile() { discard(); }

void ReplacedFile::write_behind() {
  if (fd_ < 0 || writer_) return;
  writer_ = std::make_unique<BlockWriter>();
  if (!writer_->start()) {
    writer_.reset();
    return;
  }
  output_.write_behind(*writer_, spare_block);
}

bool ReplacedFile::open(const Logger& log, const ReplacedFile* beside) {
  if (beside == nullptr) ending_signals::catch_all(name_);
  std::optional<std::string> target = target_of(path_, name_, calls_, log);
  if (!target) return false;
  target_ = std::move(*target);
  directory_ = directory_of(target_);
  if (!directory_lock_.lock(directory_, name_, options_.wait_ms, log,
                            beside != nullptr ? &beside->directory_lock_ : nullptr)) {
    return false;
  }
  if (!directory_lock_.shared()) directory_lock_.sweep(options_.dry_run, log);
  return make_new_file(log);
}

bool ReplacedFile::make_new_file(const Logger& log) {
  const std::string pattern =
      directory_ + std::string(new_file_prefix) + "XXXXXX" + std::string(new_file_suffix);
  // No signal may come between the file's making and the handler's knowing of it.
  ending_signals::Held held;
  new_path_ = ending_signals::new_file_pattern(pattern);
  if (new_path_ == nullptr) errno = ENAMETOOLONG;
  fd_ = new_path_ == nullptr
            ? -1
            : calls_.mkostemps(new_path_, static_cast<int>(new_file_suffix.size()), O_CLOEXEC);
  if (fd_ < 0) {
    const int error = errno;
    ending_signals::new_file_gone(new_path_);
    new_path_ = nullptr;
    held.release();
    log.error({"opening a new file beside ", name_, ": ", std::strerror(error)});
    return false;
  }
  ending_signals::new_file_made(new_path_);
  new_file_there_ = true;
  output_ = Output(fd_, name_, block);
  if (options_.hashed) output_.hash_into(&hash_);
  return true;
}

const char* ReplacedFile::new_path() const { return new_path_ != nullptr ? new_path_ : ""; }

bool ReplacedFile::complete(const Logger& log) {
  if (!output_.flush() || !copy_attributes(target_, fd_, name_, calls_, log) ||
      calls_.fsync(fd_) != 0 || calls_.fstat(fd_, &completed_) != 0) {
    const int error = errno;
    log.error({"writing ", name_, ": ", std::strerror(error)});
    abandon(log);
    return false;
  }
  return true;
}

int ReplacedFile::open_old() const { return open_file(target_.c_str(), O_RDONLY); }

bool ReplacedFile::same_as(int old) const { return same_contents(fd_, old); }

bool ReplacedFile::as_written(std::string_view by, const Logger& log) {
  struct stat now {
  }, there{};
  if (calls_.fstat(fd_, &now) != 0) return reread_failed(log);
  // Gone, or a path through something that is no longer a directory: changed. Anything else at
  // the path than the very file, a link among them, is another inode.
  const bool found = calls_.lstat(new_path(), &there) == 0;
  if (!found && errno != ENOENT && errno != ENOTDIR) return reread_failed(log);
  const bool same = found && there.st_dev == now.st_dev && there.st_ino == now.st_ino &&
                    now.st_nlink == 1 && now.st_mode == completed_.st_mode &&
                    now.st_uid == completed_.st_uid && now.st_gid == completed_.st_gid &&
                    static_cast<std::uint64_t>(now.st_size) == hash_.size();
  // The bytes, read back through the descriptor, which holds the new file whatever the path holds.
  WrittenHash read;
  for (off_t at = 0; same && at < now.st_size;) {
    const std::size_t size = std::min(block.size(), static_cast<std::size_t>(now.st_size - at));
    const ssize_t got = calls_.pread(fd_, block.data(), size, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return reread_failed(log);
    if (got == 0) break;
    read.add({block.data(), static_cast<std::size_t>(got)});
    at += got;
  }
  if (same && read.size() == hash_.size() && read.digest() == hash_.digest()) return true;
  log.error({printable(by), " changed the new file: left ", name_, " as it was"});
  discard();
  return false;
}

bool ReplacedFile::reread_failed(const Logger& log) {
  log.error({"reading the new file of ", name_, " again: ", std::strerror(errno)});
  abandon(log);
  return false;
}

int ReplacedFile::replace(const Logger& log) {
  const int closed = calls_.close(fd_);
  fd_ = -1;
  if (closed != 0 || !rename_into_place()) {
    log.error({"writing ", name_, ": ", std::strerror(errno)});
    return abandon(log);
  }
  if (calls_.fsync(directory_lock_.fd()) != 0) {
    log.error({name_, " is replaced, but syncing its directory failed: ", std::strerror(errno)});
    return 1;
  }
  return 0;
}

bool ReplacedFile::rename_into_place() {
  // From here on, a signal that ends the process waits: pending now, it ends the process before
  // the rename, by the handler, even one blocked since the start, which a release would leave
  // pending; coming later, it waits for the --on-change command, or is dropped when the process
  // exits, with FILE replaced and the exit status saying so.
  ending_signals::Held held;
  if (ending_signals::Held::one_pending()) ending_signals::Held::let_through();
  if (calls_.rename(new_path(), target_.c_str()) != 0) return false;
  ending_signals::new_file_gone(new_path_);
  new_path_ = nullptr;
  new_file_there_ = false;
  held.keep();
  return true;
}

int ReplacedFile::abandon(const Logger& log) {
  discard();
  log.error({"left ", name_, " as it was"});
  return 1;
}

// Nothing of the new file matters any more: a close that fails loses nothing, and a new file
// that cannot be removed is left to the next run's sweep, as a killed run's is.
void ReplacedFile::discard() {
  // The writer's block goes to the descriptor before it is closed, and maybe reused.
  if (writer_) writer_->wait();
  if (fd_ >= 0) calls_.close(fd_);
  fd_ = -1;
  if (new_file_there_) {
    ending_signals::Held held;
    calls_.unlink(new_path());
    ending_signals::new_file_gone(new_path_);
    new_path_ = nullptr;
    new_file_there_ = false;
  }
}
