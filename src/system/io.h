#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

// read(2), write(2) and open(2) as the program uses them: EINTR is retried, and EAGAIN (a
// non-blocking file with nothing to read, or full) is waited out with poll(2), so that a caller
// sees only data, the end of the file, or a real failure.

// Writes all of `bytes` to `fd` with as few write(2) calls as the file allows, completing a
// partial write. Returns false, with errno set, at the first write that fails.
bool write_all(int fd, std::string_view bytes);

// Reads up to `size` bytes into `into` with one read(2) that returns data: the bytes read, 0 at
// the end of the file, or -1 with errno set.
ssize_t read_some(int fd, char* into, std::size_t size);

// Whether a read(2) of `fd` would return at once, with data, the end of the file or an error,
// as poll(2) with no timeout tells; false if poll(2) fails.
bool readable_now(int fd);

// Reads `fd` to its end into `text`, but no more than `limit` bytes and one past it, so that a
// larger file shows as text.size() > limit. Returns false, with errno set, if a read fails.
bool read_whole(int fd, std::size_t limit, std::string& text);

// Whether the files open as `a` and `b` hold the same bytes, read with pread(2) so that neither
// offset moves; false if either cannot be read.
bool same_contents(int a, int b);

// Reads the lines of `fd` numbered `numbers` (ascending, from 0) with pread(2), from the start, so
// that the offset does not move, and hands each in turn, with its LF, to `take`, until it returns
// false. Returns false, with errno set, if a read fails or the file ends first (EIO).
bool read_lines(int fd, std::span<const std::uint32_t> numbers,
                const std::function<bool(std::uint32_t number, std::string_view line)>& take);
