#pragma once

#include <cstddef>
#include <string>

// Defined in a build under AddressSanitizer, by clang or by g++.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ADDRESS_SANITIZER
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ADDRESS_SANITIZER
#endif

// Makes allocations fail once about `room` more bytes are taken, for tests of running out of
// memory, which run in a process of their own: by a limit on the address space; or, under
// AddressSanitizer, which maps more than such a limit leaves, by its allocator's refusal of any
// block over 16 MiB, which the sanitizer build's tests are started with (ASAN_OPTIONS
// allocator_may_return_null=1:max_allocation_size_mb=16). False, with why, where neither holds.
bool limit_memory(std::size_t room, std::string& why);
