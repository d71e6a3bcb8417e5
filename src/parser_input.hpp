// The words of a command line as CLI11 is to read them. Built on CLI11, so
// included only by the module that holds the parser (args).
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

#include "usage.hpp"

namespace talvirune {

// The words CLI11 is to read, and the first argument after `--` that the
// command it was typed for has no room for.
struct ParserInput {
    std::vector<std::string> words;
    std::optional<UsageProblem> extra_argument;
};

// The arguments of `argv` (after the program's path) for the command tree
// below `root`, mended where CLI11 would read them otherwise than typed.
ParserInput parser_input(const CLI::App& root, int argc, const char* const* argv);

}  // namespace talvirune
