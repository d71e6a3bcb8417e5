// Hostile and broken input from every side the program reads: service
// replies, the transport, the token file, the environment and the standard
// streams. None may crash the program, hang it, leak a secret or lose the token.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "api.hpp"
#include "commands.hpp"
#include "fake_service.hpp"
#include "test_support.hpp"

namespace talvirune {
namespace {

using testing::detail;
using testing::drop_privileges;
using testing::FakeService;
using testing::give_to_checker;
using testing::in_child;
using testing::kNoToken;
using testing::nested;
using testing::Output;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::TempDir;

// Names of the entries of `folder`, sorted.
std::set<std::string> entries(const std::filesystem::path& folder) {
    // The error_code overload turns a folder that is missing or cannot be opened into an empty
    // range, so the result is an empty set and no exception. The token tests rely on this when
    // they compare a folder that was never created before and after a run.
    std::set<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        names.insert(entry.path().filename().native());
    }
    return names;
}

// ---------------------------------------------------------------------------
// Replies

class ServiceTest : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared: service_ and folder_ must stay above
    // context_, which is built from both. The stored "tok" is what later shows up as "Bearer tok"
    // in the recorded requests.
    ServiceTest() : context_(testing::test_context(service_.origin(), folder_.path())) {
        testing::write_file(context_.store.path(), "tok");
    }

    Result<Document> run(Command command) { return dispatch(std::move(command), context_); }

    // A reference to a shared service, so replies and recorded requests can outlive a single test.
    // Each test sets its own reply with reset() or respond() before it runs a command.
    FakeService& service_ = FakeService::shared();
    TempDir folder_;
    Context context_;
};

using HostileService = ServiceTest;

// A million levels must not overflow the stack while parsing, copying,
// printing or freeing.
TEST_F(HostileService, MillionLevelsOfNestingAreText) {
    // Closed and unclosed nesting are both expected back as plain text, in a success as in a
    // refusal. The unclosed row is not valid JSON, while the others are valid and only too deep,
    // so falling back to text must work for both reasons.
    const struct {
        const char* name;
        int status;
        std::string body;
    } cases[] = {
        {"arrays", 200, nested(1'000'000, "[", "]")},
        {"objects", 200, nested(1'000'000, "{\"a\":", "}")},
        {"arrays never closed", 200, std::string(1'000'000, '[')},
        {"arrays in a refusal", 500, nested(1'000'000, "[", "]")},
    };
    for (const auto& c : cases) {
        service_.reset({c.status, c.body});
        const auto result = run(Me{});
        EXPECT_EQ(result.ok(), c.status == 200) << c.name;
        ASSERT_EQ(detail(result), c.body) << c.name;
        const auto text = render(testing::outcome(result));
        ASSERT_TRUE(text) << c.name;
        // Rendering and parsing again must give back the same value. This works without deep
        // recursion because the million brackets sit inside one string by now and are no longer
        // structure.
        EXPECT_EQ(Json::parse(*text), testing::outcome(result)) << c.name;
    }
}

