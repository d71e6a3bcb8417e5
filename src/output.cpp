/*
 * Writes results and errors straight to descriptors. `write_out` empties the stream's own buffer,
 * then hands the text to `write_all`, which carries on after short, interrupted or would-block
 * writes; `read_some` does the same for input, and both wait in `wait_until_ready`. A failed write
 * in `write_out` ends the process through `exit_output_lost`. `hold_standard_descriptors` has to
 * run before other files are opened.
 */
#include "output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "messages.hpp"

namespace talvirune {

Json error_json(const CliError& error) {
    if (const auto* api = std::get_if<CliError::Api>(&error.kind())) {
        return api->body->to_json();
    }
    return Json{{"detail", std::get<CliError::Message>(error.kind()).text}};
}

void exit_with(const CliError& error) {
    try {
        if (const auto* api = std::get_if<CliError::Api>(&error.kind())) {
            print(stdout, *api->body);
        } else {
            auto text = render(error_json(error));
            // `render` may give no text; the fallback is plain ASCII, so its result is used
            // unchecked.
            write_out(stdout, text ? *text : *render(Json{{"detail", texts::kErrorNotUtf8}}));
        }
    } catch (const std::bad_alloc&) {
        exit_out_of_memory();
    }
    std::exit(1);
}

void print(std::FILE* stream, const Document& value) {
    render_in_pieces(value, [stream](std::string_view piece) { write_out(stream, piece); });
}

bool wait_until_ready(int fd, short events) {
    pollfd ready{fd, events, 0};
    // No time limit. An interrupted wait counts as ready: the caller tries again and, if still
    // told to wait, comes back here.
    return ::poll(&ready, 1, -1) >= 0 || errno == EINTR;
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written > 0) {
            // A write may take only part: 4 bytes of 10 leave 6 for the next turn.
            text.remove_prefix(static_cast<std::size_t>(written));
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A descriptor left non-blocking by whoever passed it: wait for
            // the reader instead of dropping the rest.
            if (!wait_until_ready(fd, POLLOUT)) {
                return false;
            }
        } else if (written == 0 || errno != EINTR) {
            // Only an interrupted write is retried; a count of 0 is a failure, since looping on it
            // might never end.
            return false;
        }
    }
    return true;
}

std::ptrdiff_t read_some(int fd, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t count = ::read(fd, buffer, size);
        if (count >= 0) {
            return count;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Left non-blocking by whoever passed it: nothing yet is not the end.
            if (!wait_until_ready(fd, POLLIN)) {
                return -1;
            }
        } else if (errno != EINTR) {
            return -1;
        }
    }
}

void exit_output_lost(std::string_view program_text, int error) {
    static_cast<void>(write_all(STDERR_FILENO, program_text) &&
                      write_all(STDERR_FILENO, std::strerror(error)) && write_all(STDERR_FILENO, "\n"));
    // `_Exit` skips the exit handlers and the flush of open streams, which would try the lost
    // output again.
    std::_Exit(1);
}

void write_out(std::FILE* stream, std::string_view text) {
    // The flush comes first to keep the order: bytes still buffered in `stream` would otherwise
    // land after `text`, which bypasses that buffer.
    if (std::fflush(stream) != 0 || !write_all(::fileno(stream), text)) {
        exit_output_lost(texts::kOutputLost, errno);
    }
}

void close_out() {
    if (std::fclose(stdout) != 0) {
        exit_output_lost(texts::kOutputLost, errno);
    }
}

void hold_standard_descriptors() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            // The opposite direction, so that any use of it fails.
            const int held = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
            // `open` returns the lowest free number, and the loop goes upwards, so `held` is
            // normally `fd`. If opening failed for 0, the open meant for 1 would return 0 and is
            // closed here.
            if (held != fd && held >= 0) {
                ::close(held);
            }
        }
    }
}

// From fixed pieces in the output format: nothing is left to allocate.
[[noreturn]] void exit_out_of_memory() {
    write_out(stdout, "{\n  \"detail\": \"");
    // Written without JSON escaping, so this text must stay free of quotes, backslashes and
    // control characters.
    write_out(stdout, texts::kOutOfMemory);
    write_out(stdout, "\"\n}\n");
    std::exit(1);
}

}  // namespace talvirune
