// talvirune-mcp: its options read, then standard input served with them.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <utility>
#include <variant>

#include "args.hpp"
#include "fd_io.hpp"
#include "mcp.hpp"
#include "mcp_options.hpp"
#include "mcp_session.hpp"
#include "messages.hpp"
#include "output.hpp"

int main(int argc, char** argv) {
    // A closed standard output ends the server with an error, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    // A file a call opens must not take the place of a closed standard output.
    talvirune::hold_standard_descriptors();
    auto chosen = talvirune::mcp::server_tools(argc, argv, talvirune::tool_table(talvirune::command_tree()));
    auto* options = std::get_if<talvirune::mcp::ServerOptions>(&chosen);
    if (options == nullptr) {
        talvirune::end_at_parser(std::get<talvirune::ParseExit>(chosen), talvirune::texts::kServerOutputLost);
    }
    // Through the server, nothing is readable without the operator's or the
    // client's leave.
    talvirune::mcp::Dispatcher dispatcher(talvirune::Context::production, std::move(options->tools),
                                          std::move(options->upload_folders), options->max_result_bytes);
    int lost = talvirune::mcp::serve(dispatcher, STDIN_FILENO, stdout);
    if (lost == 0 && std::fclose(stdout) != 0) {
        lost = errno;
    }
    if (lost != 0) {
        // The host gets no more replies: standard error is all that is left.
        talvirune::exit_output_lost(talvirune::texts::kServerOutputLost, lost);
    }
    return 0;
}
