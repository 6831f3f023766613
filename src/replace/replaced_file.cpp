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
#include "system/disk.h"
#include "system/io.h"

namespace {

// Nothing reads the new file before the commit, so it is written a block at a time: 256 KiB of
// entries for each write(2).
std::array<char, std::size_t{1} << 18> block;
// And those gathered into while a thread writes the others, with write_behind().
std::array<char, 7 * block.size()> spare_blocks;

}  // namespace

ReplacedFile::ReplacedFile(const char* path, const ReplaceOptions& options)
    : path_(path), options_(options), name_(printable(path)), output_(-1, name_) {}

ReplacedFile::~ReplacedFile() { discard(); }

void ReplacedFile::write_behind() {
  if (new_file_.fd() < 0 || writer_) return;
  writer_ = std::make_unique<BlockWriter>();
  if (!writer_->start()) {
    writer_.reset();
    return;
  }
  output_.write_behind(*writer_, spare_blocks);
}

bool ReplacedFile::open(const Logger& log) {
  std::optional<std::string> target = target_of(path_, name_, log);
  if (!target) return false;
  target_ = std::move(*target);
  directory_ = directory_of(target_);
  if (!directory_lock_.lock(directory_, name_, options_.wait_ms, log)) return false;
  if (!directory_lock_.shared()) directory_lock_.sweep(options_.dry_run, log);
  return make_new_file(log);
}

bool ReplacedFile::make_new_file(const Logger& log) {
  if (!new_file_.make(directory_lock_.fd())) {
    log.error({"opening a new file beside ", name_, ": ", std::strerror(errno)});
    return false;
  }
  new_path_ = directory_ + new_file_.name();
  output_ = Output(new_file_.fd(), name_, block);
  if (options_.hashed) output_.hash_into(&hash_);
  return true;
}

const char* ReplacedFile::new_path() const { return new_path_.c_str(); }

bool ReplacedFile::complete(const Logger& log) {
  const int fd = new_file_.fd();
  if (!output_.flush() || !copy_attributes(target_, fd, name_, log) || disk().fsync(fd) != 0 ||
      disk().fstat(fd, &completed_) != 0) {
    const int error = errno;
    log.error({"writing ", name_, ": ", std::strerror(error)});
    discard();
    return false;
  }
  return true;
}

int ReplacedFile::open_old() const { return disk().open(target_.c_str(), O_RDONLY); }

bool ReplacedFile::same_as(int old) const { return same_contents(new_file_.fd(), old); }

bool ReplacedFile::as_written(std::string_view by, const Logger& log) {
  bool same = new_file_.still_there(completed_);
  if (!same && errno != 0) return reread_failed(log);
  same = same && static_cast<std::uint64_t>(completed_.st_size) == hash_.size();
  // The bytes, read back through the descriptor, which holds the new file whatever the path holds.
  WrittenHash read;
  for (off_t at = 0; same && at < completed_.st_size;) {
    const std::size_t size =
        std::min(block.size(), static_cast<std::size_t>(completed_.st_size - at));
    const ssize_t got = disk().pread(new_file_.fd(), block.data(), size, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return reread_failed(log);
    if (got == 0) break;
    read.add({block.data(), static_cast<std::size_t>(got)});
    at += got;
  }
  if (same && read.size() == hash_.size() && read.digest() == hash_.digest()) return true;
  log.error({printable(by), " changed the new file"});
  discard();
  return false;
}

bool ReplacedFile::reread_failed(const Logger& log) {
  log.error({"reading the new file of ", name_, " again: ", std::strerror(errno)});
  discard();
  return false;
}

bool ReplacedFile::replace(const Logger& log) {
  const std::string base = target_.substr(directory_.size());
  if (!new_file_.close() || !new_file_.take_place_of(base.c_str())) {
    log.error({"writing ", name_, ": ", std::strerror(errno)});
    discard();
    return false;
  }
  replaced_ = true;
  if (disk().fsync(directory_lock_.fd()) != 0) {
    log.error({name_, " is replaced, but syncing its directory failed: ", std::strerror(errno)});
    return false;
  }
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
  new_file_.discard();
}