// The bytes of an HTTP reply that closes its connection.
std::string http_reply(int status, const std::string& body) {
    // Content-Length is computed from the body's bytes, so the two always agree. Tests that need a
    // wrong or missing length write their reply by hand instead. The connection is announced as
    // closing because RawServer handles one request per connection.
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// A loopback TCP server that answers connection n with the n-th of its fixed
// replies (the last one once they run out) after reading the request, then
// closes the connection or holds it open. Its thread allocates nothing once
// started, so that tests may fork while it runs.
class RawServer {
public:
    // Close ends the server's side after the reply, so the client sees the end of the stream.
    // Stall keeps the socket open without another byte, so only the client's own time limit can
    // end the wait.
    enum class After { Close, Stall };

    // `replies` must hold at least one entry, since serve() picks the last one once the list runs
    // out. An entry may be empty: the connection is then accepted and read but gets no answer.
    RawServer(std::vector<std::string> replies, After after) : replies_(std::move(replies)), after_(after) {
        // Close-on-exec keeps the listening socket out of programs started with exec while the
        // server runs; a plain fork still inherits it.
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port is left at 0, so the kernel picks a free one, and getsockname then writes the
        // choice back into `address`. The steps depend on each other, and the && chain stops at
        // the first that fails.
        const bool listening = listener_ >= 0 &&
                               ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                               ::listen(listener_, 64) == 0 &&
                               ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        EXPECT_TRUE(listening);
        origin_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
        // Started last, once the listener and the origin are in place, because serve() uses the
        // members from another thread at once.
        thread_ = std::thread([this] { serve(); });
    }
    ~RawServer() {
        // The thread sees the flag within one 20 ms poll, even in the middle of a read. The
        // listener is closed only after the join: closed earlier, its number could be reused while
        // the thread still polls it.
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    // The thread holds a pointer to this object, so a copy or a move would leave it serving the
    // old address.
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    const std::string& origin() const { return origin_; }
    // Counts a connection after its request is read and before the reply is sent, so a client that
    // has its reply is already included. The server's thread runs in the parent, so the parent
    // sees requests made by forked children too.
    int connections() const { return served_; }

private:
    // The short timeout is what lets every waiting loop look at stop_ regularly; a blocking call
    // would keep the destructor waiting in join().
    bool wait_readable(int fd) const {
        pollfd ready{fd, POLLIN, 0};
        return ::poll(&ready, 1, 20) > 0;
    }

    void serve() {
        // A fixed array instead of a vector, in keeping with the rule that this thread allocates
        // nothing. Once 64 stalled connections are held, further ones are handled as with
        // After::Close.
        std::array<int, 64> held{};
        size_t held_count = 0;
        while (!stop_) {
            if (!wait_readable(listener_)) {
                continue;
            }
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                continue;
            }
            read_request(connection);
            // With 20 replies, connections 0 to 19 each get their own and connection 20 gets
            // number 19 again. A single reply therefore serves any number of connections.
            const std::string& reply = replies_[std::min(static_cast<size_t>(served_), replies_.size() - 1)];
            ++served_;
            for (size_t sent = 0; sent < reply.size();) {
                // send may take only part of a large reply, so the loop goes on from the bytes
                // already sent. A client that hangs up early, as one does after refusing an
                // oversized body, makes send fail; without MSG_NOSIGNAL it would raise SIGPIPE and
                // end the whole test program.
                const ssize_t wrote =
                    ::send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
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
            // Closing a socket with unread input can reset the connection and destroy reply bytes
            // the client has not read yet. The write side is therefore shut first, and the socket
            // closed once the client has hung up or the server is stopping.
            drain(connection, 0);
            ::close(connection);
        }
        for (size_t i = 0; i < held_count; ++i) {
            ::close(held[i]);
        }
    }

    // Reads the request head and a body of its Content-Length.
    void read_request(int connection) {
        // A request head must fit in these 16 KiB. If the buffer fills without a blank line,
        // reading stops there and the reply is sent all the same.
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
            // The search covers everything received so far and not just the newest piece, because
            // the four bytes of the blank line may be split between two reads.
            end = std::string_view(head.data(), used).find("\r\n\r\n");
        }
        if (end == std::string_view::npos) {
            return;
        }
        const std::string_view text(head.data(), end);
        const size_t field = text.find("Content-Length: ");
        size_t length = 0;
        if (field != std::string_view::npos) {
            // 16 is the length of "Content-Length: ". The name is matched with exactly this
            // spelling; without the field, or with no digits after it, length stays 0 and the
            // request is taken to have no body.
            const char* digits = text.data() + field + 16;
            std::from_chars(digits, text.data() + text.size(), length);
        }
        // Part of the body may have come with the head. With the blank line at 200 and 210 bytes
        // used, 210 - 200 - 4 = 6 bytes are already here, so a Content-Length of 36 leaves 30 to
        // drain.
        const size_t body_read = used - end - 4;
        // The strict comparison also keeps drain() from being called with 0, which would mean
        // reading until the client hangs up while the client is still waiting for its reply.
        if (length > body_read) {
            drain(connection, length - body_read);
        }
    }

    // Discards `count` bytes, or everything up to the end of the stream for 0.
    void drain(int connection, size_t count) {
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
            // Capped at what is left, since an unsigned subtraction would wrap if more bytes
            // arrive than were asked for. With a count of 0, left stays 0 and the loop ends only
            // with the stream or with stop_.
            left -= std::min(left, static_cast<size_t>(got));
        }
    }

    const std::vector<std::string> replies_;
    const After after_;
    std::string origin_;
    int listener_ = -1;
    // Shared between the server's thread and the test, hence atomic, as is stop_; the thread is
    // the only writer of served_.
    std::atomic<int> served_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A reply is held whole in memory: past 256 MiB its body is not read on.
TEST(BrokenTransport, ReplyBodiesStopPast256MiB) {
    // The two refused rows exceed the limit by a single byte. The chunked one announces no total
    // length, so there the limit can only be enforced by counting what arrives.
    constexpr size_t kMiB = 1024 * 1024;
    const struct {
        const char* name;
        size_t size;
        bool chunked;
    } cases[] = {
        {"40 MiB", 40 * kMiB, false},
        {"256 MiB and a byte", 256 * kMiB + 1, false},
        {"256 MiB and a byte, chunked", 256 * kMiB + 1, true},
    };
    for (const auto& c : cases) {
        const std::string body(c.size, 'x');
        std::string reply = http_reply(200, body);
        if (c.chunked) {
            std::ostringstream size;
            // A chunk starts with its size in hexadecimal: 256 MiB and a byte is written as
            // 10000001. The whole body travels as one chunk, followed by the empty chunk that ends
            // it.
            size << std::hex << body.size();
            reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + size.str() + "\r\n" + body +
                    "\r\n0\r\n\r\n";
        }
        RawServer server({std::move(reply)}, RawServer::After::Close);
        TempDir folder;
        Context context = testing::test_context(server.origin(), folder.path());
        // The production limit: a quarter of a gigabyte can take longer than the
        // tests' short one on a busy machine or under the sanitizers.
        context.time_limit = std::chrono::seconds(60);
        testing::write_file(context.store.path(), "tok");
        const std::string text = detail(dispatch(Me{}, context));
        const std::string wanted = c.size <= 256 * kMiB ? body
                                                        : "Impossible de joindre " + server.origin() +
                                                              " : réponse de plus de 256 Mio";
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a mismatch, up
        // to a quarter of a gigabyte each. The message shows the size and the first 100 bytes
        // instead.
        EXPECT_TRUE(text == wanted) << c.name << ": " << text.size() << " bytes: " << text.substr(0, 100);
    }
}

// The announced length sizes the buffer only: the bytes received decide the
// body, and a length past 256 MiB is refused before any is reserved.
TEST(BrokenTransport, AnnouncedLengthOnlySizesTheBody) {
    const std::string refused = "réponse de plus de 256 Mio";
    // The expected figures follow from the replies: a length of 1000000 with the three bytes "abc"
    // leaves 999997 to read, 268435457 is 256 MiB plus one, and 9223372036854775807 is the largest
    // signed 64-bit value.
    const struct {
        const char* name;
        std::string reply;
        std::string wanted;  // the whole detail, or its end for a failure
    } cases[] = {
        {"shorter than the body: the rest is not read",
         "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\n{\"a\":1}{\"b\":2}", "{\"a\":1}"},
        {"longer than the body", "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nabc",
         "transfer closed with 999997 bytes remaining to read"},
        {"past 256 MiB", "HTTP/1.1 200 OK\r\nContent-Length: 268435457\r\n\r\nabc", refused},
        {"far past what memory holds", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\nabc",
         refused},
        // libcurl cannot hold these: it would read until the connection closes.
        {"past 2^63", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n{\"a\":1}", refused},
        {"twenty digits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n{\"a\":1}",
         refused},
    };
    for (const auto& c : cases) {
        RawServer server({c.reply}, RawServer::After::Close);
        TempDir folder;
        const Context context = testing::test_context(server.origin(), folder.path());
        testing::write_file(context.store.path(), "tok");
        const std::string text = detail(dispatch(Me{}, context));
        // The size is checked first because the subtraction is unsigned: a text shorter than the
        // wanted ending would wrap to a huge position, and compare would throw instead of failing
        // the check.
        EXPECT_TRUE(text.size() >= c.wanted.size() &&
                    text.compare(text.size() - c.wanted.size(), c.wanted.size(), c.wanted) == 0)
            << c.name << ": " << text;
    }
}

TEST(BrokenTransport, EndsWithTheClientDescription) {
    using After = RawServer::After;
    // The number of missing bytes is the announced length less what was sent: 100 announced and
    // the 5 bytes of {"a": received leave 95. Rows with After::Stall can only end through the time
    // limit set in the loop.
    const struct {
        const char* name;
        std::string reply;
        After after;
        bool reached;  // a status arrived before the failure
        const char* description;
    } cases[] = {
        {"body cut by a dropped connection",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\":",
         After::Close, true, "transfer closed with 95 bytes remaining to read"},
        {"chunked body cut", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n{\"a\":",
         After::Close, true, "transfer closed"},
        {"headers then silence", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", After::Stall, true,
         "timed out"},
        {"status then silence", "HTTP/1.1 200 OK\r\n", After::Stall, true, "timed out"},
        {"silence", "", After::Stall, false, "timed out"},
        {"closed without a reply", "", After::Close, false, "Empty reply from server"},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", After::Close, false, "HTTP/0.9"},
    };
    for (const auto& c : cases) {
        RawServer server({c.reply}, c.after);
        TempDir folder;
        Context context = testing::test_context(server.origin(), folder.path());
        // Short, because the three stalled rows wait for it in full.
        context.time_limit = std::chrono::milliseconds(300);
        testing::write_file(context.store.path(), "tok");
        const auto result = dispatch(Me{}, context);
        ASSERT_FALSE(result) << c.name;
        // The failure must be a message and not a refusal that carries a reply, even in the rows
        // where a 200 status had already arrived.
        ASSERT_TRUE(std::holds_alternative<CliError::Message>(result.error().kind())) << c.name;
        const std::string text = detail(result);
        const std::string unreachable = "Impossible de joindre " + server.origin() + " : ";
        // The prefix says that the service could not be reached, so it must be present exactly
        // when no status came back. For a reply cut short after its status, claiming an
        // unreachable service would mislead.
        EXPECT_EQ(text.starts_with(unreachable), !c.reached) << c.name << ": " << text;
        EXPECT_NE(text.find(c.description), std::string::npos) << c.name << ": " << text;
        EXPECT_EQ(testing::read_file(context.store.path()), "tok") << c.name;
    }
}

// Brings up the loopback interface of a fresh network namespace.
bool loopback_up() {
    // The socket is only a handle for the ioctl calls; nothing is sent through it.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
    // The current flags are read first so that setting IFF_UP keeps the others. The comma
    // expression changes the flags between the two ioctl calls, and the second is skipped if the
    // first failed.
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP),
                     ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    ::close(fd);
    return up;
}

// A name server that takes the queries and never answers: the request ends
// with its time limit, and the run with it, not with the resolver's own
// 30 seconds.
TEST(BrokenTransport, ASilentNameServerDoesNotOutliveTheTimeLimit) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a private network namespace needs root";
    }
    TempDir folder;
    const std::filesystem::path resolv_conf = folder.path() / "resolv.conf";
    // The resolver alone would wait 30 seconds for its single attempt. The request's limit is one
    // second and the check allows fewer than 15, so a run that waits for the resolver is clearly
    // told apart from a slow machine.
    testing::write_file(resolv_conf, "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
    // Everything runs in a child so that its namespaces and mounts end with it. Failures come back
    // as text because an expectation that fails in the child would not be counted in the parent.
    const std::string report = in_child([&]() -> std::string {
        // The order matters: the mounts are made private before the bind mount, which could
        // otherwise spread to the rest of the system. Loopback starts out down in a new network
        // namespace, so it has to be brought up before anything can use 127.0.0.1.
        if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(resolv_conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
            !loopback_up()) {
            return "skip: cannot set up a private network";
        }
        // Bound, so that no "port unreachable" ends the wait early.
        const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (silent < 0 || ::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return "skip: cannot take port 53";
        }
        // The .test domain is reserved for testing, and the name is looked up through the silent
        // server above, which is what makes the request wait.
        Context context = testing::test_context("http://service.talvirune.test", folder.path());
        context.time_limit = std::chrono::seconds(1);
        testing::write_file(context.store.path(), "tok");
        const auto start = std::chrono::steady_clock::now();
        const auto result = dispatch(Me{}, context);
        const auto took =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        std::string failures = result ? "the request succeeded\n" : "";
        if (took.count() >= 15) {
            failures += "the run took " + std::to_string(took.count()) + " s\n";
        }
        return failures;
    });
    // The child can only report that it could not set up its world; skipping the test has to
    // happen here, in the parent. The "skip: " prefix is the convention shared by the tests that
    // use in_child.
    if (report.starts_with("skip: ")) {
        GTEST_SKIP() << report;
    }
    EXPECT_EQ(report, "");
}

// ---------------------------------------------------------------------------
// Token file

std::string expect_equal(const std::string& what, const std::string& got, const std::string& wanted) {
    // Empty when the values match, so a child can add up several checks and return the sum as its
    // report, where an empty report means success.
    return got == wanted ? std::string() : what + ": got \"" + got + "\", wanted \"" + wanted + "\"\n";
}

// The checks fork, so the service here is the raw server, whose thread holds
// no lock a child could inherit.
class TokenFault : public ::testing::Test {
protected:
    TokenFault() {
        // The folder must be reachable by the unprivileged checker.
        ::chmod(folder_.path().c_str(), 0755);
    }
    Context context_for(const RawServer& server) const {
        return testing::test_context(server.origin(), folder_.path());
    }
    // The same place under the folder where the context's token store keeps its file, so what a
    // test puts here is what the run finds.
    std::filesystem::path token_path() const { return folder_.path() / "talvirune" / "token"; }
    std::filesystem::path token_folder() const { return folder_.path() / "talvirune"; }

    TempDir folder_;
};

// The request counts show where each run stops. `me` fails while reading the token and never
// connects, whereas a login needs no stored token: it gets its reply first and fails while saving.
TEST_F(TokenFault, UnusableFilesAndFoldersGiveTheirErrors) {
    const struct {
        const char* name;
        std::function<void()> prepare;
        Command command;
        std::string message;
        int requests;
    } cases[] = {
        {"unreadable token file",
         [&] {
             testing::write_file(token_path(), "tok");
             ::chmod(token_path().c_str(), 0);
         },
         Me{}, kNoToken, 0},
        {"folder in place of the token", [&] { std::filesystem::create_directories(token_path() / "x"); },
         Me{}, kNoToken, 0},
        {"login over a folder in place of the token",
         [&] { std::filesystem::create_directories(token_path() / "x"); }, LoginArgs{"a@b.fr", "pw"},
         "Is a directory (errno 21)", 1},
        {"login under a read-only config folder", [&] { ::chmod(folder_.path().c_str(), 0555); },
         LoginArgs{"a@b.fr", "pw"}, "Permission denied (errno 13)", 1},
    };
    for (const auto& c : cases) {
        RawServer service({http_reply(200, R"({"token":"new-token"})")}, RawServer::After::Close);
        const Context context = context_for(service);
        // Each case starts without the token folder, so nothing prepared for an earlier one
        // remains. The folder's mode is reset as well, since one case makes it read-only.
        std::filesystem::remove_all(token_folder());
        ::chmod(folder_.path().c_str(), 0755);
        c.prepare();
        // Called after prepare(), so that the files and folders the case needs already exist when
        // the folder is handed over.
        give_to_checker(folder_.path());
        // Taken after the preparation, so the comparison at the end shows only what the run itself
        // added or removed.
        const std::set<std::string> before = entries(token_folder());
        const std::string report = in_child([&] {
            // Root ignores permission bits: a file of mode 0 could still be read and a folder of
            // mode 0555 still written, so the permission cases would not fail as they should. A
            // non-empty text says why the change failed and becomes the report.
            if (auto failed = drop_privileges(); !failed.empty()) {
                return failed;
            }
            return expect_equal("detail", detail(dispatch(c.command, context)), c.message);
        });
        EXPECT_EQ(report, "") << c.name;
        EXPECT_EQ(service.connections(), c.requests) << c.name;
        // Nothing half-written is left behind.
        ::chmod(folder_.path().c_str(), 0755);
        EXPECT_EQ(entries(token_folder()), before) << c.name;
    }
}

// Checks that need their own mounts: root in a private mount namespace, so
// that the mounts vanish with the child.
TEST_F(TokenFault, FullOrReadOnlyDiskKeepsTheOldToken) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a small file system needs root";
    }
    // A 16 KiB file system has room for the old token but not for one of 64 KiB, so the save runs
    // out of space while writing. The read-only case has plenty of room and fails for its mount
    // option alone.
    const struct {
        const char* name;
        const char* options;
        bool read_only;
        std::string token;
        const char* message;
    } cases[] = {
        {"full disk", "size=16k,mode=0755", false, std::string(64 * 1024, 'k'),
         "No space left on device (errno 28)"},
        {"read-only file system", "size=1m,mode=0755", true, "new-token", "Read-only file system (errno 30)"},
    };
    const std::filesystem::path mount_point = folder_.path();
    for (const auto& c : cases) {
        RawServer service({http_reply(200, Json{{"token", c.token}}.dump())}, RawServer::After::Close);
        const Context context = context_for(service);
        const std::string report = in_child([&]() -> std::string {
            // The tmpfs covers the test's folder in this child only. It must come before the old
            // token is written, or the token would land in the folder underneath and be hidden
            // from the run.
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, c.options) != 0) {
                return "skip: cannot mount a tmpfs here";
            }
            testing::write_file(token_path(), "old");
            ::chmod(token_folder().c_str(), 0700);
            ::chmod(token_path().c_str(), 0600);
            // Made read-only only now, because the old token and its modes have to be put in place
            // while the file system still accepts writes.
            if (c.read_only &&
                ::mount(nullptr, mount_point.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
                return "skip: cannot remount read-only";
            }
            std::string failures =
                expect_equal("detail", detail(dispatch(LoginArgs{"a@b.fr", "pw"}, context)), c.message);
            failures += expect_equal("token", testing::read_file(token_path()), "old");
            // Both modes are converted to decimal text, so 0600 appears as 384 in a failure
            // message.
            failures +=
                expect_equal("mode", std::to_string(testing::mode_of(token_path())), std::to_string(0600));
            // A single entry means that the failed save left no temporary file next to the old
            // token.
            failures += expect_equal("files", std::to_string(entries(token_folder()).size()), "1");
            return failures;
        });
        // Skipping returns from the whole test, so the remaining cases are not tried either.
        if (report.starts_with("skip: ")) {
            GTEST_SKIP() << report;
        }
        EXPECT_EQ(report, "") << c.name;
        EXPECT_EQ(service.connections(), 1) << c.name;
    }
}

