#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "mcp.hpp"
#include "messages.hpp"
#include "output.hpp"

int main() {
    // A closed standard output ends the server with an error, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    // A file a call opens must not take the place of a closed standard output.
    talvirune::hold_standard_descriptors();
    const talvirune::mcp::Server server;
    int lost = talvirune::mcp::serve(server, STDIN_FILENO, stdout);
    if (lost == 0 && std::fclose(stdout) != 0) {
        lost = errno;
    }
    if (lost != 0) {
        // The host gets no more replies: standard error is all that is left.
        talvirune::exit_output_lost(talvirune::texts::kServerOutputLost, lost);
    }
    return 0;
}
