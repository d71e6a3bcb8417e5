// Descriptor I/O: pipes left non-blocking, where "try again" means wait;
// deadlines; signals; the standard descriptors held open.
#include "fd_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <thread>

#include "test_support.hpp"
#include "unique_fd.hpp"

namespace talvirune {
namespace {

using namespace std::chrono_literals;

struct Pipe {
    UniqueFd out;  // the end read from
    UniqueFd in;   // the end written to

    explicit Pipe(int flags = 0) {
        std::array<int, 2> ends{};
        if (::pipe2(ends.data(), O_CLOEXEC | flags) == 0) {
            out = UniqueFd(ends[0]);
            in = UniqueFd(ends[1]);
        }
    }
};

// Both ends non-blocking and the text many times the pipe's buffer: each
// side meets "try again" and must wait for the other, losing nothing.
TEST(FdIo, NonBlockingPipeCarriesEverythingInOrder) {
    Pipe pipe(O_NONBLOCK);
    ASSERT_GE(pipe.out.get(), 0);
    std::string text;
    for (int line = 0; text.size() < std::size_t{4} * 1024 * 1024; ++line) {
        text += std::to_string(line) + '\n';
    }
    std::string received;
    std::ptrdiff_t last = 0;
    std::thread reader([&] {
        std::this_thread::sleep_for(20ms);
        std::array<char, 4096> chunk{};
        while ((last = read_some(pipe.out.get(), chunk.data(), chunk.size())) > 0) {
            received.append(chunk.data(), static_cast<std::size_t>(last));
        }
    });
    EXPECT_TRUE(write_all(pipe.in.get(), text));
    EXPECT_TRUE(pipe.in.close());
    reader.join();
    EXPECT_EQ(last, 0);
    EXPECT_TRUE(received == text) << received.size() << " bytes of " << text.size();
}

// What `read_before` tells: the time up is neither the end nor an error.
TEST(FdIo, ReadBeforeTellsTheTimeUpFromTheEnd) {
    enum class Writer { Silent, Writes, Closes };
    struct Case {
        const char* name;
        int flags;
        Writer writer;
        std::optional<std::ptrdiff_t> wanted;
    };
    const Case cases[] = {
        {"silent, blocking", 0, Writer::Silent, std::nullopt},
        {"silent, non-blocking", O_NONBLOCK, Writer::Silent, std::nullopt},
        {"three bytes", O_NONBLOCK, Writer::Writes, 3},
        {"closed", 0, Writer::Closes, 0},
    };
    for (const Case& c : cases) {
        Pipe pipe(c.flags);
        ASSERT_GE(pipe.out.get(), 0);
        if (c.writer == Writer::Writes) {
            ASSERT_TRUE(write_all(pipe.in.get(), "abc"));
        } else if (c.writer == Writer::Closes) {
            ASSERT_TRUE(pipe.in.close());
        }
        std::array<char, 16> buffer{};
        EXPECT_EQ(read_before(pipe.out.get(), buffer.data(), buffer.size(), FdClock::now() + 50ms), c.wanted)
            << c.name;
    }
}

// Of the descriptors watched, the one ready says so; none ready by the
// deadline is `Due`.
TEST(FdIo, WaitUntilReadyMarksTheDescriptorReady) {
    Pipe first;
    Pipe second;
    ASSERT_GE(second.out.get(), 0);
    std::array<pollfd, 2> watched{{{first.out.get(), POLLIN, 0}, {second.out.get(), POLLIN, 0}}};
    EXPECT_EQ(wait_until_ready(watched, FdClock::now() + 20ms), Readiness::Due);
    ASSERT_TRUE(write_all(second.in.get(), "x"));
    EXPECT_EQ(wait_until_ready(watched, FdClock::now() + 10s), Readiness::Ready);
    EXPECT_EQ(watched[0].revents, 0);
    EXPECT_NE(watched[1].revents & POLLIN, 0);
}

void ignore_signal(int /*signal*/) {}

// A signal caught while waiting, with no deadline and with one, is not the
// end of the wait: the bytes that come after it are read.
TEST(FdIo, SignalDoesNotEndAWait) {
    struct sigaction caught {};
    caught.sa_handler = ignore_signal;
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGUSR1, &caught, &before), 0);
    for (const bool with_deadline : {false, true}) {
        Pipe pipe;
        ASSERT_GE(pipe.out.get(), 0);
        const pthread_t waiting = ::pthread_self();
        std::thread writer([&] {
            std::this_thread::sleep_for(30ms);
            ::pthread_kill(waiting, SIGUSR1);
            std::this_thread::sleep_for(30ms);
            static_cast<void>(write_all(pipe.in.get(), "late"));
        });
        std::array<char, 16> buffer{};
        const std::ptrdiff_t count =
            with_deadline
                ? read_before(pipe.out.get(), buffer.data(), buffer.size(), FdClock::now() + 10s).value_or(-2)
                : read_some(pipe.out.get(), buffer.data(), buffer.size());
        writer.join();
        EXPECT_EQ(count, 4) << "with a deadline: " << with_deadline;
    }
    ::sigaction(SIGUSR1, &before, nullptr);
}

// A closed standard output is held by /dev/null, read-only: the next file
// opened takes another number, and a write to it fails.
TEST(FdIo, ClosedStandardOutputIsHeld) {
    const std::string report = support::in_child([]() -> std::string {
        ::close(STDOUT_FILENO);
        hold_standard_descriptors();
        const UniqueFd opened(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        if (opened.get() == STDOUT_FILENO) {
            return "a file took the place of standard output\n";
        }
        if (::write(STDOUT_FILENO, "x", 1) >= 0) {
            return "standard output took a write\n";
        }
        return "";
    });
    EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace talvirune
