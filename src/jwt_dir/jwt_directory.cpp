#include "jwt_dir/jwt_directory.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "jwts/old_jwts.h"
#include "replace/file_target.h"
#include "replace/replaced_file.h"
#include "system/disk.h"
#include "system/ending_signals.h"
#include "system/io.h"
#include "system/logger.h"
#include "system/side_task.h"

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
                        std::int64_t wait_ms, const Logger& log, bool checked) {
  dry_run_ = dry_run;
  randombytes_buf(hash_key_.data(), hash_key_.size());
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
  // Where others may write the directory, or a command checks FILE's new file meanwhile, a file
  // there may not be what this run wrote or met.
  const bool others_write = (here.st_mode & (S_IWGRP | S_IWOTH)) != 0 || here.st_uid != geteuid();
  strict_ = others_write;
  checks_ = others_write || checked;
  const DirectoryListing::Rules rules{.strict = others_write,
                                      .sticky = (here.st_mode & S_ISVTX) != 0,
                                      .world_writable = (here.st_mode & S_IWOTH) != 0,
                                      .owner = here.st_uid};
  if (!listing_.start(fd_, rules, expected_)) {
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
  if (!taken_.reserve(1) || (strict_ && !kept_hashes_.reserve(1))) {
    return take_error_.keep(ENOMEM, text, number);
  }
  taken_.push_back(listing_.hashed(key));
  if (strict_)
    kept_hashes_.push_back(kept ? hash_of(jwt.substr(0, jwt.size() - jwt.ends_with('\n'))) : 0);
  if (kept || take_error_.error != 0) return;
  if (key.size() != user_nkey_size) return take_error_.keep(EINVAL, text, number);
  if (!queue_.started()) {
    write_new_file(text, jwt, number);
  } else if (!queue_.add(text, jwt, number)) {
    take_error_.keep(ENOMEM, text, number);
  }
}

// One lookup after another, a million nodes' took the reading thread 66 ms after the loop, most
// of it waiting for memory: in parts, on the threads that signed, they take a fraction of that.
bool JwtDirectory::look_up(const KeySet& keys, std::size_t count,
                           std::unique_ptr<std::uint32_t[]>& places) {
  const std::size_t parts = std::min<std::size_t>(threads_, count / least_part_);
  if (parts < 2) return false;
  places.reset(new (std::nothrow) std::uint32_t[count]);
  if (places == nullptr) return false;
  const KeySet& files = listing_.files();
  in_parts(parts, [&](std::size_t part) {
    const std::size_t to = count * (part + 1) / parts;
    for (std::size_t number = count * part / parts; number < to; ++number) {
      const std::size_t at = files.find(taken_[number], keys.key(number));
      places[number] = at == KeySet::none ? not_there : static_cast<std::uint32_t>(at);
    }
  });
  return true;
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
  // What the check before the renames finds the file to be.
  struct stat made {};
  if (checks_) {
    done = done && new_marks_.reserve(1) && disk().fstat(fd, &made) == 0;
    if (done) {
      new_marks_.push_back({static_cast<std::uint64_t>(made.st_ino),
                            hash_of(jwt.substr(0, jwt.size() - jwt.ends_with('\n'))),
                            static_cast<std::uint32_t>(jwt.size())});
    }
  }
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
// hash add() made. A kept node's file found missing, or that is no file of this user's holding
// its JWT, is written from FILE's new file, whose line of the same number it is. A directory in
// the way of any node's file, or another user's file that this run may not take away, fails the
// run as a failed write would, the first in input order told.
bool JwtDirectory::finish(const KeySet& keys, ReplacedFile& file, const Logger& log) {
  queue_.finish();
  if (take_error_.error != 0) {
    error_.keep(take_error_.error, take_error_.key, take_error_.number, take_error_.in_place);
  }
  const bool listed_whole = listed();
  // The threads that wrote and listed are done: what the directory would change can be told.
  settled_ = true;
  if (!listed_whole) return failed("listing ", errno, log);
  const std::size_t count = std::min(taken_.size(), keys.size());
  const std::size_t end = error_.error != 0 ? std::min(count, error_.number) : count;
  const KeySet& files = listing_.files();
  FlatArray<std::uint8_t>& marks = listing_.marks();
  std::unique_ptr<std::uint32_t[]> places;
  const bool looked_up = look_up(keys, end, places);
  FlatArray<std::uint32_t> rewritten;  // kept nodes whose files the run writes anew
  std::vector<std::string> foreign;    // the names of those that were no files of theirs
  std::size_t foreign_count = 0;
  std::size_t next_written = 0;
  for (std::size_t number = 0; number < end; ++number) {
    const bool written =
        next_written < written_from_.size() && written_from_[next_written] == number;
    next_written += written;
    const std::size_t at = !looked_up ? files.find(taken_[number], keys.key(number))
                           : places[number] == not_there ? KeySet::none
                                                         : places[number];
    const std::uint8_t mark = at != KeySet::none ? marks[at] : 0;
    if ((mark & DirectoryListing::in_the_way) != 0) {
      error_.keep(EISDIR, text_of(keys.key(number)), number, true);
      break;
    }
    if ((mark & DirectoryListing::untouchable) != 0) {
      return untouchable(text_of(keys.key(number)), log);
    }
    bool anew = false;
    if (at != KeySet::none) {
      marks[at] |= DirectoryListing::listed;
      const bool not_its_own = !written && ((mark & DirectoryListing::foreign) != 0 ||
                                            (strict_ && !holds_its_jwt(keys.key(number), number)));
      if (not_its_own) {
        if (foreign.size() < most_named) {
          foreign.push_back(std::string(public_nkey(user_prefix, keys.key(number).data()))
                                .append(node_file_suffix));
        }
        ++foreign_count;
      }
      anew = not_its_own;
      replacing_ += written || anew;
    } else {
      anew = !written;
    }
    if (anew) {
      if (!rewritten.reserve(1)) {
        error_.keep(ENOMEM, text_of(keys.key(number)), number);
        break;
      }
      rewritten.push_back(static_cast<std::uint32_t>(number));
    }
  }
  // The files of nodes no longer listed go, but those that this run may not take away.
  for (std::size_t at = 0; error_.error == 0 && at < marks.size(); ++at) {
    if ((marks[at] & (DirectoryListing::listed | DirectoryListing::untouchable)) ==
        DirectoryListing::untouchable) {
      KeyText key;
      public_nkey(user_prefix, files.key(at).data()).copy(key.data(), key.size());
      return untouchable(key, log);
    }
  }
  if (error_.error == 0 && rewritten.size() != 0) {
    if (!dry_run_ && !file.output().flush()) {
      log.error({"writing ", file.shown(), ": ", std::strerror(errno)});
      return false;
    }
    write_missing(rewritten, keys, file.new_fd());
  }
  if (error_.error != 0) {
    std::string name(error_.key.data(), error_.key.size());
    name =
        error_.in_place ? name.append(node_file_suffix) : "." + name.append(node_new_file_suffix);
    log.error({"writing ", shown_, "/", name, ": ", std::strerror(error_.error)});
    return false;
  }
  if (foreign_count != 0) {
    std::string names = ::listed(foreign);
    if (foreign_count > foreign.size()) {
      names.append(" and ").append(Decimal(foreign_count - foreign.size()).text()).append(" more");
    }
    log.log(Logger::Level::warning,
            {shown_, ": ", Decimal(foreign_count).text(),
             foreign_count == 1 ? " node's file is" : " nodes' files are",
             " no regular file of this user's, of one link, holding its JWT: ",
             dry_run_ ? "the run would write it anew: " : "the run writes it anew: ", names});
  }
  // Every new file is written: their sync runs while FILE's new file is checked.
  if (!dry_run_ && written_.size() != 0) {
    sync_started_ = true;
    sync_.start([this] { sync_error_ = disk().syncfs(fd_) != 0 ? errno : 0; });
  }
  return true;
}

bool JwtDirectory::check_new_files(const Logger& log) {
  if (!checks_ || dry_run_) return true;
  std::string bytes;
  const uid_t me = geteuid();
  for (std::size_t at = 0; at < written_.size(); ++at) {
    const NewMark& mark = new_marks_[at];
    const char* name = name_of(written_[at], true);
    const int fd = disk().openat(fd_, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
    struct stat now {};
    bool same = fd >= 0 && disk().fstat(fd, &now) == 0 && S_ISREG(now.st_mode) &&
                now.st_nlink == 1 && static_cast<std::uint64_t>(now.st_ino) == mark.inode &&
                now.st_uid == me && static_cast<std::uint64_t>(now.st_size) == mark.size;
    if (same) {
      bytes.resize(mark.size + 1);
      const ssize_t got = disk().read(fd, bytes.data(), bytes.size());
      same = got == static_cast<ssize_t>(mark.size) &&
             hash_of(std::string_view(
                 bytes.data(), mark.size - (mark.size != 0 && bytes[mark.size - 1] == '\n'))) ==
                 mark.hash;
    }
    if (fd >= 0) disk().close(fd);
    if (!same) {
      log.error({shown_, "/", name, " is no longer the file that this run wrote"});
      remove_new_files(0);
      return false;
    }
  }
  return true;
}

bool JwtDirectory::untouchable(const KeyText& key, const Logger& log) {
  log.error({"not replaced: ", shown_, "/", std::string_view(key.data(), key.size()),
             node_file_suffix,
             " is another user's file in a sticky directory, which this run may neither replace "
             "nor remove"});
  return false;
}

// Where others may write the directory, a kept node's file is read, lest it hold another's text:
// its bytes, less their newline, against the hash add() kept of its JWT.
bool JwtDirectory::holds_its_jwt(const PublicKey& key, std::size_t number) {
  if (number >= kept_hashes_.size()) return false;
  const KeyText text = text_of(key);
  const int fd = disk().openat(fd_, name_of({text.data(), text.size()}, false),
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (fd < 0) return false;
  std::string bytes(OldJwts::max_line + 2, '\0');
  const ssize_t got = disk().read(fd, bytes.data(), bytes.size());
  disk().close(fd);
  if (got <= 0 || static_cast<std::size_t>(got) > OldJwts::max_line + 1) return false;
  bytes.resize(static_cast<std::size_t>(got));
  return bytes.ends_with('\n') &&
         hash_of(std::string_view(bytes).substr(0, bytes.size() - 1)) == kept_hashes_[number];
}

static_assert(crypto_shorthash_KEYBYTES == 16);

std::uint64_t JwtDirectory::hash_of(std::string_view jwt) const {
  std::uint64_t hash = 0;
  crypto_shorthash(reinterpret_cast<unsigned char*>(&hash),
                   reinterpret_cast<const unsigned char*>(jwt.data()), jwt.size(),
                   hash_key_.data());
  return hash;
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
// made: the commit plan holds the ending signals from here.
void JwtDirectory::start_commit() {
  if (dry_run_ || applying_ || (written_.size() == 0 && files_removed() == 0)) return;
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
  // The commit plan holds the ending signals across every file's replacement, these among them.
  if (!applying_) {
    applying_ = true;
    applied_ = apply();
  }
  applier_.wait();
  if (applied_) new_files::gone(written_place_);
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

void JwtDirectory::add_check(CommitPlan& plan) {
  plan.add({.name = "--jwt-dir's new files checked",
            .stage = CommitPlan::Stage::check,
            .run = [this](const Logger& log) { return check_new_files(log); }});
}

void JwtDirectory::add_replace(CommitPlan& plan) {
  plan.add({.name = "--jwt-dir committed",
            .stage = CommitPlan::Stage::replace,
            .run = [this](const Logger& log) { return commit(log); },
            .target = shown_,
            // Until finish(), the threads still write and list: the directory may change.
            .changes = [this] { return !settled_ || written_.size() != 0 || files_removed() != 0; },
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
  old_files_.finish();
  sync_.wait();
  listing_.wait();
  remove_new_files(committed_);
  if (made_) disk().unlinkat(AT_FDCWD, path_.c_str(), AT_REMOVEDIR);
  made_ = false;
}
