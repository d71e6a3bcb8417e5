/*
 * Runs two loopback servers that answer from a script, on threads that look at a stop flag between
 * waits of about 20 ms so that the destructors can join them. RawServer handles one connection at
 * a time on a single thread: it reads a request, sends the reply whose turn it is, then closes the
 * connection or parks its descriptor and watches for the client to hang up. KeepAliveServer gives
 * each connection a thread, and these threads share one list of request lines, whose length picks
 * the next answer. Its Link owns the descriptor and the TLS session, so leaving the serving loop
 * releases both.
 */
#include "raw_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <string_view>
#include <tuple>
#include <utility>

namespace talvirune::support {
namespace {

// Whether `fd` has something to read within 20 ms, so that the loops see a
// stop in time.
bool wait_readable(int fd) {
    pollfd ready{fd, POLLIN, 0};
    // A hang-up counts as readable too, and the read that follows reports it. A failed poll counts
    // as nothing to read, and the callers' loops come round again.
    return ::poll(&ready, 1, 20) > 0;
}

// A listening socket on 127.0.0.1 and its port; -1 when it cannot listen.
std::pair<int, int> listen_on_loopback() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one, which getsockname reads back below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool listening = listener >= 0 &&
                           ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                           ::listen(listener, 64) == 0 &&
                           ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    return {listening ? listener : -1, ntohs(address.sin_port)};
}

// The value of the Content-Length field of a request head, 0 without one.
size_t content_length(std::string_view head) {
    // Starting at the first line break skips the request line. In "GET /
    // HTTP/1.1\r\nContent-Length: 5\r\n" the break is at 14, the field starts at 16 and the next
    // break is at 33, so the line has 33 - 14 - 2 = 17 characters.
    for (size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
        const std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
        constexpr std::string_view kName = "content-length:";
        if (line.size() > kName.size() && ::strncasecmp(line.data(), kName.data(), kName.size()) == 0) {
            size_t length = 0;
            const std::string_view value =
                line.substr(kName.size() + line.substr(kName.size()).find_first_not_of(' '));
            std::from_chars(value.data(), value.data() + value.size(), length);
            return length;
        }
    }
    return 0;
}

}  // namespace

