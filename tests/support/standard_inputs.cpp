/*
 * Makes inputs a test can pass on as a descriptor: a rewound temporary file, or the read end of a
 * pipe or pseudo-terminal fed by a thread. The destructor sets a flag under the mutex the thread
 * waits with, and joins it before closing the read end.
 */
#include "standard_inputs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <utility>

namespace talvirune::support {

InputText::InputText(const std::string& text) : file(std::tmpfile()) {
    std::fwrite(text.data(), 1, text.size(), file);
    std::rewind(file);
}

InputText::~InputText() {
    std::fclose(file);
}

int InputText::fd() const {
    return ::fileno(file);
}

OpenInput::OpenInput(Kind kind, std::string text, std::chrono::milliseconds delay) {
    int ends[2] = {-1, -1};
    // openpty gives the master first, so the terminal side lands in ends[0], where a pipe has its
    // read end.
    const bool made = kind == Kind::Terminal ? ::openpty(&ends[1], &ends[0], nullptr, nullptr, nullptr) == 0
                                             : ::pipe(ends) == 0;
    EXPECT_TRUE(made);
    reader_ = ends[0];
    if (kind == Kind::NonBlockingPipe) {
        ::fcntl(reader_, F_SETFL, O_NONBLOCK);
    }
    writer_ = std::thread([this, writer = ends[1], text = std::move(text), delay] {
        std::unique_lock lock(mutex_);
        // True here means the check ended during the delay: nothing is written.
        if (!ended_.wait_for(lock, delay, [this] { return done_; }) && !text.empty()) {
            (void)!::write(writer, text.data(), text.size());
        }
        ended_.wait_for(lock, std::chrono::seconds(5), [this] { return done_; });
        ::close(writer);
    });
}

OpenInput::~OpenInput() {
    {
        const std::lock_guard lock(mutex_);
        done_ = true;
    }
    ended_.notify_all();
    writer_.join();
    ::close(reader_);
}

}  // namespace talvirune::support