// A FIFO in place of the token must not block the run.
TEST_F(TokenFault, FifoInPlaceOfTheTokenDoesNotHang) {
    std::filesystem::create_directories(token_folder());
    // Opening a FIFO for reading normally blocks until some process opens it for writing, and
    // nothing here ever does. The run has to notice that this is no regular file and report a
    // missing token, without connecting.
    ASSERT_EQ(::mkfifo(token_path().c_str(), 0600), 0);
    RawServer service({http_reply(200, "{}")}, RawServer::After::Close);
    const Context context = context_for(service);
    const std::string report = in_child([&] {
        // A run stuck on the FIFO is ended by the alarm, failing the check.
        ::alarm(10);
        return expect_equal("detail", detail(dispatch(Me{}, context)), kNoToken);
    });
    EXPECT_EQ(report, "");
    EXPECT_EQ(service.connections(), 0);
}

// Twenty sign-ins at once: the file ends holding one of the tokens, whole,
// and is never seen partly written or readable by others.
TEST_F(TokenFault, ConcurrentLoginsLeaveOneWholeToken) {
    constexpr int kLogins = 20;
    std::set<std::string> issued;
    std::vector<std::string> replies;
    // Tokens differ in number, length and letter: number 0 has 65536 times 'a', and number 19 has
    // 65536 + 19 * 997 = 84479 times 't'. A mixture of two, or a cut one, therefore matches no
    // entry of `issued`.
    for (int n = 0; n < kLogins; ++n) {
        // Large and distinct, so that a torn write would show.
        const std::string token =
            "tok-" + std::to_string(n) + "-" +
            std::string(64 * 1024 + static_cast<size_t>(n) * 997, static_cast<char>('a' + n));
        issued.insert(token);
        replies.push_back(http_reply(200, Json{{"token", token}, {"email", "a@b.fr"}}.dump()));
    }
    // One reply per connection in the order they are accepted, so each child gets a different
    // token, though which child gets which is left open.
    RawServer service(replies, RawServer::After::Close);
    const Context context = context_for(service);

    // Every child waits at the gate, so that all start at once.
    int gate[2];
    // A pipe serves as the gate: nothing is ever written to it, and the children's reads return
    // once its last write end is closed. Each child must therefore close its own copy before
    // reading, or it would keep itself waiting.
    ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    // Output still buffered at a fork would exist in the child as well, so it is written out
    // first.
    std::fflush(nullptr);
    std::vector<pid_t> children;
    for (int i = 0; i < kLogins; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::alarm(60);
            ::close(gate[1]);
            char ignored = 0;
            (void)!::read(gate[0], &ignored, 1);
            // A permissive umask must not widen the file either.
            ::umask(0);
            ::_exit(dispatch(LoginArgs{"a@b.fr", "pw"}, context) ? 0 : 1);
        }
        children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);

    std::vector<std::string> seen_wrong;
    int failed = 0;
    // The waiting doubles as the observation: WNOHANG keeps waitpid from blocking, and the file is
    // looked at about every millisecond while children still run. A pid set to 0 marks a child
    // already collected.
    for (size_t running = children.size(); running > 0;) {
        for (pid_t& pid : children) {
            int status = 0;
            if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
                // A child that was ended by a signal, its alarm included, counts as failed just
                // like one whose login returned an error.
                failed += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
                pid = 0;
                --running;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        struct stat info {};
        if (::stat(token_path().c_str(), &info) == 0) {
            const std::string content = testing::read_file(token_path());
            // The mask drops the file type and keeps the permission and special bits, so the mode
            // must be exactly 0600. Any non-empty content has to be one whole issued token.
            if ((info.st_mode & 07777U) != 0600 || (!content.empty() && issued.count(content) == 0)) {
                seen_wrong.push_back(content.substr(0, 20) + "... mode " +
                                     std::to_string(info.st_mode & 07777U));
            }
        }
    }
    EXPECT_EQ(failed, 0);
    // Equal numbers mean that every child connected once, so each of the tokens was handed out.
    EXPECT_EQ(service.connections(), kLogins);
    // front() is evaluated only when the check fails, because gtest builds the message then; by
    // that point the vector has an entry.
    EXPECT_TRUE(seen_wrong.empty()) << seen_wrong.size() << " bad reads, first: " << seen_wrong.front();
    // The last rename decides which token stays, and that order is not fixed, so any issued token
    // is accepted.
    EXPECT_EQ(issued.count(testing::read_file(token_path())), 1U);
    EXPECT_EQ(testing::mode_of(token_path()), 0600U);
    EXPECT_EQ(testing::mode_of(token_folder()), 0700U);
    EXPECT_EQ(entries(token_folder()), std::set<std::string>{"token"});
}

