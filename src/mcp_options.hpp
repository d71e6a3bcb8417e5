// The command line of `talvirune-mcp`: which tools the operator serves and
// where they may read files, or the help, the version or the usage error to
// end with.
#pragma once

#include <variant>
#include <vector>

#include "lib.hpp"
#include "mcp.hpp"
#include "tools.hpp"
#include "upload_file.hpp"

namespace talvirune::mcp {

// What the operator chose to serve.
struct ServerOptions {
    std::vector<Tool> tools;
    // The folders of `--allow-dir` as they were when named, in the order
    // given: with the client's roots, the only ones `images_add` may read
    // from, none when none was given.
    std::vector<AllowedFolder> upload_folders;
    // The most bytes of a call's text, from 1 to `kMostMaxResultBytes`.
    std::size_t max_result_bytes = kDefaultMaxResultBytes;
};

// What the options in `argv` choose to serve of `tools` (`--read-only`,
// `--tools`, `--exclude-tools`), where it may read (`--allow-dir`) and how
// much a call's text may hold (`--max-result-bytes`), or
// what to print and the status to end with: 0 for `--help` and `--version`
// (on standard output), 2 for a usage error (on standard error), such as a
// folder that does not exist or a bound past `kMostMaxResultBytes`. Any argument that is not an option is a
// usage error: the server reads nothing but its protocol.
std::variant<ServerOptions, ParseExit> server_tools(int argc, const char* const* argv,
                                                    const std::vector<Tool>& tools);

}  // namespace talvirune::mcp
