// `UniqueFd`: a descriptor closed once, by its one owner.
#include "unique_fd.hpp"

#include <unistd.h>

#include <utility>

namespace talvirune {

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        static_cast<void>(close());
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    static_cast<void>(close());
}

bool UniqueFd::close() {
    // Cleared before the system call, so a later close finds -1 and returns true.
    const int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
}

}  // namespace talvirune
