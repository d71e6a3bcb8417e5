// The command line of `talvirune-mcp`: which tools the operator serves, or
// the help, the version or the usage error to end with.
#pragma once

#include <variant>
#include <vector>

#include "lib.hpp"
#include "tools.hpp"

namespace talvirune::mcp {

// The tools of `tools` that the options in `argv` choose to serve
// (`--read-only`, `--tools`, `--exclude-tools`), or what to print and the
// status to end with: 0 for `--help` and `--version` (on standard output),
// 2 for a usage error (on standard error). Any argument that is not an
// option is a usage error: the server reads nothing but its protocol.
std::variant<std::vector<Tool>, ParseExit> server_tools(int argc, const char* const* argv,
                                                        const std::vector<Tool>& tools);

}  // namespace talvirune::mcp