std::string http_reply(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

std::string kept_reply(int status, const std::string& body) {
    // With no Connection field an HTTP/1.1 connection persists, so only Content-Length tells the
    // client where the reply ends.
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

RawServer::RawServer(std::vector<std::string> replies, After after)
    : replies_(std::move(replies)), after_(after) {
    int port = 0;
    std::tie(listener_, port) = listen_on_loopback();
    EXPECT_GE(listener_, 0);
    origin_ = "http://127.0.0.1:" + std::to_string(port);
    thread_ = std::thread([this] { serve(); });
    // The thread starts last, once the listener and the origin are set. A client that connects
    // before the first accept waits in the listening queue.
    while (!started_) {
        std::this_thread::yield();
    }
}

RawServer::~RawServer() {
    stop_ = true;
    // The thread polls the listener until it ends, so the descriptor may be closed only after the
    // join.
    thread_.join();
    ::close(listener_);
}

void RawServer::serve() {
    started_ = true;
    // A fixed array on the stack, because this thread must not allocate while a test forks.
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
        // With two replies, connections 0, 1 and 2 get replies 0, 1 and 1. The list must hold at
        // least one reply, or the subtraction wraps round.
        const std::string& reply = replies_[std::min(static_cast<size_t>(served_), replies_.size() - 1)];
        // Counted before the reply goes out, so a client that has its reply already finds itself
        // in connections().
        ++served_;
        for (size_t sent = 0; sent < reply.size();) {
            // MSG_NOSIGNAL turns a write to a client that has gone into an error, where SIGPIPE
            // would end the whole test program.
            const ssize_t wrote = ::send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (wrote <= 0) {
                break;
            }
            sent += static_cast<size_t>(wrote);
        }
        // Once all 64 places are taken, further connections are closed as with After::Close.
        if (after_ == After::Stall && held_count < held.size()) {
            held[held_count++] = connection;
            continue;
        }
        // Let the client read everything, then wait for it to hang up.
        ::shutdown(connection, SHUT_WR);
        // Closing a socket with unread bytes can send a reset, which may cost the client the end
        // of the reply.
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
        // Peeking leaves the bytes in place, and MSG_DONTWAIT keeps one quiet client from blocking
        // the thread that serves all the others.
        const ssize_t got = ::recv(held[i], &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        // An end of stream, or a reset.
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            ::close(held[i]);
            // The slot is marked and not reused, so each hang-up is counted once and the final
            // clean-up skips it.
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
        // Searches from the start each time, since the blank line may arrive split over two reads.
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
    // Part of the body may have come with the head: with the head ending at 100 and 150 bytes
    // read, 150 - 100 - 4 = 46 body bytes are in, and a length of 60 leaves 14 to drain.
    const size_t body_read = used - end - 4;
    // The strict comparison also keeps 0 from reaching drain, where it means reading to the end of
    // the stream, while the client would still be waiting for its reply.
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

// The server's TLS context, and the TLS end of one connection.
class KeepAliveServer::Tls {
public:
    explicit Tls(const TlsIdentity& identity) : context_(SSL_CTX_new(TLS_server_method())) {
        const bool loaded =
            context_ != nullptr &&
            SSL_CTX_use_certificate_chain_file(context_, identity.certificate.c_str()) == 1 &&
            SSL_CTX_use_PrivateKey_file(context_, identity.key.c_str(), SSL_FILETYPE_PEM) == 1;
        EXPECT_TRUE(loaded);
    }
    ~Tls() { SSL_CTX_free(context_); }
    Tls(const Tls&) = delete;
    Tls& operator=(const Tls&) = delete;

    // Returns a session the caller must free, or null when the handshake fails or a stop comes
    // first. It relies on the receive time-out set in accept_loop: each expiry surfaces as
    // SSL_ERROR_WANT_READ and lets the loop look at `stop`. The descriptor stays the caller's in
    // both cases.
    SSL* accept(int connection, const std::atomic<bool>& stop) const {
        SSL* ssl = SSL_new(context_);
        SSL_set_fd(ssl, connection);
        int done = 0;
        while ((done = SSL_accept(ssl)) != 1 && SSL_get_error(ssl, done) == SSL_ERROR_WANT_READ && !stop) {
        }
        if (done != 1) {
            SSL_free(ssl);
            return nullptr;
        }
        return ssl;
    }

private:
    SSL_CTX* context_;
};

namespace {

// The bytes of one connection, plain or over TLS. Reads give up at a stop:
// the socket's receive time-out returns every 20 ms.
class Link {
public:
    // Takes over both the descriptor and the session; a null `ssl` means plain TCP.
    Link(int connection, SSL* ssl) : connection_(connection), ssl_(ssl) {}
    ~Link() {
        if (ssl_ != nullptr) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        ::close(connection_);
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Appends what comes next to `pending`; false at the end of the stream or a stop.
    bool read_more(std::string& pending, const std::atomic<bool>& stop) {
        std::array<char, 16384> buffer{};
        while (!stop) {
            const int got = ssl_ != nullptr
                                ? SSL_read(ssl_, buffer.data(), buffer.size())
                                : static_cast<int>(::recv(connection_, buffer.data(), buffer.size(), 0));
            if (got > 0) {
                pending.append(buffer.data(), static_cast<size_t>(got));
                return true;
            }
            // An expired receive time-out is no end of stream: it only sends the loop back to look
            // at `stop`.
            const bool again = ssl_ != nullptr ? SSL_get_error(ssl_, got) == SSL_ERROR_WANT_READ
                                               : got < 0 && (errno == EAGAIN || errno == EINTR);
            if (!again) {
                return false;
            }
        }
        return false;
    }

    void write(const std::string& bytes) {
        if (ssl_ != nullptr) {
            SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
            return;
        }
        for (size_t sent = 0; sent < bytes.size();) {
            const ssize_t wrote = ::send(connection_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (wrote <= 0) {
                return;
            }
            sent += static_cast<size_t>(wrote);
        }
    }

private:
    int connection_;
    SSL* ssl_;
};

}  // namespace

KeepAliveServer::KeepAliveServer(std::vector<Answer> answers, std::optional<TlsIdentity> tls)
    : answers_(std::move(answers)), tls_(tls ? std::make_unique<Tls>(*tls) : nullptr) {
    int port = 0;
    std::tie(listener_, port) = listen_on_loopback();
    EXPECT_GE(listener_, 0);
    origin_ = (tls ? "https://" + tls->host : std::string("http://127.0.0.1")) + ":" + std::to_string(port);
    thread_ = std::thread([this] { accept_loop(); });
}

KeepAliveServer::~KeepAliveServer() {
    stop_ = true;
    // The accepting thread goes first: it alone adds to connection_threads_, so after this join
    // the list can be walked without a lock.
    thread_.join();
    for (std::thread& thread : connection_threads_) {
        thread.join();
    }
    ::close(listener_);
}

std::vector<std::string> KeepAliveServer::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

void KeepAliveServer::accept_loop() {
    while (!stop_) {
        if (!wait_readable(listener_)) {
            continue;
        }
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            continue;
        }
        // Counted before any TLS handshake, so connections whose handshake fails are included.
        ++accepted_;
        const timeval step{0, 20'000};
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &step, sizeof step);
        connection_threads_.emplace_back([this, connection] { serve(connection); });
    }
}

void KeepAliveServer::serve(int connection) {
    SSL* ssl = tls_ ? tls_->accept(connection, stop_) : nullptr;
    if (tls_ && ssl == nullptr) {
        ::close(connection);
        return;
    }
    Link link(connection, ssl);
    // Outlives each request, since one read may bring the start of the next one along.
    std::string pending;
    for (;;) {
        size_t end = pending.find("\r\n\r\n");
        while (end == std::string::npos) {
            if (!link.read_more(pending, stop_)) {
                return;
            }
            end = pending.find("\r\n\r\n");
        }
        // With the blank line at 80 and a Content-Length of 12, the request takes 80 + 4 + 12 = 96
        // bytes. The head is passed with the line break that ends its last field.
        const size_t whole = end + 4 + content_length(std::string_view(pending).substr(0, end + 2));
        while (pending.size() < whole) {
            if (!link.read_more(pending, stop_)) {
                return;
            }
        }
        size_t index = 0;
        {
            const std::lock_guard lock(mutex_);
            // The index is the number of requests recorded so far, read and raised under one lock
            // so that two connections cannot take the same turn. As above, `answers_` must not be
            // empty.
            index = std::min(requests_.size(), answers_.size() - 1);
            requests_.push_back(pending.substr(0, pending.find("\r\n")));
        }
        pending.erase(0, whole);
        const Answer& answer = answers_[index];
        link.write(answer.reply);
        if (!answer.stray.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            link.write(answer.stray);
            // Raised after the write, so a test that waits for the count knows the stray bytes
            // have been handed over.
            ++strays_;
        }
        if (answer.close) {
            return;
        }
    }
}

}  // namespace talvirune::support
