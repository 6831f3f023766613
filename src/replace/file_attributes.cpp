#include "replace/file_attributes.h"

#include <sys/stat.h>
#include <unistd.h>
#ifdef __APPLE__
#include <sys/acl.h>
#endif

#include <cerrno>
#include <cstring>
#include <vector>

#include "system/disk.h"
#include "system/logger.h"

namespace {

// The copy from FILE to the new file.
struct Copy {
  const std::string& path;
  int fd;
  std::string_view shown;
  const Logger& log;
};

#ifdef __linux__

constexpr const char* access_acl = "system.posix_acl_access";

// The value of attribute `name` of the file at `path`; false, with errno set, if it has none or
// it cannot be read.
bool attribute_of(const Copy& copy, const char* name, std::vector<char>& value) {
  for (;;) {
    const ssize_t size = disk().lgetxattr(copy.path.c_str(), name, nullptr, 0);
    if (size < 0) return false;
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = disk().lgetxattr(copy.path.c_str(), name, value.data(), value.size());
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

// Whether a failure to remove an attribute means that there was none: ENOATTR is some systems'
// name for ENODATA, and a file system without attributes has none.
bool nothing_to_remove(int error) {
#ifdef ENOATTR
  if (error == ENOATTR) return true;
#endif
  return error == ENODATA || error == ENOTSUP;
}

// The names of the attributes of the file at `path`, each ended by a NUL; none on a file system
// that keeps none. False, with errno set, if they cannot be read.
bool attribute_names(const Copy& copy, std::vector<char>& names) {
  names.clear();
  for (;;) {
    const ssize_t size = disk().llistxattr(copy.path.c_str(), nullptr, 0);
    if (size <= 0) return size == 0 || errno == ENOTSUP;
    names.resize(static_cast<std::size_t>(size));
    const ssize_t got = disk().llistxattr(copy.path.c_str(), names.data(), names.size());
    if (got >= 0) {
      names.resize(static_cast<std::size_t>(got));
      return true;
    }
    names.clear();
    if (errno != ERANGE) return errno == ENOTSUP;  // ERANGE: they grew meanwhile: again
  }
}

// The ACL, the user.* attributes and the SELinux label: where one cannot be kept, a warning,
// and for the ACL the group's bits of `mode` narrowed. False, with errno set, where the new file
// could be open to others than FILE is: FILE's attributes cannot be listed, or an ACL that a
// default ACL of the directory gave the new file cannot be removed.
bool keep_extended_attributes(const Copy& copy, mode_t& mode) {
  std::vector<char> names;
  if (!attribute_names(copy, names)) return false;
  bool has_acl = false;
  std::vector<char> value;
  for (std::size_t at = 0; at < names.size(); at += std::strlen(&names[at]) + 1) {
    const std::string_view name(&names[at]);
    const bool acl = name == access_acl;
    if (!acl && !name.starts_with("user.") && name != "security.selinux") continue;
    has_acl = has_acl || acl;
    const bool kept = attribute_of(copy, name.data(), value) &&
                      disk().fsetxattr(copy.fd, name.data(), value.data(), value.size(), 0) == 0;
    if (kept) continue;
    copy.log.log(Logger::Level::warning,
                 {"kept no ", printable(name), " of ", copy.shown, ": ", std::strerror(errno)});
    if (acl) {
      const bool read = attribute_of(copy, access_acl, value);
      mode = (mode & ~mode_t{070}) | (read ? group_bits_of_acl(value) & (mode & 070) : 0);
    }
  }
  return has_acl || disk().fremovexattr(copy.fd, access_acl) == 0 || nothing_to_remove(errno);
}

#elif defined(__APPLE__)

bool keep_extended_attributes(const Copy& copy, mode_t&) {
  acl_t acl = acl_get_file(copy.path.c_str(), ACL_TYPE_EXTENDED);
  if (acl == nullptr) return true;
  if (acl_set_fd_np(copy.fd, acl, ACL_TYPE_EXTENDED) != 0) {
    copy.log.log(Logger::Level::warning,
                 {"kept no ACL of ", copy.shown, ": ", std::strerror(errno)});
  }
  acl_free(acl);
  return true;
}

#else

bool keep_extended_attributes(const Copy&, mode_t&) { return true; }

#endif

}  // namespace

bool copy_attributes(const std::string& path, int fd, std::string_view shown, const Logger& log) {
  const Copy copy{path, fd, shown, log};
  struct stat old {};
  if (disk().stat(path.c_str(), &old) != 0) {
    if (errno != ENOENT) return false;
    const mode_t mask = umask(0);
    umask(mask);
    return disk().fchmod(fd, 0666 & ~mask) == 0;
  }
  if (old.st_uid != geteuid() || old.st_gid != getegid()) {
    const bool kept = disk().fchown(fd, old.st_uid, old.st_gid) == 0 ||
                      disk().fchown(fd, static_cast<uid_t>(-1), old.st_gid) == 0;
    static_cast<void>(kept);
  }
  mode_t mode = old.st_mode & 07777;
  if (disk().fchmod(fd, mode) != 0) return false;
  const mode_t was = mode;
  return keep_extended_attributes(copy, mode) && (mode == was || disk().fchmod(fd, mode) == 0);
}