// A run stopped by a signal in the middle of a sign-in leaves the old token
// whole and no temporary copy of a token beside it.
TEST_F(TokenFault, EndingSignalDuringSaveLeavesNoTemporaryFile) {
    // Large, so that most of each save is spent between creating the
    // temporary file and renaming it.
    const std::string token(1024 * 1024, 't');
    const TokenStore store(token_path());
    // Gives the file its full content before the first signal, so "old" and "new" token are
    // identical below and any other content must come from an interrupted save.
    ASSERT_TRUE(store.save(token));
    for (const int signal : {SIGTERM, SIGINT}) {
        // The delay grows from 500 to 500 + 19 * 373 = 7587 microseconds, so the signals fall on
        // different moments of the save: while creating, writing or renaming.
        for (int trial = 0; trial < 20; ++trial) {
            std::fflush(nullptr);
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::alarm(10);
                // Saves without end, so the signal nearly always lands in one. The alarm ends the
                // child if the signal never does, and the status check then reports the wrong
                // signal.
                for (;;) {
                    (void)store.save(token);
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500 + trial * 373));
            ::kill(pid, signal);
            int status = 0;
            ::waitpid(pid, &status, 0);
            // The child must be ended by the signal itself: removing the temporary file and then
            // exiting with a status would not satisfy this, and the shell or parent could no
            // longer tell why the run stopped.
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
            ASSERT_EQ(entries(token_folder()), std::set<std::string>{"token"}) << "signal " << signal;
            ASSERT_EQ(testing::read_file(token_path()), token);
        }
    }
}

