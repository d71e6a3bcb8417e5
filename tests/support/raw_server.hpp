// A loopback TCP server with fixed replies, for transports the fake service
// cannot break and for tests that fork while it runs.
#pragma once

#include <atomic>
#include <string>
#include <thread>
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

}  // namespace talvirune::support
