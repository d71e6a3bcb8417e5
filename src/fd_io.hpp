// Reading and writing descriptors that may be non-blocking, waiting on
// them with or without a deadline, and holding the standard descriptors
// open: the one place where a signal's EINTR and a non-blocking
// descriptor's EAGAIN are retried. It depends on no other module.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace talvirune {

using FdClock = std::chrono::steady_clock;

// How a wait for descriptors ended.
enum class Readiness : std::uint8_t { Ready, Due, Failed };

// Waits until one of `watched` is ready for its events, or until `deadline`
// (none by default): `Failed` when waiting fails (with `errno`). A signal
// does not end the wait.
[[nodiscard]] Readiness wait_until_ready(std::span<pollfd> watched,
                                         FdClock::time_point deadline = FdClock::time_point::max());
// The same for one descriptor `fd` and `events` (`POLLIN`, `POLLOUT`).
[[nodiscard]] Readiness wait_until_ready(int fd, short events,
                                         FdClock::time_point deadline = FdClock::time_point::max());
// Writes all of `text` to descriptor `fd`, waiting while a non-blocking one
// is full; false when a write fails (with `errno`).
[[nodiscard]] bool write_all(int fd, std::string_view text);
// Reads up to `size` bytes from descriptor `fd` into `buffer` once some
// have come, waiting until `deadline` at most: the count read, 0 at the end
// of the input, -1 on an error (with `errno`), none when the time is up. A
// non-blocking descriptor's "try again" is not the end of the input.
[[nodiscard]] std::optional<std::ptrdiff_t> read_before(int fd, char* buffer, std::size_t size,
                                                        FdClock::time_point deadline);
// `read_before` with no deadline.
[[nodiscard]] std::ptrdiff_t read_some(int fd, char* buffer, std::size_t size);
// Opens /dev/null, in the direction that makes every use fail, on each of
// descriptors 0, 1 and 2 that is closed: a file the run opens later must
// not take the place of standard output and receive the result.
void hold_standard_descriptors();

}  // namespace talvirune