// ---------------------------------------------------------------------------
// Secrets

// Every file under `folder` whose content holds `secret`.
std::vector<std::string> files_holding(const std::filesystem::path& folder, const std::string& secret) {
    std::vector<std::string> found;
    std::error_code ignored;
    // Both opening and advancing report their errors through `ignored`, so a folder that vanishes
    // or cannot be read does not throw out of the search.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // Only regular files are opened, since reading something like a FIFO could block.
        if (it->is_regular_file(ignored) &&
            testing::read_file(it->path()).find(secret) != std::string::npos) {
            found.push_back(it->path().native());
        }
    }
    return found;
}

TEST(Secrets, StayOutOfTheProgramsOutputAndFiles) {
    const std::string password = "pw-SECRET-1";
    const std::string token = "tok-SECRET-2";
    TempDir home;
    // The production origin is reached through a proxy that refuses at once:
    // nothing leaves the machine. The TLS layer must not take its key log
    // file from the environment.
    const std::filesystem::path key_log = home.path() / "keys.log";
    // XDG_CONFIG_HOME is left out, so the program falls back to .config under HOME, which is where
    // token_file points.
    const std::map<std::string, std::string> env{{"HOME", home.path().native()},
                                                 {"https_proxy", "http://127.0.0.1:1"},
                                                 {"PATH", "/usr/bin:/bin"},
                                                 {"SSLKEYLOGFILE", key_log.native()}};
    const std::filesystem::path token_file = home.path() / ".config" / "talvirune" / "token";
    // Several rows are deliberate usage errors: an unknown option, a repeated one, an extra
    // argument and a password that is not UTF-8. Their messages are the likeliest to quote an
    // argument back. The invalid password still begins with the secret, so a quoted one would be
    // found.
    const std::vector<std::vector<std::string>> runs = {
        {"login", "--email", "a@b.fr", "--password", password},
        {"login", "--email", "a@b.fr", "--password", password, "--bogus"},
        {"login", "--email", "a@b.fr", "--password", password, "--password", password},
        {"login", "--password", password, "extra"},
        {"login", "--email", "a@b.fr", "--password", password + "\xFF"},
        {"users", "create", "--email", "a@b.fr", "--password", password},
        {"me"},
        {"listings", "list", "--since", "bad"},
        {"logout"},
    };
    for (const auto& args : runs) {
        // Written again before each run, because a run such as logout may remove or change it and
        // the next one should start from the same state.
        testing::write_file(token_file, token);
        const auto result = testing::run_program(args, env);
        // Made of the first two arguments only, which hold no password in any of the rows.
        const std::string name = args[0] + (args.size() > 1 ? " " + args[1] : "");
        for (const std::string& secret : {password, token}) {
            EXPECT_EQ(result.out.find(secret), std::string::npos) << name << " printed: " << result.out;
            EXPECT_EQ(result.err.find(secret), std::string::npos) << name << " printed: " << result.err;
        }
        // Only the password is searched for in the files: the token legitimately sits in its own
        // file.
        EXPECT_EQ(files_holding(home.path(), password), std::vector<std::string>{}) << name;
        EXPECT_FALSE(std::filesystem::exists(key_log)) << name;
    }
}

TEST_F(ServiceTest, SignInWritesOnlyTheToken) {
    // The reply holds more than a sign-in needs, including a field named password. Both secrets
    // contain SECRET, so a single search of the printed text covers the token and the password.
    service_.reset({200, R"({"token":"tok-SECRET","email":"a@b.fr","is_staff":true,"password":"echo"})"});
    const auto result = run(LoginArgs{"a@b.fr", "pw-SECRET"});
    ASSERT_TRUE(result) << detail(result);
    const std::string text = render(*result);
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_EQ(testing::read_file(context_.store.path()), "tok-SECRET");
    EXPECT_EQ(files_holding(folder_.path(), "pw-SECRET"), std::vector<std::string>{});
    EXPECT_EQ(entries(context_.store.path().parent_path()), std::set<std::string>{"token"});
}

TEST_F(ServiceTest, AuthorizationStaysWithTheOrigin) {
    FakeService other;
    const std::string port = std::to_string(service_.port());
    // The user info row starts with the service's real origin, but in a URL everything before the
    // @ is a user name and password, and the host is what follows. Comparing by prefix would take
    // it for the same origin. The localhost rows reach the same port under another name, which
    // makes them a different origin too.
    const struct {
        const char* name;
        std::string location;
        bool kept;
    } cases[] = {
        {"same origin, relative", "/api/next", true},
        {"same origin, absolute", service_.origin() + "/api/next", true},
        {"same origin, upper-case scheme", "HTTP://127.0.0.1:" + port + "/api/next", true},
        {"other host name", "http://localhost:" + port + "/api/next", false},
        {"origin as user info", "http://127.0.0.1:" + port + "@localhost:" + port + "/api/next", false},
        {"other port", other.origin() + "/api/next", false},
    };
    for (const auto& c : cases) {
        const ScriptedReply redirect{302, "", "application/json", c.location};
        // Used by both services, so the follow-up is answered alike on either one, and only the
        // first request, for /api/me, is redirected.
        const auto responder = [redirect](const RecordedRequest& request) {
            return request.target == "/api/me" ? redirect : ScriptedReply{200, R"({"ok":1})"};
        };
        service_.respond(responder);
        other.respond(responder);
        const auto result = run(Me{});
        EXPECT_EQ(testing::outcome(result), (Json{{"ok", 1}})) << c.name << ": " << detail(result);
        auto hops = service_.requests();
        const auto elsewhere = other.requests();
        // The first request is in the first log, so the joined list keeps the order of sending:
        // hops[0] is the original and hops[1] the redirected request.
        hops.insert(hops.end(), elsewhere.begin(), elsewhere.end());
        ASSERT_EQ(hops.size(), 2U) << c.name;
        EXPECT_EQ(hops[0].header("Authorization"), "Bearer tok") << c.name;
        EXPECT_EQ(hops[1].target, "/api/next") << c.name;
        // User info in a Location may bring its own Basic credentials; never the token.
        EXPECT_EQ(hops[1].header("Authorization") == "Bearer tok", c.kept) << c.name;
    }
}

