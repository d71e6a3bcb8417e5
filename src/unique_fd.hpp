// A file descriptor with one owner, closed when it goes. It depends on no
// other module.
#pragma once

namespace talvirune {

class UniqueFd {
public:
    UniqueFd() = default;
    // Takes `fd` over; -1, a failed open's result, owns nothing.
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept;
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    // Closes now, reporting the error that a deferred write may surface here.
    bool close();

private:
    int fd_ = -1;
};

}  // namespace talvirune
