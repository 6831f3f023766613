#include "jwt_dir/jwt_directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "replace/file_target.h"
#include "replace/replaced_file.h"
#include "system/disk.h"
#include "system/ending_signals.h"
#include "system/io.h"
#include "system/logger.h"

namespace {

// Up to this many files replaced or removed, the renames and unlinks free them themselves: the
// threads that would close them cost more than they save.
constexpr std::size_t handful = 32;

std::string_view base_name(std::string_view path) { return path.substr(path.rfind('/') + 1); }

DirectoryListing::KeyText text_of(const PublicKey& key) {
  DirectoryListing::KeyText text;
  public_nkey(user_prefix, key.data()).copy(text.data(), text.size());
  return text;
}

}  // namespace

bool JwtDirectory::open(const char* path, const ReplacedFile& file, bool dry_run,
                        std::int64_t wait_ms, const Logger& log) {
  dry_run_ = dry_run;
  log_ = &log;
  shown_ = printable(path);
  path_ = path;
  if (!follow_links(path_, shown_, log)) return false;
  struct stat status {};
  if (disk().stat(path_.c_str(), &status) != 0) {
    if (errno != ENOENT) return failed("opening ", errno, log);
    // A dry run makes nothing: every node's file would be new.
    if (dry_run) return true;
    if (disk().mkdirat(AT_FDCWD, path_.c_str(), 0777) != 0) return failed("making ", errno, log);
    made_ = true;
  } else if (!S_ISDIR(status.st_mode)) {
    log.error({"--jwt-dir ", shown_, " is not a directory"});
    return false;
  }
  // The run's lock on a directory serves all its uses of it: FILE's, where DIR is its directory.
  if (!lock_.lock(path_ + "/", shown_, wait_ms, log)) {
    discard();
    return false;
  }
  fd_ = lock_.fd();
  struct stat here {
  }, files{};
  if (disk().fstat(fd_, &here) != 0 || disk().fstat(file.directory_fd(), &files) != 0) {
    failed("opening ", errno, log);
    discard();
    return false;
  }
  if (here.st_dev == files.st_dev && here.st_ino == files.st_ino) {
    KeyText key;
    const std::string_view name = base_name(file.target());
    if (key_named(name, "", node_file_suffix, key) ||
        key_named(name, ".", node_new_file_suffix, key)) {
      log.error({"-o ", file.shown(), " is named as a node's file of --jwt-dir ", shown_,
                 ", which would take its place"});
      discard();
      return false;
    }
  }
  if (!listing_.start(fd_)) {
    failed("listing ", errno, log);
    discard();
    return false;
  }
  listing_started_ = true;
  // Where no thread can be made to write the new files, add() writes them.
  if (!dry_run) {
    written_place_ = new_files::add_keys(fd_, ".", written_, node_new_file_suffix);
    if (written_place_ < 0) {
      failed("opening ", EMFILE, log);
      discard();
      return false;
    }
    queue_.start([this](const KeyText& key, std::string_view jwt, std::size_t number) {
      write_new_file(key, jwt, number);
    });
  }
  return true;
}

// The listing is done, and the new files that killed runs left are swept, before any name is
// looked for; false, with errno set, if the listing failed.
bool JwtDirectory::listed() {
  if (!listing_started_) return true;  // a dry run into a directory that is not there
  if (const int error = listing_.wait(); error != 0) {
    errno = error;
    return false;
  }
  if (swept_) return true;
  swept_ = true;
  const FlatArray<KeyText>& found = listing_.new_files();
  if (found.size() == 0) return true;
  // This run's own new files, written while the names were read, are no killed run's.
  std::vector<KeyText> ours(written_.size());
  for (std::size_t at = 0; at < written_.size(); ++at)
    written_[at].copy(ours[at].data(), ours[at].size());
  std::sort(ours.begin(), ours.end());
  for (std::size_t at = 0; at < found.size(); ++at) {
    if (!std::binary_search(ours.begin(), ours.end(), found[at])) {
      listing_.sweep(found[at], dry_run_, shown_, *log_);
    }
  }
  return true;
}

