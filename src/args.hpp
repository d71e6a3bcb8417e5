// The parse of the command line into `Cli`, which holds the typed command
// (`command_value`), and the tree it parses with as data (`command_tree`).
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "command_tree.hpp"
#include "command_value.hpp"
#include "lib.hpp"

namespace talvirune {

// A parsed command line.
struct Cli {
    Command command;

    // Parses the process arguments; `argv[0]` is the program's path.
    static std::variant<Cli, ParseExit> try_parse(int argc, const char* const* argv);
};

// The process arguments `words` as `Cli::try_parse` takes them: pointers
// into `words`, valid while it lives unchanged.
std::vector<const char*> argv_of(const std::vector<std::string>& words);

// The command tree that `Cli::try_parse` parses with, as plain data.
CommandDescription command_tree();

}  // namespace talvirune
