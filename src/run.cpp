// One run of talvirune: the arguments parsed, the context made, the command
// dispatched and its result printed.
#include "run.hpp"

#include <unistd.h>

#include <cstdio>
#include <new>
#include <utility>
#include <variant>

#include "args.hpp"
#include "commands.hpp"
#include "fd_io.hpp"
#include "lib.hpp"
#include "messages.hpp"
#include "output.hpp"

namespace talvirune {

// Memory can run out anywhere, in a huge reply or its printed form: the run
// still ends with one JSON object.
Status run(int argc, const char* const* argv) try {
    hold_standard_descriptors();
    auto parsed = Cli::try_parse(argc, argv);
    if (const auto* parser_exit = std::get_if<ParseExit>(&parsed)) {
        end_at_parser(*parser_exit, texts::kOutputLost);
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
