// The password that `--password -` stands for: the first line of a
// descriptor, read by a deadline with the terminal's echo off, and the
// echo given back however the read ends, an ending signal included.
#pragma once

#include <chrono>
#include <string>

#include "lib.hpp"

namespace talvirune {

// When a command's time is up: reading a password from standard input
// counts against the time limit, and the request gets what remains.
struct Deadline {
    std::chrono::steady_clock::time_point at;
    // The time limit it was set from, which the messages name.
    std::chrono::milliseconds limit;

    // The deadline `limit` from now.
    static Deadline after(std::chrono::milliseconds limit);
};

// The first line of the descriptor `input`, without its line end: the
// password that `--password -` stands for. A missing, empty or overlong
// line, or one that is not UTF-8, fails with a message that says so, and so
// does an `input` of -1; so does a line that has not ended by `deadline`,
// however long the input stays open. A terminal does not echo the line
// while it is typed; a non-blocking `input` is waited on.
Result<std::string> password_line(int input, const Deadline& deadline);

}  // namespace talvirune