const char* JwtDirectory::name_of(std::string_view key, bool new_file) {
  char* at = name_.data();
  if (new_file) *at++ = '.';
  at = std::copy(key.begin(), key.end(), at);
  const std::string_view suffix = new_file ? node_new_file_suffix : node_file_suffix;
  *std::copy(suffix.begin(), suffix.end(), at) = '\0';
  return name_.data();
}

// In the reading thread, in input order, for each node that got its line: its key hashed, and
// for a node whose line was kept, nothing more. Whether its file is there waits for the end.
void JwtDirectory::add(std::string_view key, std::string_view jwt, bool kept) {
  const std::size_t number = taken_.size();
  KeyText text{};
  key.substr(0, text.size()).copy(text.data(), text.size());
  if (!taken_.reserve(1)) return take_error_.keep(ENOMEM, text, number);
  taken_.push_back(listing_.hashed(key));
  if (kept || take_error_.error != 0) return;
  if (key.size() != user_nkey_size) return take_error_.keep(EINVAL, text, number);
  if (!queue_.started()) {
    write_new_file(text, jwt, number);
  } else if (!queue_.add(text, jwt, number)) {
    take_error_.keep(ENOMEM, text, number);
  }
}

bool JwtDirectory::write_new_file(const KeyText& key, std::string_view jwt, std::size_t number) {
  // After a failure, no more: the run fails.
  if (error_.error != 0) return false;
  const std::string_view text(key.data(), key.size());
  if (!written_from_.reserve(1)) {
    error_.keep(ENOMEM, key, number);
    return false;
  }
  if (dry_run_) {
    if (!written_.push_back(text)) {
      error_.keep(ENOMEM, key, number);
      return false;
    }
    written_from_.push_back(static_cast<std::uint32_t>(number));
    return true;
  }
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = disk().openat(fd_, name_of(text, true), flags, 0666);
  // A killed run's new file, met before the listing's end swept it: the sweep comes now.
  if (fd < 0 && errno == EEXIST && !swept_ && listed()) {
    fd = disk().openat(fd_, name_of(text, true), flags, 0666);
  }
  if (fd < 0) {
    error_.keep(errno, key, number);
    return false;
  }
  if (!written_.push_back(text)) {
    disk().close(fd);
    disk().unlinkat(fd_, name_of(text, true), 0);
    error_.keep(ENOMEM, key, number);
    return false;
  }
  written_from_.push_back(static_cast<std::uint32_t>(number));
  bool done = disk().write_all(fd, jwt);
#ifndef __linux__
  // No syncfs(2): each file is synced on its own.
  done = done && disk().fsync(fd) == 0;
#endif
  int error = errno;
  if (disk().close(fd) != 0 && done) {
    done = false;
    error = errno;
  }
  if (!done) error_.keep(error, key, number);
  return done;
}

void JwtDirectory::Failure::keep(int failed, const KeyText& of, std::size_t at, bool place) {
  if (error != 0 && number <= at) return;
  error = failed;
  key = of;
  number = at;
  in_place = place;
}

