#include "jwt_directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ending_signals.h"
#include "file_target.h"
#include "io.h"
#include "logger.h"
#include "replaced_file.h"

namespace {

int openat_retried(int directory, const char* name, int flags, mode_t mode) {
  int fd;
  do fd = ::openat(directory, name, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

bool write_all_of(int fd, std::string_view text) { return write_all(fd, text); }

// The key of a name that is `prefix`, a user's public NKey and `suffix`, into `key`; false if
// `name` is none.
bool key_named(std::string_view name, std::string_view prefix, std::string_view suffix,
               std::array<char, user_nkey_size>& key) {
  if (name.size() != prefix.size() + user_nkey_size + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return false;
  }
  PublicKey bytes;
  const std::string_view text = name.substr(prefix.size(), user_nkey_size);
  if (read_user_nkey(text, bytes) != NkeyForm::user_key) return false;
  text.copy(key.data(), key.size());
  return true;
}

std::string_view base_name(std::string_view path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

const DirectoryCalls system_directory_calls = {
    .mkdir = ::mkdir,
    .rmdir = ::rmdir,
    .dup = ::dup,
    .fdopendir = ::fdopendir,
    .readdir = ::readdir,
    .fstatat = ::fstatat,
    .openat = openat_retried,
    .write_all = write_all_of,
    .close = ::close,
#ifdef __linux__
    .syncfs = ::syncfs,
#else
    .syncfs = ::fsync,
#endif
    .fsync = ::fsync,
    .renameat = ::renameat,
    .unlinkat = ::unlinkat,
};

bool JwtDirectory::open(const char* path, const ReplacedFile& file, bool dry_run,
                        std::int64_t wait_ms, const Logger& log) {
  dry_run_ = dry_run;
  shown_ = printable(path);
  path_ = path;
  if (!follow_links(path_, shown_, lock_.calls(), log)) return false;
  struct stat status {};
  if (lock_.calls().stat(path_.c_str(), &status) != 0) {
    if (errno != ENOENT) return failed("opening ", errno, log);
    // A dry run makes nothing: every node's file would be new.
    if (dry_run) return true;
    if (calls_.mkdir(path_.c_str(), 0777) != 0) return failed("making ", errno, log);
    made_ = true;
  } else if (!S_ISDIR(status.st_mode)) {
    log.error({"--jwt-dir ", shown_, " is not a directory"});
    return false;
  }
  // Two locks on one directory would wait for each other: FILE's serves both.
  struct stat here {
  }, files{};
  if (lock_.calls().stat(path_.c_str(), &here) != 0 ||
      lock_.calls().fstat(file.directory_fd(), &files) != 0) {
    return failed("opening ", errno, log);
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
    fd_ = file.directory_fd();
  } else {
    if (!lock_.lock(path_ + "/", shown_, wait_ms, log)) {
      discard();
      return false;
    }
    fd_ = lock_.fd();
  }
  if (!list(dry_run, log)) {
    discard();
    return false;
  }
  return true;
}

// One pass over the names, as getdents(2) hands them out: no file is looked at but one whose
// kind the listing does not tell, and a killed run's new file.
bool JwtDirectory::list(bool dry_run, const Logger& log) {
  const int listing = calls_.dup(fd_);
  if (listing < 0) return failed("listing ", errno, log);
  DIR* directory = calls_.fdopendir(listing);
  if (directory == nullptr) {
    const int error = errno;
    calls_.close(listing);
    return failed("listing ", error, log);
  }
  for (;;) {
    errno = 0;  // readdir(3) tells its end from its failure only so
    const dirent* entry = calls_.readdir(directory);
    if (entry == nullptr) {
      const int error = errno;
      closedir(directory);
      return error == 0 || failed("listing ", error, log);
    }
    KeyText key;
    if (key_named(entry->d_name, ".", node_new_file_suffix, key)) {
      sweep(entry->d_name, key, dry_run, log);
      continue;
    }
    if (!key_named(entry->d_name, "", node_file_suffix, key)) continue;
    // A directory of that name is no node's file: it is never removed, and no file replaces it.
    struct stat status {};
    const bool in_the_way = entry->d_type == DT_DIR || (entry->d_type == DT_UNKNOWN &&
                                                        calls_.fstatat(fd_, entry->d_name, &status,
                                                                       AT_SYMLINK_NOFOLLOW) == 0 &&
                                                        S_ISDIR(status.st_mode));
    PublicKey bytes;
    read_user_nkey({key.data(), key.size()}, bytes);
    std::size_t earlier = 0;
    if (there_.add(there_.prepare({key.data(), key.size()}), bytes, 0, earlier) ==
            KeySet::Added::out_of_memory ||
        !seen_.reserve(1)) {
      closedir(directory);
      return failed("listing ", ENOMEM, log);
    }
    seen_.push_back(in_the_way ? in_the_way_mark : 0);
  }
}

// Only this user's, as DirectoryLock::sweep has it: the lock is held, so no run is writing it.
void JwtDirectory::sweep(const char* name, const KeyText& key, bool dry_run, const Logger& log) {
  struct stat status {};
  if (calls_.fstatat(fd_, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
      status.st_uid != geteuid()) {
    return;
  }
  const std::string shown = shown_ + "/" + name_of(key, true);
  if (dry_run) {
    log.log(
        Logger::Level::warning,
        {shown, ", left by a node-users run that was killed, stays: a dry run removes nothing"});
  } else if (calls_.unlinkat(fd_, name, 0) != 0) {
    log.log(
        Logger::Level::warning,
        {"removing ", shown, ", left by a node-users run that was killed: ", std::strerror(errno)});
  } else {
    log.log(Logger::Level::warning,
            {"removed ", shown, ", left by a node-users run that was killed"});
  }
}

const char* JwtDirectory::name_of(const KeyText& key, bool new_file) {
  char* at = name_.data();
  if (new_file) *at++ = '.';
  at = std::copy(key.begin(), key.end(), at);
  const std::string_view suffix = new_file ? node_new_file_suffix : node_file_suffix;
  *std::copy(suffix.begin(), suffix.end(), at) = '\0';
  return name_.data();
}

// In the reading thread, in input order, for each node that got its line: a look-up in the set of
// the names read, and for a node whose file stays, nothing more.
void JwtDirectory::take(std::string_view key, std::string_view jwt, bool kept) {
  if (error_ != 0) return;
  PublicKey bytes;
  if (key.size() != user_nkey_size || read_user_nkey(key, bytes) != NkeyForm::user_key) return;
  const std::size_t at = there_.find(key, bytes);
  KeyText text;
  key.copy(text.data(), text.size());
  if (at != KeySet::none && seen_[at] == in_the_way_mark) {
    error_ = EISDIR;
    error_key_ = text;
    error_in_place_ = true;
    return;
  }
  if (at != KeySet::none) seen_[at] = 1;
  if (kept && at != KeySet::none) return;
  if (!written_.reserve(1)) {
    error_ = ENOMEM;
    error_key_ = text;
    return;
  }
  if (dry_run_) {
    written_.push_back(text);
    return;
  }
  const int fd = calls_.openat(fd_, name_of(text, true),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    error_ = errno;
    error_key_ = text;
    return;
  }
  written_.push_back(text);
  // One write of the file's whole text; the buffer is kept from node to node.
  file_text_.assign(jwt).push_back('\n');
  bool done = calls_.write_all(fd, file_text_);
#ifndef __linux__
  // No syncfs(2): each file is synced on its own.
  done = done && calls_.fsync(fd) == 0;
#endif
  int error = errno;
  if (calls_.close(fd) != 0 && done) {
    done = false;
    error = errno;
  }
  if (!done) {
    error_ = error;
    error_key_ = text;
  }
}

bool JwtDirectory::written(const Logger& log) const {
  if (error_ == 0) return true;
  std::string name(error_key_.data(), error_key_.size());
  name = error_in_place_ ? name.append(node_file_suffix) : "." + name.append(node_new_file_suffix);
  log.error({"writing ", shown_, "/", name, ": ", std::strerror(error_)});
  return false;
}

std::size_t JwtDirectory::files_removed() const {
  std::size_t removed = 0;
  for (std::size_t at = 0; at < seen_.size(); ++at) removed += seen_[at] == 0;
  return removed;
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
  ending_signals::Held held;
  if (ending_signals::Held::one_pending()) ending_signals::Held::let_through();
  // Every new file on disk before any takes a name: one sync for them all.
  if (written_.size() != 0 && calls_.syncfs(fd_) != 0) {
    const int error = errno;
    remove_new_files(committed_);
    return failed("syncing the new files of ", error, log);
  }
  std::array<char, sizeof name_> from{};
  for (; committed_ < written_.size(); ++committed_) {
    const KeyText& key = written_[committed_];
    std::copy_n(name_of(key, true), name_.size(), from.begin());
    if (calls_.renameat(fd_, from.data(), fd_, name_of(key, false)) != 0) {
      const int error = errno;
      log.error({"renaming ", shown_, "/", from.data(), " to ", name_.data(), ": ",
                 std::strerror(error)});
      remove_new_files(committed_);
      return false;
    }
  }
  for (std::size_t at = 0; at < seen_.size(); ++at) {
    if (seen_[at] != 0) continue;
    const std::string name =
        public_nkey(user_prefix, there_.key(at).data()).append(node_file_suffix);
    if (calls_.unlinkat(fd_, name.c_str(), 0) != 0 && errno != ENOENT) {
      log.error({"removing ", shown_, "/", name, ": ", std::strerror(errno)});
      return false;
    }
  }
  made_ = false;
  if (calls_.fsync(fd_) != 0) return failed("syncing ", errno, log);
  log.log(Logger::Level::note,
          {shown_, ": wrote ", written_count.text(), files, ", removed ", removed_count.text()});
  return true;
}

bool JwtDirectory::failed(const char* what, int error, const Logger& log) {
  log.error({what, shown_, ": ", std::strerror(error)});
  return false;
}

void JwtDirectory::remove_new_files(std::size_t from) {
  if (dry_run_) return;
  for (std::size_t at = from; at < written_.size(); ++at) {
    calls_.unlinkat(fd_, name_of(written_[at], true), 0);
  }
  committed_ = written_.size();
}

void JwtDirectory::discard() {
  remove_new_files(committed_);
  if (made_) calls_.rmdir(path_.c_str());
  made_ = false;
}