// A slug never changes the path's segments: `listings delete ..` must never
// become DELETE /api/. The two dot-segments are refused before any request;
// other dots are one segment of their own.
TEST_F(ServiceTest, DotSlugsStayOneSegment) {
    const char* refused = "Le slug ne peut être ni « . » ni « .. ».";
    // The allowed rows show the encoding: dots stay as they are, while each slash becomes %2F, so
    // "../../api/users" remains a single segment after /api/listings/.
    const struct {
        Command command;
        const char* target;  // nullptr: refused, nothing sent
    } cases[] = {
        {ListingsCommand{ListingDelete{"."}}, nullptr},
        {ListingsCommand{ListingDelete{".."}}, nullptr},
        {ListingsCommand{ListingGet{".."}}, nullptr},
        {ListingsCommand{ListingArchive{"."}}, nullptr},
        {ListingsCommand{ListingRestore{".."}}, nullptr},
        {ListingsCommand{ListingUpdate{"..", {}, {}, {}, {}}}, nullptr},
        {ImagesCommand{ImageDelete{"..", 5}}, nullptr},
        {ImagesCommand{ImageOrder{".", 5, 1}}, nullptr},
        {ListingsCommand{ListingDelete{"..."}}, "/api/listings/..."},
        {ListingsCommand{ListingGet{"../../api/users"}}, "/api/listings/..%2F..%2Fapi%2Fusers"},
        {ImagesCommand{ImageDelete{".x", 5}}, "/api/listings/.x/images/5"},
    };
    for (const auto& c : cases) {
        service_.reset({200, "{}"});
        const auto result = run(c.command);
        if (c.target == nullptr) {
            EXPECT_EQ(detail(result), refused);
            // The refusal must come before the network: an error after a request had gone out
            // would fail here.
            EXPECT_TRUE(service_.requests().empty());
        } else {
            EXPECT_TRUE(result) << c.target;
            EXPECT_EQ(service_.only_request().target, c.target);
        }
    }
}

// ---------------------------------------------------------------------------
// Redirects

enum class Verb { Get, PostJson, PatchJson, Delete, PostImage };

// The client call that sends `verb`, for the failure messages.
const char* call_name(Verb verb) {
    // There is no default branch, so a compiler that warns about unhandled enumerators can point
    // here when Verb grows.
    switch (verb) {
    case Verb::Get:
        return "get";
    case Verb::PostJson:
        return "post_json";
    case Verb::PatchJson:
        return "patch_json";
    case Verb::Delete:
        return "del";
    case Verb::PostImage:
        return "post_image";
    }
    return "";
}

// What the request after the redirect carries: nothing, or the body of the
// first request again.
enum class Resent { Nothing, Body };

// Builds on ServiceTest for the stored token and the recording service. A test calls call() for a
// Verb, takes the second recorded request and hands it to expect_body_of or expect_no_body, which
// compare it with the same members that call() sent.
class Redirects : public ServiceTest {
protected:
    Redirects() { testing::write_file(image_path_, image_bytes_); }

    Result<Document> call(Client& client, Verb verb) const {
        switch (verb) {
        case Verb::Get:
            // The redirect target names no query, so this one must not reappear: the second
            // request is expected at exactly "/second".
            return client.get("/first", {{"q", "a b"}});
        case Verb::PostJson:
            return client.post_json("/first", body_);
        case Verb::PatchJson:
            return client.patch_json("/first", body_);
        case Verb::Delete:
            return client.remove("/first");
        case Verb::PostImage:
            return client.post_image("/first", image_path_);
        }
        return CliError::message("unknown verb");
    }

    void expect_no_body(const RecordedRequest& request, const std::string& name) const {
        EXPECT_EQ(request.body, "") << name;
        EXPECT_TRUE(request.files.empty()) << name;
        EXPECT_FALSE(request.has_header("Content-Type")) << name;
    }

    // The body `call` sends for `verb`.
    void expect_body_of(Verb verb, const RecordedRequest& request, const std::string& name) const {
        // Both JSON calls send the same value, so one comparison with its dumped text serves them;
        // the image travels as a multipart file and is checked part by part.
        if (verb != Verb::PostImage) {
            EXPECT_EQ(request.body, body_.dump()) << name;
            EXPECT_EQ(request.header("Content-Type"), "application/json") << name;
            return;
        }
        // Fatal because files[0] is read next. It returns from this helper alone, and the test
        // goes on with its next call.
        ASSERT_EQ(request.files.size(), 1U) << name;
        EXPECT_EQ(request.files[0].name, "image") << name;
        EXPECT_EQ(request.files[0].filename, "photo.png") << name;
        EXPECT_EQ(request.files[0].content_type, "image/png") << name;
        EXPECT_EQ(request.files[0].content, image_bytes_) << name;
    }

    const Json body_{{"title", "Cabinet"}, {"price", 1200.5}};
    // The count of 10 keeps the bytes after the embedded NUL, which a constructor taking only the
    // pointer would cut off. The 300 KiB that follow make a resend cover far more than the first
    // few bytes.
    const std::string image_bytes_ =
        std::string("\x89PNG\r\n\x1A\n\0\xFF", 10) + std::string(300 * 1024, 'i');
    const std::filesystem::path image_path_ = folder_.path() / "photo.png";
};

// The method and body of the request after the redirect.
struct Hop {
    const char* method;
    Resent resent;
};

TEST_F(Redirects, RepeatOrDropTheBodyAsHttpSays) {
    using enum Resent;
    // 301, 302 and 303 turn each call into a GET without a body; 307 and 308 keep the method and
    // repeat what was sent. Under 308, for example, post_image sends its file again as a POST,
    // while del has nothing to repeat.
    const struct {
        int status;
        Hop get, post_json, patch_json, del, post_image;  // after each client call
    } cases[] = {
        {301, {"GET", Nothing}, {"GET", Nothing}, {"GET", Nothing}, {"GET", Nothing}, {"GET", Nothing}},
        {302, {"GET", Nothing}, {"GET", Nothing}, {"GET", Nothing}, {"GET", Nothing}, {"GET", Nothing}},
        {303, {"GET", Nothing}, {"GET", Nothing}, {"GET", Nothing}, {"GET", Nothing}, {"GET", Nothing}},
        {307, {"GET", Nothing}, {"POST", Body}, {"PATCH", Body}, {"DELETE", Nothing}, {"POST", Body}},
        {308, {"GET", Nothing}, {"POST", Body}, {"PATCH", Body}, {"DELETE", Nothing}, {"POST", Body}},
    };
    for (const auto& c : cases) {
        const std::pair<Verb, Hop> calls[] = {{Verb::Get, c.get},
                                              {Verb::PostJson, c.post_json},
                                              {Verb::PatchJson, c.patch_json},
                                              {Verb::Delete, c.del},
                                              {Verb::PostImage, c.post_image}};
        for (const auto& [verb, hop] : calls) {
            std::string name = call_name(verb);
            name += " then ";
            name += std::to_string(c.status);
            const int status = c.status;
            // Matches by prefix because the GET adds its query to "/first". Capturing a copy of
            // the status keeps the responder independent of the loop.
            service_.respond([status](const RecordedRequest& request) {
                return request.target.starts_with("/first")
                           ? ScriptedReply{status, "", "application/json", "/second"}
                           : ScriptedReply{200, R"({"done":true})"};
            });
            auto client = authed(context_);
            ASSERT_TRUE(client);
            EXPECT_EQ(testing::outcome(call(*client, verb)), (Json{{"done", true}})) << name;
            const auto requests = service_.requests();
            ASSERT_EQ(requests.size(), 2U) << name;
            const RecordedRequest& second = requests[1];
            EXPECT_EQ(second.target, "/second") << name;
            EXPECT_EQ(second.method, hop.method) << name;
            // The redirect stays on the origin, so the token must go along with the second
            // request, whether or not the body does.
            EXPECT_EQ(second.header("Authorization"), "Bearer tok") << name;
            if (hop.resent == Body) {
                expect_body_of(verb, second, name);
            } else {
                expect_no_body(second, name);
            }
        }
    }
}

