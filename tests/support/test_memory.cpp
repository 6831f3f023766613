/*
 * Prepares the process for tests that run out of memory, in one of two ways chosen at compile
 * time. A plain build caps the address space at what is mapped now plus `room`; an
 * AddressSanitizer build just checks that its options were set at start, and ignores `room`.
 */
#include "support/test_memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef UNDER_ADDRESS_SANITIZER
namespace {

// Address space the process has mapped, from /proc.
std::size_t mapped_bytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (statm != nullptr) {
    // The first field of statm is the total mapped size, in pages rather than bytes.
    if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace
#endif

bool limit_memory(std::size_t room, std::string& why) {
#ifdef UNDER_ADDRESS_SANITIZER
  (void)room;
  const char* options = std::getenv("ASAN_OPTIONS");
  if (options == nullptr || std::strstr(options, "max_allocation_size_mb=16") == nullptr ||
      std::strstr(options, "allocator_may_return_null=1") == nullptr) {
    why = "start it with ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=16";
    return false;
  }
  return true;
#else
  // The limit counts the whole address space, so what is already mapped is added. Asking for an
  // unlimited hard limit fails for an unprivileged process whose hard limit is lower, and the
  // caller then gets false.
  const rlimit limit{.rlim_cur = mapped_bytes() + room, .rlim_max = RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &limit) != 0) {
    why = std::string("setrlimit: ") + std::strerror(errno);
    return false;
  }
  return true;
#endif
}
