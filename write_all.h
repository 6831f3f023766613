#pragma once

#include <string_view>

// Writes all of `bytes` to `fd` with as few write(2) calls as the file allows: EINTR is retried,
// a partial write is completed, and EAGAIN (a non-blocking file that is full) is waited out with
// poll(2). Returns false, with errno set, at the first write that fails.
bool write_all(int fd, std::string_view bytes);
