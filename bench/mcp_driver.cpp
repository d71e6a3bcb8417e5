// Drives an MCP server as a host that waits for each answer does: writes
// one line of CALLS to the server's standard input, waits for its reply
// line, prints it, and only then writes the next. Every line of CALLS must
// be a request (a notification gets no reply line).
//
//   mcp_driver CALLS SERVER [ARGUMENT]...
//
// Exits with the server's status, or 1 when the server ends before a reply.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

extern char** environ;

namespace {

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t wrote = ::write(fd, text.data(), text.size());
        if (wrote <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<size_t>(wrote));
    }
    return true;
}

// Reads from `fd` into `pending` until it holds a whole line, then moves
// that line out to standard output; false when `fd` ends first.
bool pass_one_line(int fd, std::string& pending) {
    std::array<char, 65536> buffer{};
    size_t end = pending.find('\n');
    while (end == std::string::npos) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got <= 0) {
            return false;
        }
        pending.append(buffer.data(), static_cast<size_t>(got));
        end = pending.find('\n');
    }
    std::fwrite(pending.data(), 1, end + 1, stdout);
    pending.erase(0, end + 1);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: mcp_driver CALLS SERVER [ARGUMENT]...\n", stderr);
        return 2;
    }
    std::ifstream calls(argv[1]);
    std::array<int, 2> to_server{};
    std::array<int, 2> from_server{};
    if (!calls || ::pipe2(to_server.data(), O_CLOEXEC) != 0 || ::pipe2(from_server.data(), O_CLOEXEC) != 0) {
        std::perror("mcp_driver");
        return 1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_server[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_server[1], STDOUT_FILENO);
    pid_t server = 0;
    if (posix_spawn(&server, argv[2], &actions, nullptr, argv + 2, environ) != 0) {
        std::perror("mcp_driver: posix_spawn");
        return 1;
    }
    ::close(to_server[0]);
    ::close(from_server[1]);
    std::string pending;
    bool answered = true;
    for (std::string line; answered && std::getline(calls, line);) {
        answered = write_all(to_server[1], line + '\n') && pass_one_line(from_server[0], pending);
    }
    ::close(to_server[1]);
    int status = 0;
    ::waitpid(server, &status, 0);
    return answered && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
