#include "run.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>
#include <variant>

#include "args.hpp"
#include "commands.hpp"
#include "lib.hpp"
#include "output.hpp"

namespace talvirune {
namespace {

// Help and version end the run with their text; a usage error stays one,
// whether or not its text could be shown.
[[noreturn]] void end_at_parser(const ParseExit& parser_exit) {
    if (parser_exit.status == 0) {
        write_out(stdout, parser_exit.text);
        close_out();
    } else {
        static_cast<void>(write_all(STDERR_FILENO, parser_exit.text));
    }
    std::exit(parser_exit.status);
}

}  // namespace

// Memory can run out anywhere, in a huge reply or its printed form: the run
// still ends with one JSON object.
Status run(int argc, const char* const* argv) try {
    hold_standard_descriptors();
    auto parsed = Cli::try_parse(argc, argv);
    if (const auto* parser_exit = std::get_if<ParseExit>(&parsed)) {
        end_at_parser(*parser_exit);
    }
    TRY_ASSIGN(Context context, Context::production());
    context.input = STDIN_FILENO;
    TRY_ASSIGN(const Document value, dispatch(std::move(std::get<Cli>(parsed).command), context));
    print(stdout, value);
    close_out();
    return Done{};
} catch (const std::bad_alloc&) {
    exit_out_of_memory();
}

}  // namespace talvirune