TEST_F(ServiceTest, RedirectHopsAreBounded) {
    // The limit lies between the first two rows: the tenth redirect is still followed and ends in
    // a reply, the eleventh is not. All rows make 11 requests, the first one and ten hops.
    const struct {
        const char* name;
        int redirects;  // before the final reply; -1 for a loop
        bool succeeds;
        size_t requests;
    } cases[] = {
        {"ten hops", 10, true, 11},
        {"eleven hops", 11, false, 11},
        {"loop", -1, false, 11},
    };
    for (const auto& c : cases) {
        const int redirects = c.redirects;
        service_.respond([redirects](const RecordedRequest& request) {
            const int hop = std::stoi(request.target.substr(std::string("/hop/").size()));
            if (redirects >= 0 && hop >= redirects) {
                return ScriptedReply{200, R"({"hops":true})"};
            }
            // A loop points back to the requested target, while a chain counts up, "/hop/3"
            // leading to "/hop/4". With 307 the POST and its body are repeated at every hop.
            const std::string next = redirects < 0 ? request.target : "/hop/" + std::to_string(hop + 1);
            return ScriptedReply{307, "", "application/json", next};
        });
        auto client = authed(context_);
        ASSERT_TRUE(client);
        const auto result = client->post_json("/hop/0", Json{{"a", 1}});
        EXPECT_EQ(result.ok(), c.succeeds) << c.name << ": " << detail(result);
        if (!c.succeeds) {
            EXPECT_EQ(detail(result), "Impossible de joindre " + service_.origin() +
                                          " : Number of redirects hit maximum amount")
                << c.name;
        }
        EXPECT_EQ(service_.requests().size(), c.requests) << c.name;
    }
}

TEST_F(ServiceTest, OddRedirectsAreRepliesOrFailures) {
    const struct {
        const char* name;
        ScriptedReply reply;
        // Compared only when the redirect is taken as a final reply; the rows that cannot be
        // reached leave it null.
        Json printed_value;
        bool unreachable;
    } cases[] = {
        {"302 without Location", {302, R"({"moved":1})"}, Json{{"moved", 1}}, false},
        {"304 is no redirect", {304, "", "application/json", "/second"}, Json{{"detail", ""}}, false},
        {"300 is no redirect", {300, "choices", "text/plain", "/second"}, Json{{"detail", "choices"}}, false},
        {"to a local file", {302, "", "text/plain", "file:///etc/passwd"}, Json(), true},
        {"to another protocol", {307, "", "text/plain", "ftp://127.0.0.1:1/x"}, Json(), true},
    };
    for (const auto& c : cases) {
        service_.reset(c.reply);
        const auto result = run(Me{});
        ASSERT_FALSE(result) << c.name;
        if (c.unreachable) {
            // The beginning alone is checked, since the rest is the transport's own wording for a
            // protocol it does not follow.
            EXPECT_TRUE(detail(result).starts_with("Impossible de joindre " + service_.origin() + " : "))
                << c.name << ": " << detail(result);
        } else {
            EXPECT_EQ(testing::outcome(result), c.printed_value) << c.name;
        }
        // Nothing is followed in any row, so "/second" must never be requested.
        EXPECT_EQ(service_.requests().size(), 1U) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Environment and standard streams of the built program

TEST(HostileEnvironment, EndsWithAnError) {
    TempDir home;
    // At 5005 characters the folder is longer than the 4096 that Linux accepts for a path, so
    // opening the token file fails in the system call itself.
    const std::string long_folder = "/tmp/" + std::string(5000, 'x');
    // An empty XDG_CONFIG_HOME counts as unset, so that row goes on to look for HOME, which is
    // missing from its environment, and gets the message about it.
    const struct {
        const char* name;
        std::map<std::string, std::string> env;
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {"folder name too long", {{"XDG_CONFIG_HOME", long_folder}}, {"me"}, kNoToken},
        {"folder not UTF-8", {{"XDG_CONFIG_HOME", home.path().native() + "/\xFF\xFE"}}, {"me"}, kNoToken},
        {"no HOME, empty XDG_CONFIG_HOME",
         {{"XDG_CONFIG_HOME", ""}},
         {"logout"},
         "La variable HOME est introuvable."},
        {"relative folder", {{"XDG_CONFIG_HOME", "no/such/folder"}}, {"me"}, kNoToken},
    };
    for (const auto& c : cases) {
        const auto result = testing::run_program(c.args, c.env);
        EXPECT_EQ(result.status, 1) << c.name << result.err;
        // Errors are part of the normal output: a JSON object with a detail on standard output,
        // exit status 1, and nothing on standard error.
        EXPECT_EQ(result.out, *render(Json{{"detail", c.message}})) << c.name;
        EXPECT_EQ(result.err, "") << c.name;
    }
}

// A token file of a gigabyte once ran the program out of memory; now it is
// refused after its first 64 KiB, whatever the address space.
TEST(HostileEnvironment, AHugeTokenFileIsRefusedWithinLittleMemory) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer cannot start in a small address space";
#endif
    TempDir home;
    // Reading this sparse token file whole would need more than the limit
    // allows; only its first 64 KiB and a byte are read, then it is refused.
    const std::filesystem::path token = home.path() / "talvirune" / "token";
    testing::write_file(token, "tok");
    // Extending a three-byte file to 1 GiB leaves a hole that takes up no disk space. The run gets
    // 128 MiB of address space, an eighth of that size.
    std::filesystem::resize_file(token, std::uintmax_t{1} << 30U);
    const auto result = testing::run_program({"me"}, {{"XDG_CONFIG_HOME", home.path().native()}},
                                             {.address_space = std::uint64_t{128} << 20U});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.out,
              *render(Json{{"detail", "Le fichier de jeton dépasse 64 Kio : " + token.native()}}));
    EXPECT_EQ(result.err, "");
}

