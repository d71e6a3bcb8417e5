// The parser's answers read back as text: what it makes of a command line,
// the help of each command and the sections of that help.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "args.hpp"

namespace talvirune::support {

// What the parser makes of `words`, the program's name aside.
std::variant<Cli, ParseExit> parse(const std::vector<std::string>& words);
// How the parser ends for the words of `line`; a failure when it parses.
ParseExit exit_of(std::string_view line);

// The help of the command `path` ("" for the top level, "listings list").
std::string help_of(const std::string& path);
// The rows of one section of a help text ("Commandes :", "Exemples :").
std::vector<std::string> section(const std::string& help, const std::string& title);
// Every command of the tree, the top level ("") first, the parser's `help` aside.
std::vector<std::string> all_commands();

}  // namespace talvirune::support
