// A loopback TCP server with fixed replies, for transports the fake service
// cannot break and for tests that fork while it runs.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace talvirune::support {

// The bytes of an HTTP reply that closes its connection.
std::string http_reply(int status, const std::string& body);

// Answers connection n with the n-th of its fixed replies (the last one once
// they run out) after reading the request, then closes the connection or
// holds it open, watching for the client to close it. Its thread allocates
// nothing once started, so that tests may fork while it runs.
class RawServer {
public:
    enum class After { Close, Stall };

    RawServer(std::vector<std::string> replies, After after);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    const std::string& origin() const { return origin_; }
    // Connections whose request was read.
    int connections() const { return served_; }
    // Connections held open that the client closed.
    int hangups() const { return hangups_; }

private:
    void serve();
    void watch_held(int* held, size_t count);
    void read_request(int connection);
    void drain(int connection, size_t count);

    const std::vector<std::string> replies_;
    const After after_;
    std::string origin_;
    int listener_ = -1;
    std::atomic<int> served_{0};
    std::atomic<int> hangups_{0};
    std::atomic<bool> stop_{false};
    // Set once the serving thread runs: a test that forks after the
    // constructor must not copy a lock that the thread's start holds.
    std::atomic<bool> started_{false};
    std::thread thread_;
};

// What a `KeepAliveServer` does with a request once it has read it.
struct Answer {
    Answer(std::string reply_bytes = {}, std::string stray_bytes = {}, bool then_close = false)
        : reply(std::move(reply_bytes)), stray(std::move(stray_bytes)), close(then_close) {}

    // Sent first: a reply that keeps the connection, or nothing.
    std::string reply;
    // Sent a tenth of a second later on the connection, idle again by then:
    // bytes no request asked for.
    std::string stray;
    // Whether the connection is closed after that.
    bool close = false;
};

// The certificate and key a `KeepAliveServer` serves TLS with, and the
// host name in its origin, which the certificate names.
struct TlsIdentity {
    std::string certificate;
    std::string key;
    std::string host;
};

// The bytes of an HTTP reply that keeps its connection open.
std::string kept_reply(int status, const std::string& body);

// A loopback HTTP server that keeps its connections: it reads each request
// whole (head and Content-Length body, so that two requests are never taken
// for one) and answers the n-th it reads, over all its connections, with
// the n-th answer (the last one once they run out). Each connection has a
// thread of its own; over TLS when given an identity.
class KeepAliveServer {
public:
    explicit KeepAliveServer(std::vector<Answer> answers, std::optional<TlsIdentity> tls = std::nullopt);
    ~KeepAliveServer();
    KeepAliveServer(const KeepAliveServer&) = delete;
    KeepAliveServer& operator=(const KeepAliveServer&) = delete;

    const std::string& origin() const { return origin_; }
    // The request line of each request read ("POST /api/x HTTP/1.1"), in order.
    std::vector<std::string> requests() const;
    int connections() const { return accepted_; }
    // Answers whose stray bytes were sent.
    int strays_sent() const { return strays_; }

private:
    class Tls;
    void accept_loop();
    void serve(int connection);

    const std::vector<Answer> answers_;
    std::unique_ptr<Tls> tls_;
    std::string origin_;
    int listener_ = -1;
    std::atomic<int> accepted_{0};
    std::atomic<int> strays_{0};
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<std::thread> connection_threads_;
    std::thread thread_;
};

}  // namespace talvirune::support