// Waits up to five seconds for a TCP listener on 127.0.0.1:`port`.
bool listening(int port) {
    // 100 attempts with pauses of 50 ms make up the five seconds. Every attempt uses a new socket,
    // because one whose connect failed cannot be relied on for another try.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (connected) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Runs `body` in a child with private mount and network namespaces where
// talvirune.fr is 127.0.0.1, served over TLS on port 443 by openssl's
// s_server with `server_options`, from the folder `pki`/www. Its
// certificate comes from a test CA, the trust folder's bundle file alone (no
// hash links). The token file of the home folder `pki`/home holds "tok".
// The report is in_child's; "skip: why" where that world cannot be made.
std::string in_served_world(const std::filesystem::path& pki, const std::string& server_options,
                            const std::function<std::string()>& body) {
    // Binding port 443, mounting and creating namespaces need root; the shell's `command -v` finds
    // out whether openssl is installed.
    if (::geteuid() != 0 || std::system("command -v openssl >/dev/null") != 0) {
        return "skip: needs root for private namespaces, and openssl";
    }
    // Creates the CA, then a server key and request, then the certificate signed by that CA. The
    // host name is given as a subjectAltName, which is what clients match. The folder's path
    // stands in single quotes, so it must not contain one.
    const std::string make_certs =
        "(cd '" + pki.native() +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=test-ca -keyout ca.key -out ca.pem"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=talvirune.fr"
        " -keyout server.key -out server.csr && echo subjectAltName=DNS:talvirune.fr >san.cnf"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -extfile san.cnf -out server.pem) >/dev/null 2>&1";
    if (std::system(make_certs.c_str()) != 0) {
        // Without the "skip: " prefix this is a failure: openssl was found above, so the commands
        // are expected to work.
        return "cannot make the certificates";
    }
    std::filesystem::create_directories(pki / "trust");
    std::filesystem::create_directories(pki / "www");
    std::filesystem::copy_file(pki / "ca.pem", pki / "trust" / "ca-certificates.crt");
    testing::write_file(pki / "hosts", "127.0.0.1 talvirune.fr\n");
    testing::write_file(pki / "home" / ".config" / "talvirune" / "token", "tok");
    return in_child([&]() -> std::string {
        // The two bind mounts put the test CA and the hosts file where the program finds its
        // defaults, so it runs without any special option. As they are private, the real trust
        // folder and hosts file are unaffected outside this child.
        if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount((pki / "trust").c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0 ||
            ::mount((pki / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
            !loopback_up()) {
            return "skip: cannot set up private namespaces";
        }
        // The server runs in the background and its process number goes to server.pid, so that it
        // can be stopped later. The working folder is www, hence the ../ before the certificate
        // and key; s_server also serves its files from there.
        const std::string serve = "cd '" + (pki / "www").native() + "' && { openssl s_server -quiet " +
                                  server_options +
                                  " -accept 127.0.0.1:443 -cert ../server.pem -key ../server.key"
                                  " >/dev/null 2>&1 & echo $! >../server.pid; }";
        // The shell returns as soon as the server is in the background, so its status says nothing
        // about the port; listening() is what shows that connections are accepted.
        if (std::system(serve.c_str()) != 0 || !listening(443)) {
            return "skip: cannot start a TLS server";
        }
        // The report is kept until the server has been told to stop, since a background process
        // does not end with the child on its own.
        std::string report = body();
        ::kill(std::stoi(testing::read_file(pki / "server.pid")), SIGTERM);
        return report;
    });
}

// A system whose trust folder holds the bundle file but no hash links: the
// roots must come from the bundle, as with libcurl's own default.
TEST(HostileEnvironment, ATrustFolderWithoutHashLinksStillVerifies) {
    TempDir pki;
    const std::string report = in_served_world(pki.path(), "-www", [&]() -> std::string {
        // No trust setting is passed: only HOME is given, for the token, and the roots have to be
        // found at the system's default place.
        const auto result = testing::run_program({"me"}, {{"HOME", (pki.path() / "home").native()}});
        // openssl's status page, wrapped as text: the chain was verified.
        return result.status == 0 ? std::string() : "run failed: " + result.out;
    });
    if (report.starts_with("skip: ")) {
        GTEST_SKIP() << report;
    }
    EXPECT_EQ(report, "");
}

// Memory can run out while a reply is received, read or printed: the run
// still ends with the whole result or the memory message, whatever the
// limit, the reply's shape and its status.
TEST(HostileEnvironment, LargeRepliesUnderMemoryLimitsEndWholeOrWithTheMemoryMessage) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer cannot start in a small address space";
#endif
    constexpr std::size_t kLong = std::size_t{16} << 20U;
    std::string members = "{";
    // Yields "m0":0,"m1":1 and so on: a million small members, where memory goes into many nodes
    // and not into one long string.
    for (int i = 0; i < 1'000'000; ++i) {
        members += (i == 0 ? "\"m" : ",\"m") + std::to_string(i) + "\":" + std::to_string(i);
    }
    members += "}";
    // Printing a number past 15 characters copies it: after 20 MB of output
    // and 48 MB of nodes, that copy must not be what runs out.
    std::string zeros;
    for (int i = 0; i < 4'000'000; ++i) {
        zeros += "0,";
    }
    const struct {
        const char* name;
        std::string body;
    } shapes[] = {
        {"long string", "[\"" + std::string(kLong, 's') + "\"]"},
        {"long key", "{\"" + std::string(kLong, 'k') + "\":true}"},
        {"long number", "[0." + std::string(kLong, '1') + "]"},
        {"many members", members},
        {"many values, then a long number", "[" + zeros + "0." + std::string(2 * kLong, '1') + "]"},
    };
    const std::string out_of_memory = *render(Json{{"detail", "Mémoire insuffisante."}});
    // A world for each shape: each has in_child's minute.
    for (const auto& shape : shapes) {
        // Parsed from a copy of its own, so that shape.body stays intact for the replies below.
        // The expected output is rendered here in the test, which runs without the memory limit.
        std::string text = shape.body;
        const std::string whole = render(*Document::parse(text));
        TempDir pki;
        const std::string report = in_served_world(pki.path(), "-HTTP", [&]() -> std::string {
            std::string failures;
            for (const int status : {200, 403}) {
                // With -HTTP, openssl sends the file as it stands and expects it to be a complete
                // response. The status line and headers are therefore part of the file, and its
                // path, api/me, is the request's target.
                testing::write_file(pki.path() / "www" / "api" / "me", http_reply(status, shape.body));
                for (const std::uint64_t mib : {48U, 64U, 128U, 144U}) {
                    // The limit is given in bytes: shifting 48 left by 20 gives 50331648. A new
                    // process for each limit means that no memory is left over from an earlier
                    // run.
                    const auto result = testing::run_program(
                        {"me"}, {{"HOME", (pki.path() / "home").native()}}, {.address_space = mib << 20U});
                    // A refused reply prints the same body as an accepted one, so only the exit
                    // status differs: 0 for 200 and 1 for 403.
                    const bool whole_result = result.status == (status == 200 ? 0 : 1) && result.out == whole;
                    const bool memory_message = result.status == 1 && result.out == out_of_memory;
                    // Either outcome is accepted for every limit, because the point where memory
                    // runs out depends on the system. Partial output, another status or text on
                    // standard error is not.
                    if (!(whole_result || memory_message) || !result.err.empty()) {
                        failures += "status " + std::to_string(status) + ", " + std::to_string(mib) +
                                    " MiB: exit " + std::to_string(result.status) + ", stdout " +
                                    result.out.substr(0, 80) + ", stderr " + result.err + "\n";
                    }
                }
            }
            return failures;
        });
        if (report.starts_with("skip: ")) {
            GTEST_SKIP() << report;
        }
        EXPECT_EQ(report, "") << shape.name;
    }
}

// Output that could not be written is a failure (status 1), never a
// success; a usage error keeps its status 2.
TEST(DeadOutput, EndsWithoutACrash) {
    // Even --help and --version, which normally succeed, expect 1, since their only result was
    // lost. An unknown command keeps 2 because the usage error was found before any output
    // mattered.
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--help"}, 1}, {{"--version"}, 1},       {{"users", "list", "--help"}, 1},
        {{"me"}, 1},     {{"no-such-command"}, 2},
    };
    for (const auto& c : cases) {
        for (const Output output : {Output::Closed, Output::BrokenPipe}) {
            const std::string name = c.args[0] + (output == Output::Closed ? " closed" : " broken pipe");
            // A crash would show as 128 and the signal's number.
            const auto result = testing::run_program(c.args, {{"XDG_CONFIG_HOME", ""}}, {.output = output});
            // Writing to a broken pipe raises SIGPIPE, which would show here as 128 + 13 = 141 if
            // the program let it through.
            EXPECT_EQ(result.status, c.status) << name;
        }
    }
}

}  // namespace
}  // namespace talvirune
