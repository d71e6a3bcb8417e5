// talvirune: runs the command line and prints its error.
#include <csignal>

#include "output.hpp"
#include "run.hpp"

int main(int argc, char** argv) {
    // A closed standard output must end the run quietly, not kill it.
    std::signal(SIGPIPE, SIG_IGN);
    const auto status = talvirune::run(argc, argv);
    if (!status) {
        talvirune::exit_with(status.error());
    }
    return 0;
}
