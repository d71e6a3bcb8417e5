// What the programs print: a document, an error or the parser's text,
// written whole to standard output, and the ends of a run.
#include "output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "error_text.hpp"
#include "fd_io.hpp"
#include "messages.hpp"

namespace talvirune {
namespace {

// `text` written to `stream` after what it holds.
bool written_after_buffer(std::FILE* stream, std::string_view text) {
    return std::fflush(stream) == 0 && write_all(::fileno(stream), text);
}

// Ends the run as `exit_output_lost` says, with `program_text`, unless the
// output went out.
void end_unless(bool went_out, std::string_view program_text) {
    if (!went_out) {
        exit_output_lost(program_text, errno);
    }
}

}  // namespace

void exit_with(const CliError& error) {
    try {
        render_error(error, [](std::string_view piece) { write_out(stdout, piece); });
    } catch (const std::bad_alloc&) {
        exit_out_of_memory();
    }
    std::exit(1);
}

void print(std::FILE* stream, const Document& value) {
    render_in_pieces(value, [stream](std::string_view piece) { write_out(stream, piece); });
}

void exit_output_lost(std::string_view program_text, int error) {
    static_cast<void>(write_all(STDERR_FILENO, program_text) &&
                      write_all(STDERR_FILENO, std::strerror(error)) && write_all(STDERR_FILENO, "\n"));
    // `_Exit` skips the exit handlers and the flush of open streams, which would try the lost
    // output again.
    std::_Exit(1);
}

void write_out(std::FILE* stream, std::string_view text) {
    end_unless(written_after_buffer(stream, text), texts::kOutputLost);
}

void close_out() {
    end_unless(std::fclose(stdout) == 0, texts::kOutputLost);
}

void end_at_parser(const ParseExit& parser_exit, std::string_view program_text) {
    if (parser_exit.status == 0) {
        end_unless(written_after_buffer(stdout, parser_exit.text) && std::fclose(stdout) == 0, program_text);
    } else {
        static_cast<void>(write_all(STDERR_FILENO, parser_exit.text));
    }
    std::exit(parser_exit.status);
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
