#include "raw_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <utility>

namespace talvirune::support {
namespace {

// Whether `fd` has something to read within 20 ms, so that the loops see a
// stop in time.
bool wait_readable(int fd) {
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, 20) > 0;
}

}  // namespace

std::string http_reply(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

RawServer::RawServer(std::vector<std::string> replies, After after)
    : replies_(std::move(replies)), after_(after) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool listening = listener_ >= 0 &&
                           ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                           ::listen(listener_, 64) == 0 &&
                           ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    EXPECT_TRUE(listening);
    origin_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    thread_ = std::thread([this] { serve(); });
    while (!started_) {
        std::this_thread::yield();
    }
}

RawServer::~RawServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
}

void RawServer::serve() {
    started_ = true;
    std::array<int, 64> held{};
    size_t held_count = 0;
    while (!stop_) {
        watch_held(held.data(), held_count);
        if (!wait_readable(listener_)) {
            continue;
        }
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            continue;
        }
        read_request(connection);
        const std::string& reply = replies_[std::min(static_cast<size_t>(served_), replies_.size() - 1)];
        ++served_;
        for (size_t sent = 0; sent < reply.size();) {
            const ssize_t wrote = ::send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (wrote <= 0) {
                break;
            }
            sent += static_cast<size_t>(wrote);
        }
        if (after_ == After::Stall && held_count < held.size()) {
            held[held_count++] = connection;
            continue;
        }
        // Let the client read everything, then wait for it to hang up.
        ::shutdown(connection, SHUT_WR);
        drain(connection, 0);
        ::close(connection);
    }
    for (size_t i = 0; i < held_count; ++i) {
        if (held[i] >= 0) {
            ::close(held[i]);
        }
    }
}

// Closes, and counts, the held connections that the client closed.
void RawServer::watch_held(int* held, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (held[i] < 0) {
            continue;
        }
        char byte = 0;
        const ssize_t got = ::recv(held[i], &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        // An end of stream, or a reset.
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            ::close(held[i]);
            held[i] = -1;
            ++hangups_;
        }
    }
}

// Reads the request head and a body of its Content-Length.
void RawServer::read_request(int connection) {
    std::array<char, 16384> head{};
    size_t used = 0;
    size_t end = std::string_view::npos;
    while (!stop_ && end == std::string_view::npos && used < head.size()) {
        if (!wait_readable(connection)) {
            continue;
        }
        const ssize_t got = ::recv(connection, head.data() + used, head.size() - used, 0);
        if (got <= 0) {
            return;
        }
        used += static_cast<size_t>(got);
        end = std::string_view(head.data(), used).find("\r\n\r\n");
    }
    if (end == std::string_view::npos) {
        return;
    }
    const std::string_view text(head.data(), end);
    const size_t field = text.find("Content-Length: ");
    size_t length = 0;
    if (field != std::string_view::npos) {
        const char* digits = text.data() + field + 16;
        std::from_chars(digits, text.data() + text.size(), length);
    }
    const size_t body_read = used - end - 4;
    if (length > body_read) {
        drain(connection, length - body_read);
    }
}

// Discards `count` bytes, or everything up to the end of the stream for 0.
void RawServer::drain(int connection, size_t count) {
    std::array<char, 16384> scratch{};
    size_t left = count;
    while (!stop_ && (count == 0 || left > 0)) {
        if (!wait_readable(connection)) {
            continue;
        }
        const ssize_t got = ::recv(connection, scratch.data(), scratch.size(), 0);
        if (got <= 0) {
            return;
        }
        left -= std::min(left, static_cast<size_t>(got));
    }
}

}  // namespace talvirune::support
