// Descriptors read, written and waited on, with a deadline or without,
// EINTR and EAGAIN retried here alone; the standard descriptors held open.
#include "fd_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace talvirune {

Readiness wait_until_ready(std::span<pollfd> watched, FdClock::time_point deadline) {
    for (;;) {
        int timeout = -1;
        if (deadline != FdClock::time_point::max()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - FdClock::now()).count();
            if (left <= 0) {
                return Readiness::Due;
            }
            timeout = static_cast<int>(std::min<decltype(left)>(left, INT_MAX));
        }
        const int ready = ::poll(watched.data(), watched.size(), timeout);
        if (ready > 0) {
            return Readiness::Ready;
        }
        if (ready < 0 && errno != EINTR) {
            return Readiness::Failed;
        }
    }
}

Readiness wait_until_ready(int fd, short events, FdClock::time_point deadline) {
    pollfd watched{fd, events, 0};
    return wait_until_ready(std::span(&watched, 1), deadline);
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written > 0) {
            text.remove_prefix(static_cast<std::size_t>(written));
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A descriptor left non-blocking by whoever passed it: wait for
            // the reader instead of dropping the rest.
            if (wait_until_ready(fd, POLLOUT) != Readiness::Ready) {
                return false;
            }
        } else if (written == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Waiting first: a blocking descriptor's read would outlast the deadline.
std::optional<std::ptrdiff_t> read_before(int fd, char* buffer, std::size_t size,
                                          FdClock::time_point deadline) {
    for (;;) {
        const Readiness readiness = wait_until_ready(fd, POLLIN, deadline);
        if (readiness == Readiness::Due) {
            return std::nullopt;
        }
        if (readiness == Readiness::Failed) {
            return -1;
        }
        const ssize_t count = ::read(fd, buffer, size);
        if (count >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            return count;
        }
    }
}

// With no deadline the time is never up: the fallback is never taken.
std::ptrdiff_t read_some(int fd, char* buffer, std::size_t size) {
    return read_before(fd, buffer, size, FdClock::time_point::max()).value_or(-1);
}

void hold_standard_descriptors() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            // The opposite direction, so that any use of it fails.
            const int held = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
            if (held != fd && held >= 0) {
                ::close(held);
            }
        }
    }
}

}  // namespace talvirune
