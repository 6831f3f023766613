/*
 * Fills the DirectoryCalls table with the system's functions, but wraps openat to retry after an
 * interrupting signal and sends writing through write_all.
 */
#include "system/directory_calls.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "system/io.h"

namespace {

// openat(2) is variadic, so the table's fixed-argument pointer needs this wrapper. Flags pass
// unchanged: close-on-exec is the caller's to ask for.
int openat_retried(int directory, const char* name, int flags, mode_t mode) {
  int fd;
  do fd = ::openat(directory, name, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

bool write_all_of(int fd, std::string_view text) { return write_all(fd, text); }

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
