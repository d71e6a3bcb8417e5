// What the programs print and how: a document or an error in the output
// format, written whole to standard output, and the ways a run ends when it
// cannot be; and the reading of an input that may be non-blocking. Above
// both the error type and the document, which know nothing of writing.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string_view>

#include "document.hpp"
#include "lib.hpp"

namespace talvirune {

// The JSON form printed for `error`: {"detail": text} for a `Message`, the
// refused reply's value for an `Api`.
Json error_json(const CliError& error);
// Prints `error_json(error)` on standard output and ends the process with
// status 1.
[[noreturn]] void exit_with(const CliError& error);

// Writes `render(value)` to `stream` as it is formed, a piece at a time,
// with `write_out`: the whole text is never held.
void print(std::FILE* stream, const Document& value);

// Waits until descriptor `fd` is ready for `events` (`POLLIN`, `POLLOUT`),
// as a non-blocking one that said "try again" asks; false when waiting fails.
[[nodiscard]] bool wait_until_ready(int fd, short events);
// Writes all of `text` to descriptor `fd`, waiting while a non-blocking one
// is full; false when a write fails.
[[nodiscard]] bool write_all(int fd, std::string_view text);
// Reads up to `size` bytes from descriptor `fd` into `buffer`, waiting while
// a non-blocking one has none yet: the count read, 0 at the end of the
// input, -1 on an error (with `errno`).
[[nodiscard]] std::ptrdiff_t read_some(int fd, char* buffer, std::size_t size);
// Ends the process with status 1 after standard output failed with
// `error`: nothing more can be printed there, so one line on standard
// error, `program_text` then the system's description, is all that is left.
[[noreturn]] void exit_output_lost(std::string_view program_text, int error);
// Writes `text` to `stream` after what it holds. When that fails the output
// is lost: the run ends with status 1 and a line on standard error.
void write_out(std::FILE* stream, std::string_view text);
// Closes standard output, the last step of a run that succeeded: a failure
// there (a write error the system reports only now) ends the run as in
// `write_out`.
void close_out();
// Opens /dev/null, in the direction that makes every use fail, on each of
// descriptors 0, 1 and 2 that is closed: a file the run opens later must
// not take the place of standard output and receive the result.
void hold_standard_descriptors();
// Ends the run after memory ran out: the one JSON object {"detail":
// "Mémoire insuffisante."} on standard output, status 1, nothing allocated.
[[noreturn]] void exit_out_of_memory();

}  // namespace talvirune
