#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "mcp.hpp"

int main() {
    // A closed standard output ends the server quietly, not with a signal.
    std::signal(SIGPIPE, SIG_IGN);
    const talvirune::mcp::Server server;
    talvirune::mcp::serve(server, STDIN_FILENO, stdout);
    return 0;
}
