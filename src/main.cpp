#include <csignal>

#include "run.hpp"

int main(int argc, char** argv) {
    // A closed standard output must end the run quietly, not kill it.
    std::signal(SIGPIPE, SIG_IGN);
    const auto status = talvirune::run(argc, argv);
    if (!status) {
        status.error().exit();
    }
    return 0;
}
