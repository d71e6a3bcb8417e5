// The password's input: the first line of a descriptor, whatever kind of
// descriptor it is, and a terminal's echo while it is typed.
#include "password_input.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "standard_inputs.hpp"
#include "test_support.hpp"

namespace talvirune {
namespace {

using support::detail;
using support::InputText;
using support::OpenInput;

// Time enough for any input a test has written.
Deadline ample_time() {
    return Deadline::after(std::chrono::seconds(10));
}

// Standard input may come non-blocking from whoever started the program:
// "try again" is a wait for the writer, not the end of the input.
TEST(PasswordLine, WaitsOnANonBlockingInput) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    ASSERT_EQ(::fcntl(pipe_ends[0], F_SETFL, O_NONBLOCK), 0);
    std::thread writer([end = pipe_ends[1]] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        (void)!::write(end, "sec", 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        (void)!::write(end, "ret\n", 4);
        ::close(end);
    });
    const auto line = password_line(pipe_ends[0], ample_time());
    writer.join();
    ::close(pipe_ends[0]);
    EXPECT_EQ(detail(line), "success");
    EXPECT_EQ(line ? *line : "", "secret");
}

TEST(PasswordLine, TakesTheFirstLineWithoutItsEnd) {
    const struct {
        std::string input;
        std::string password;
    } cases[] = {
        {"secret\n", "secret"},
        {"secret", "secret"},
        {"secret\r\n", "secret"},
        {" spaced out \n", " spaced out "},
        {"mot de passe é\nsecond\n", "mot de passe é"},
        {"-\n", "-"},
        {std::string(4096, 'a'), std::string(4096, 'a')},
    };
    for (const auto& c : cases) {
        InputText input(c.input);
        const auto line = password_line(input.fd(), ample_time());
        ASSERT_TRUE(line) << c.input;
        EXPECT_EQ(*line, c.password);
    }
}

// The local flags of the terminal `fd` once its echo is off, looked at
// every 10 ms until `wait` is over; none if it stays on.
std::optional<tcflag_t> flags_once_hidden(int fd, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
        termios now{};
        if (::tcgetattr(fd, &now) == 0 && (now.c_lflag & ECHO) == 0) {
            return now.c_lflag;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

tcflag_t local_flags(int fd) {
    termios settings{};
    EXPECT_EQ(::tcgetattr(fd, &settings), 0);
    return settings.c_lflag;
}

// A password typed on a terminal shows neither itself nor its erasures,
// only its line end, and the terminal gets its settings back after.
TEST(PasswordLine, ATerminalDoesNotEchoTheLineWhileItIsTyped) {
    const OpenInput input(OpenInput::Kind::Terminal, "secret\n", std::chrono::seconds(1));
    const tcflag_t before = local_flags(input.fd());
    ASSERT_NE(before & ECHO, 0U);
    std::optional<tcflag_t> while_typed;
    std::thread observer(
        [&] { while_typed = flags_once_hidden(input.fd(), std::chrono::milliseconds(900)); });
    const auto line = password_line(input.fd(), ample_time());
    observer.join();
    EXPECT_EQ(line ? *line : detail(line), "secret");
    ASSERT_TRUE(while_typed) << "the echo stayed on";
    EXPECT_EQ(*while_typed & static_cast<tcflag_t>(ECHO | ECHOE | ECHOK), 0U);
    EXPECT_NE(*while_typed & ECHONL, 0U);
    EXPECT_EQ(local_flags(input.fd()), before);
}

// A run ended by a signal while the password is typed gives the terminal
// its echo back, then ends by that signal as it would have.
TEST(PasswordLine, AnEndingSignalGivesTheEchoBackThenEndsTheRun) {
    const OpenInput input(OpenInput::Kind::Terminal);
    const tcflag_t before = local_flags(input.fd());
    const pid_t reader = ::fork();
    if (reader == 0) {
        (void)password_line(input.fd(), ample_time());
        std::_Exit(0);
    }
    ASSERT_GT(reader, 0);
    const bool hidden = flags_once_hidden(input.fd(), std::chrono::seconds(5)).has_value();
    ::kill(reader, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(reader, &status, 0), reader);
    EXPECT_TRUE(hidden);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_EQ(local_flags(input.fd()), before);
}

}  // namespace
}  // namespace talvirune