// The run's keys are those taken, in order: each is looked for among the names listed, by the
// hash add() made, and a kept node's file found missing is written from FILE's new file, whose
// line of the same number it is. A directory in the way of any node's file fails the run as a
// failed write would, the first in input order told.
bool JwtDirectory::finish(const KeySet& keys, ReplacedFile& file, const Logger& log) {
  queue_.finish();
  if (take_error_.error != 0) {
    error_.keep(take_error_.error, take_error_.key, take_error_.number, take_error_.in_place);
  }
  if (!listed()) return failed("listing ", errno, log);
  const std::size_t count = std::min(taken_.size(), keys.size());
  const std::size_t end = error_.error != 0 ? std::min(count, error_.number) : count;
  const KeySet& files = listing_.files();
  FlatArray<std::uint8_t>& marks = listing_.marks();
  FlatArray<std::uint32_t> missing;
  std::size_t next_written = 0;
  for (std::size_t number = 0; number < end; ++number) {
    const bool written =
        next_written < written_from_.size() && written_from_[next_written] == number;
    next_written += written;
    const std::size_t at = files.find(taken_[number], keys.key(number));
    if (at != KeySet::none && marks[at] == DirectoryListing::in_the_way) {
      error_.keep(EISDIR, text_of(keys.key(number)), number, true);
      break;
    }
    if (at != KeySet::none) {
      marks[at] = 1;
      replacing_ += written;
    } else if (!written) {
      if (!missing.reserve(1)) {
        error_.keep(ENOMEM, text_of(keys.key(number)), number);
        break;
      }
      missing.push_back(static_cast<std::uint32_t>(number));
    }
  }
  if (error_.error == 0 && missing.size() != 0) {
    if (!dry_run_ && !file.output().flush()) {
      log.error({"writing ", file.shown(), ": ", std::strerror(errno)});
      return false;
    }
    write_missing(missing, keys, file.new_fd());
  }
  if (error_.error != 0) {
    std::string name(error_.key.data(), error_.key.size());
    name =
        error_.in_place ? name.append(node_file_suffix) : "." + name.append(node_new_file_suffix);
    log.error({"writing ", shown_, "/", name, ": ", std::strerror(error_.error)});
    return false;
  }
  // Every new file is written: their sync runs while FILE's new file is checked.
  if (!dry_run_ && written_.size() != 0) {
    sync_started_ = true;
    sync_.start([this] { sync_error_ = disk().syncfs(fd_) != 0 ? errno : 0; });
  }
  return true;
}

// The lines of `fd`, read from its start, as far as the last one missing: those are a node's
// name, a tab and its JWT.
bool JwtDirectory::write_missing(const FlatArray<std::uint32_t>& missing, const KeySet& keys,
                                 int fd) {
  auto key_of = [&keys](std::size_t number) { return text_of(keys.key(number)); };
  if (dry_run_) {
    for (std::size_t at = 0; at < missing.size(); ++at) {
      if (!write_new_file(key_of(missing[at]), {}, missing[at])) return false;
    }
    return true;
  }
  bool taken = true;
  const bool read = read_lines(
      fd, {missing.data(), missing.size()}, [&](std::uint32_t number, std::string_view line) {
        const std::size_t tab = line.find('\t');
        if (tab == line.npos) error_.keep(EIO, key_of(number), number);
        taken = tab != line.npos && write_new_file(key_of(number), line.substr(tab + 1), number);
        return taken;
      });
  if (!read) error_.keep(errno, key_of(missing[0]), missing[0]);
  return read && taken;
}

// Where nothing may fail the run any more before the commit (FILE's new file checked, and no
// account's JWT to replace first), the renames start on a thread while the change report is
// made. The ending signals wait for them from here, as they would in commit().
void JwtDirectory::start_commit() {
  if (dry_run_ || applying_ || (written_.size() == 0 && files_removed() == 0)) return;
  held_.emplace();
  if (ending_signals::Held::one_pending()) return;  // commit() lets it through, nothing changed
  applying_ = true;
  applier_.start([this] { applied_ = apply(); });
}

bool JwtDirectory::commit(const Logger& log) {
  const std::size_t removed = files_removed();
  const Decimal written_count(written_.size()), removed_count(removed);
  const std::string_view files = written_.size() == 1 ? " file" : " files";
  if (dry_run_) {
    log.log(Logger::Level::note, {shown_, ": would write ", written_count.text(), files,
                                  ", remove ", removed_count.text()});
    return true;
  }
  if (written_.size() == 0 && removed == 0) return true;
  // A signal that came before lets nothing change here; one that comes meanwhile waits for the
  // renames and the removals, and ends the run before FILE's.
  if (!held_) held_.emplace();
  if (ending_signals::Held::one_pending()) ending_signals::Held::let_through();
  if (!applying_) {
    applying_ = true;
    applied_ = apply();
  }
  applier_.wait();
  if (applied_) new_files::gone(written_place_);
  held_.reset();
  if (!applied_) {
    log.error({told_});
    return false;
  }
  log.log(Logger::Level::note,
          {shown_, ": wrote ", written_count.text(), files, ", removed ", removed_count.text()});
  return true;
}

