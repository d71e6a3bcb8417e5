// What the programs print and how: a document, an error or the parser's
// text, written whole to standard output, and the ways a run ends when it
// cannot go on. Above the document, the error's text and the descriptors'
// I/O, which know nothing of standard output.
#pragma once

#include <cstdio>
#include <string_view>

#include "document.hpp"
#include "lib.hpp"

namespace talvirune {

// Prints `error_text(error)` on standard output and ends the process with
// status 1.
[[noreturn]] void exit_with(const CliError& error);

// Writes `render(value)` to `stream` as it is formed, a piece at a time,
// with `write_out`: the whole text is never held.
void print(std::FILE* stream, const Document& value);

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
// Ends the run at the parser's word: help and version on standard output,
// status 0 (a failure there ends it as `exit_output_lost` says, with
// `program_text`); a usage error on standard error, with its status.
[[noreturn]] void end_at_parser(const ParseExit& parser_exit, std::string_view program_text);
// Ends the run after memory ran out: the one JSON object {"detail":
// "Mémoire insuffisante."} on standard output, status 1, nothing allocated.
[[noreturn]] void exit_out_of_memory();

}  // namespace talvirune
