// The password's input: a first line read by a deadline, the terminal's
// echo turned off meanwhile, and the signal handlers that give it back.
#include "password_input.hpp"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <optional>
#include <string_view>
#include <utility>

#include "fd_io.hpp"
#include "messages.hpp"
#include "text.hpp"

namespace talvirune {
namespace {

using Clock = std::chrono::steady_clock;

// A raw first line: its bytes before the line end, and whether anything
// came at all, a line end alone included.
struct FirstLine {
    std::string text;
    bool anything = false;
};

// What comes on `input` before its first line end, or before its end,
// waiting until `deadline` at most: a line still unfinished then is no
// password either. Nothing past `longest` bytes is kept waiting for, the
// line is only known to be longer.
Result<FirstLine> first_line(int input, const Deadline& deadline, std::size_t longest) {
    FirstLine line;
    for (;;) {
        char buffer[512];
        const auto count = read_before(input, buffer, sizeof buffer, deadline.at);
        if (!count) {
            return CliError::message(texts::fill(texts::kStdinSilent, {duration_text(deadline.limit)}));
        }
        if (*count < 0) {
            return CliError::from_errno(errno);
        }
        const std::string_view read(buffer, static_cast<std::size_t>(*count));
        const std::size_t end = read.find('\n');
        line.text.append(read.substr(0, end));
        line.anything = line.anything || *count > 0;
        if (end != std::string_view::npos || *count == 0 || line.text.size() > longest) {
            return line;
        }
    }
}

// The terminal whose echo is off, and its settings before: what an ending
// signal restores. Set before the handlers that read them are installed.
int g_hidden_terminal = -1;
termios g_terminal_before{};

constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// Restores the terminal, then lets the signal end the run as it would have:
// the handler was installed for one delivery, so the signal raised again
// meets its default action once this returns.
extern "C" void restore_terminal_and_end(int signal) {
    ::tcsetattr(g_hidden_terminal, TCSANOW, &g_terminal_before);
    ::raise(signal);
}

// Turns the echo of the terminal `fd` off while it lives, so that a
// password typed there shows neither on the screen nor in a recording; the
// line end is still echoed, so that what follows starts on a line of its
// own. The echo comes back when it ends and before an ending signal ends
// the run. Nothing is printed, and nothing changes when `fd` is not a
// terminal.
class EchoOff {
public:
    explicit EchoOff(int fd) {
        termios settings{};
        if (::isatty(fd) == 0 || ::tcgetattr(fd, &settings) != 0) {
            return;
        }
        g_hidden_terminal = fd;
        g_terminal_before = settings;
        catch_ending_signals();
        settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
        settings.c_lflag |= ECHONL;
        hidden_ = ::tcsetattr(fd, TCSANOW, &settings) == 0;
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    ~EchoOff() {
        if (g_hidden_terminal < 0) {
            return;
        }
        if (hidden_) {
            ::tcsetattr(g_hidden_terminal, TCSANOW, &g_terminal_before);
        }
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
            ::sigaction(kEndingSignals[i], &before_[i], nullptr);
        }
        g_hidden_terminal = -1;
    }

private:
    // A signal the run ignores (nohup's SIGHUP) stays ignored.
    void catch_ending_signals() {
        struct sigaction restoring {};
        restoring.sa_handler = restore_terminal_and_end;
        restoring.sa_flags = static_cast<int>(SA_RESETHAND | SA_RESTART);
        sigemptyset(&restoring.sa_mask);
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
            ::sigaction(kEndingSignals[i], nullptr, &before_[i]);
            if (before_[i].sa_handler != SIG_IGN) {
                ::sigaction(kEndingSignals[i], &restoring, nullptr);
            }
        }
    }

    bool hidden_ = false;
    struct sigaction before_[std::size(kEndingSignals)]{};
};

}  // namespace

Deadline Deadline::after(std::chrono::milliseconds limit) {
    return Deadline{Clock::now() + limit, limit};
}

Result<std::string> password_line(int input, const Deadline& deadline) {
    // Anything longer is not a password but the wrong input: stop reading.
    constexpr std::size_t kLongest = 4096;
    if (input < 0) {
        return CliError::message(std::string(texts::kNoStdin));
    }
    const EchoOff hidden(input);
    TRY_ASSIGN(FirstLine line, first_line(input, deadline, kLongest));
    if (line.text.size() > kLongest) {
        return CliError::message(std::string(texts::kStdinLineTooLong));
    }
    if (!line.anything) {
        return CliError::message(std::string(texts::kStdinEmpty));
    }
    if (!line.text.empty() && line.text.back() == '\r') {
        line.text.pop_back();  // a line written on Windows ends with "\r\n"
    }
    if (line.text.empty()) {
        return CliError::message(std::string(texts::kStdinLineEmpty));
    }
    if (!is_utf8(line.text)) {
        return CliError::message(std::string(texts::kStdinNotUtf8));
    }
    return std::move(line.text);
}

}  // namespace talvirune