// The commit's changes, on the thread that start_commit() made or in commit(): no message, only
// the failure kept in told_, so that the messages keep their order.
bool JwtDirectory::apply() {
  auto fail = [this](std::initializer_list<std::string_view> parts) {
    for (std::string_view part : parts) told_.append(part);
    return false;
  };
  // Every new file on disk before any takes a name: one sync for them all, started by finish().
  if (!sync_started_ && written_.size() != 0) sync_error_ = disk().syncfs(fd_) != 0 ? errno : 0;
  sync_.wait();
  sync_started_ = true;
  if (written_.size() != 0 && sync_error_ != 0) {
    remove_new_files(committed_);
    return fail({"syncing the new files of ", shown_, ": ", std::strerror(sync_error_)});
  }
  // Past a handful, the old files' blocks are freed on other threads (see HeldFiles).
  const std::size_t removed = files_removed();
  if (replacing_ + removed > handful) old_files_.start();
  std::array<char, sizeof name_> from{};
  for (; committed_ < written_.size(); ++committed_) {
    const std::string_view key = written_[committed_];
    std::copy_n(name_of(key, true), name_.size(), from.begin());
    const int old = old_files_.hold(fd_, name_of(key, false));
    const bool renamed = disk().renameat(fd_, from.data(), fd_, name_of(key, false)) == 0;
    const int error = errno;
    old_files_.release(old);
    if (!renamed) {
      remove_new_files(committed_);
      return fail({"renaming ", shown_, "/", from.data(), " to ", name_of(key, false), ": ",
                   std::strerror(error)});
    }
  }
  const FlatArray<std::uint8_t>& marks = listing_.marks();
  for (std::size_t at = 0; removed != 0 && at < marks.size(); ++at) {
    if (marks[at] != 0) continue;
    const std::string name =
        public_nkey(user_prefix, listing_.files().key(at).data()).append(node_file_suffix);
    const int old = old_files_.hold(fd_, name.c_str());
    const bool gone = disk().unlinkat(fd_, name.c_str(), 0) == 0 || errno == ENOENT;
    const int error = errno;
    old_files_.release(old);
    if (!gone) return fail({"removing ", shown_, "/", name, ": ", std::strerror(error)});
  }
  made_ = false;
  if (disk().fsync(fd_) != 0) return fail({"syncing ", shown_, ": ", std::strerror(errno)});
  return true;
}

void JwtDirectory::add_checks(CommitPlan& plan, const KeySet& keys, ReplacedFile& file) {
  plan.add({.name = "--jwt-dir's files finished",
            .stage = CommitPlan::Stage::check,
            .run = [this, &keys, &file](const Logger& log) { return finish(keys, file, log); }});
}

void JwtDirectory::add_replace(CommitPlan& plan) {
  plan.add({.name = "--jwt-dir committed",
            .stage = CommitPlan::Stage::replace,
            .run = [this](const Logger& log) { return commit(log); },
            .target = shown_,
            .changes = [this] { return written_.size() != 0 || files_removed() != 0; },
            .begin = [this] { start_commit(); },
            .discard = [this] { discard(); }});
}

bool JwtDirectory::failed(const char* what, int error, const Logger& log) {
  log.error({what, shown_, ": ", std::strerror(error)});
  return false;
}

void JwtDirectory::remove_new_files(std::size_t from) {
  if (dry_run_) return;
  for (std::size_t at = from; at < written_.size(); ++at) {
    disk().unlinkat(fd_, name_of(written_[at], true), 0);
  }
  committed_ = written_.size();
  new_files::gone(written_place_);
}

void JwtDirectory::discard() {
  queue_.finish();
  applier_.wait();
  held_.reset();
  // After the ending signals are let through: a run that ends there leaves its closes to the exit.
  old_files_.finish();
  sync_.wait();
  listing_.wait();
  remove_new_files(committed_);
  if (made_) disk().unlinkat(AT_FDCWD, path_.c_str(), AT_REMOVEDIR);
  made_ = false;
}
