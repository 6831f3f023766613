#include "jwt_dir/directory_listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "replace/new_file.h"
#include "system/disk.h"
#include "system/logger.h"

bool key_named(std::string_view name, std::string_view prefix, std::string_view suffix,
               std::array<char, user_nkey_size>& key, PublicKey* bytes) {
  if (name.size() != prefix.size() + user_nkey_size + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return false;
  }
  PublicKey read;
  const std::string_view text = name.substr(prefix.size(), user_nkey_size);
  if (read_user_nkey(text, bytes != nullptr ? *bytes : read) != NkeyForm::user_key) return false;
  text.copy(key.data(), key.size());
  return true;
}

DirectoryListing::~DirectoryListing() { wait(); }

bool DirectoryListing::start(int fd, const Rules& rules, std::size_t expected) {
  rules_ = rules;
  expected_ = expected;
  const int listing = disk().dup(fd);
  if (listing < 0) return false;
  directory_ = disk().fdopendir(listing);
  if (directory_ == nullptr) {
    const int error = errno;
    disk().close(listing);
    errno = error;
    return false;
  }
  fd_ = fd;
  task_.start([this] { list(); });
  return true;
}

int DirectoryListing::wait() {
  task_.wait();
  return error_;
}

// One pass over the names, as getdents(2) hands them out: no file is looked at but one whose
// kind the listing does not tell.
void DirectoryListing::list() {
  // Room made at once for the files expected: growing to a million keys took a tenth of the
  // listing. Where there is no memory for it, they grow as they come.
  if (expected_ != 0 && files_.reserve(expected_)) marks_.reserve(expected_);
  // The files are added a batch at a time, each key's place in the set fetched while the others
  // are read: one after another, each add waited for memory, a quarter of the listing.
  struct File {
    KeyText key;
    PublicKey bytes;
    KeySet::Prepared place;
    std::uint8_t marks;
  };
  std::array<File, 16> batch;
  std::size_t held = 0;
  auto add_batch = [&] {
    for (std::size_t at = 0; at < held; ++at) {
      std::size_t earlier = 0;
      const KeySet::Added added = files_.add(batch[at].place, batch[at].bytes, 0, earlier);
      if (added == KeySet::Added::out_of_memory || !marks_.reserve(1)) return false;
      // A name handed out twice (renamed away and back while the names were read) is one file,
      // with what either look found; a second mark would stand for the next key's file.
      if (added == KeySet::Added::given_before) {
        marks_[earlier] |= batch[at].marks;
        continue;
      }
      marks_.push_back(batch[at].marks);
    }
    held = 0;
    return true;
  };
  for (;;) {
    errno = 0;  // readdir(3) tells its end from its failure only so
    const dirent* entry = disk().readdir(directory_);
    if (entry == nullptr) {
      error_ = errno;
      if (!add_batch()) error_ = ENOMEM;
      break;
    }
    File& file = batch[held];
    if (key_named(entry->d_name, ".", node_new_file_suffix, file.key)) {
      if (!new_files_.reserve(1)) {
        error_ = ENOMEM;
        break;
      }
      new_files_.push_back(file.key);
      continue;
    }
    if (!key_named(entry->d_name, "", node_file_suffix, file.key, &file.bytes) ||
        !marks_of(entry->d_name, entry->d_type, file.marks)) {
      continue;
    }
    file.place = files_.prepare({file.key.data(), file.key.size()});
    if (++held == batch.size() && !add_batch()) {
      error_ = ENOMEM;
      break;
    }
  }
  closedir(directory_);
  directory_ = nullptr;
}

// In a directory only this user may write, the kind that the listing tells is enough: nobody else
// can have put a file there. Elsewhere each is looked at.
bool DirectoryListing::marks_of(const char* name, unsigned char type, std::uint8_t& marks) {
  if (!rules_.strict && type != DT_UNKNOWN) {
    marks = type == DT_DIR ? in_the_way : type == DT_REG ? 0 : foreign;
    return true;
  }
  struct stat status {};
  if (disk().fstatat(fd_, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    // Gone meanwhile, it is no file of the directory's; one that cannot be looked at is no
    // file of this user's that the run may keep.
    if (errno == ENOENT) return false;
    marks = foreign;
    return true;
  }
  if (S_ISDIR(status.st_mode)) {
    marks = in_the_way;
    return true;
  }
  const uid_t me = geteuid();
  marks = S_ISREG(status.st_mode) && status.st_nlink == 1 && status.st_uid == me ? 0 : foreign;
  // In a sticky directory, only its owner and root may rename over or remove another's file; in
  // a world-writable one, no run takes the place of a file that neither this user nor the
  // directory's owner owns, as -o takes no such FILE's place.
  const bool cannot = me != 0 && rules_.owner != me;
  const bool refused = rules_.world_writable && status.st_uid != rules_.owner;
  if (rules_.sticky && status.st_uid != me && (cannot || refused)) marks |= untouchable;
  return true;
}

void DirectoryListing::sweep(const KeyText& key, bool dry_run, std::string_view directory,
                             const Logger& log) {
  const std::string name = "." + std::string(key.data(), key.size()).append(node_new_file_suffix);
  sweep_left(fd_, std::string(directory).append("/"), name.c_str(), dry_run, log);
}
