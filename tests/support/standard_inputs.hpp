// The standard inputs a password is read from in the tests: a file's
// text, and a pipe or a terminal that stays open.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace talvirune::support {

// A file holding `text`, read from its start as standard input would be.
struct InputText {
    explicit InputText(const std::string& text);
    InputText(const InputText&) = delete;
    InputText& operator=(const InputText&) = delete;
    ~InputText();
    int fd() const;

    std::FILE* file;
};

// A standard input that stays open: a pipe or a terminal whose writer
// writes `text` after `delay`, then nothing more. The writer closes it once
// the check is done, or after five seconds, so that a run that would wait
// for ever meets the end of its input instead and fails its check.
class OpenInput {
public:
    enum class Kind { Pipe, NonBlockingPipe, Terminal };

    explicit OpenInput(Kind kind, std::string text = {},
                       std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    OpenInput(const OpenInput&) = delete;
    OpenInput& operator=(const OpenInput&) = delete;
    ~OpenInput();
    int fd() const { return reader_; }

private:
    int reader_ = -1;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread writer_;
};

}  // namespace talvirune::support
