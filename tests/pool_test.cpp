// The pool of connections: what its clients share and what they never do,
// a kept connection with bytes nobody asked for, many threads at once.
#include "pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api.hpp"
#include "clients.hpp"
#include "raw_server.hpp"
#include "recording_service.hpp"
#include "test_support.hpp"
#include "upload_file.hpp"

namespace talvirune {
namespace {

using support::Answer;
using support::detail;
using support::eventually;
using support::http_reply;
using support::KeepAliveServer;
using support::kept_reply;
using support::make_client;
using support::make_pool;
using support::outcome;
using support::RecordedRequest;
using support::RecordingService;
using support::ScriptedReply;
using support::TempDir;

// The connections that `requests` came over.
std::set<int> connections_of(const std::vector<RecordedRequest>& requests) {
    std::set<int> ports;
    for (const RecordedRequest& request : requests) {
        ports.insert(request.client_port);
    }
    return ports;
}

// The GETs of a pool's clients go over one connection; a write goes on a
// connection of its own, which it does not leave open.
TEST(Pool, ClientsOfOnePoolSendTheirGetsOverOneConnection) {
    const struct {
        const char* name;
        bool pooled;
        size_t connections;
    } cases[] = {
        {"with a pool", true, 2},
        {"each client its own", false, 4},
    };
    RecordingService service;
    for (const auto& c : cases) {
        service.reset({200, "{}"});
        const ClientSetup setup{c.pooled ? make_pool() : nullptr, nullptr};
        {
            // Two clients alive at once, then one made after they are gone.
            Client first = make_client(service.origin(), setup);
            Client second = make_client(service.origin(), setup);
            ASSERT_TRUE(first.get("/api/me", {})) << c.name;
            ASSERT_TRUE(second.post_json("/api/x", Json::object())) << c.name;
            ASSERT_TRUE(second.get("/api/me", {})) << c.name;
        }
        ASSERT_TRUE(make_client(service.origin(), setup).get("/api/me", {})) << c.name;
        const auto requests = service.requests();
        EXPECT_EQ(connections_of(requests).size(), c.connections) << c.name;
        EXPECT_EQ(requests[0].client_port == requests[3].client_port, c.pooled) << c.name;
    }
}

// A write that the service read, and whose connection then closed before
// any byte of the reply, once went again on a new connection when it had
// come on a kept one. It goes on a connection of its own: it reached the
// service once, and fails once with no reply.
TEST(Pool, AWriteIsSentOnceOnAConnectionOfItsOwn) {
    TempDir folder;
    const std::filesystem::path image = folder.path() / "photo.jpg";
    support::write_file(image, std::string(1000, 'i'));
    const struct {
        const char* request_line;
        std::function<Result<Document>(Client&)> send;
    } cases[] = {
        {"POST /api/x HTTP/1.1", [](Client& client) { return client.post_json("/api/x", Json::object()); }},
        {"PATCH /api/x HTTP/1.1", [](Client& client) { return client.patch_json("/api/x", Json::object()); }},
        {"DELETE /api/x HTTP/1.1", [](Client& client) { return client.remove("/api/x"); }},
        {"POST /api/x/images HTTP/1.1",
         [&image](Client& client) {
             return client.post_image("/api/x/images", std::move(*UploadFile::open(image, std::nullopt)));
         }},
    };
    for (const auto& c : cases) {
        // The GET leaves a kept connection; the write is read, and its
        // connection closed unanswered.
        KeepAliveServer service({{kept_reply(200, "{}")}, {"", "", true}, {kept_reply(200, "{}")}});
        const ClientSetup setup{make_pool(), nullptr};
        ASSERT_TRUE(make_client(service.origin(), setup).get("/api/me", {})) << c.request_line;
        Client writer = make_client(service.origin(), setup);
        EXPECT_EQ(detail(c.send(writer)),
                  "Impossible de joindre " + service.origin() + " : Empty reply from server")
            << c.request_line;
        EXPECT_EQ(service.requests(), (std::vector<std::string>{"GET /api/me HTTP/1.1", c.request_line}));
    }
}

// Three GETs one after the other, through a pool and on a client's own
// connection, while the service may send bytes on the kept connection after
// the first reply: "" when each got its own reply over as many connections
// as the case needs (one when nothing came unasked: the connection is kept),
// else what each got.
std::string stray_bytes_failures(const std::optional<support::TlsIdentity>& tls) {
    const struct {
        const char* name;
        Answer first;
        int connections;
    } strays[] = {
        {"nothing unasked", {kept_reply(200, R"({"n":1})")}, 1},
        {"a second reply", {kept_reply(200, R"({"n":1})"), kept_reply(200, R"({"n":"stray"})")}, 2},
        {"a late 408, then close", {kept_reply(200, R"({"n":1})"), http_reply(408, R"({"n":408})"), true}, 2},
    };
    std::string failures;
    for (const auto& stray : strays) {
        const int stray_count = stray.first.stray.empty() ? 0 : 1;
        for (const bool pooled : {true, false}) {
            KeepAliveServer service(
                {stray.first, {kept_reply(200, R"({"n":2})")}, {kept_reply(200, R"({"n":3})")}}, tls);
            Client client = make_client(service.origin(), {pooled ? make_pool() : nullptr, nullptr});
            std::string got;
            for (int call = 1; call <= 3; ++call) {
                got += ' ' + outcome(client.get("/api/me", {})).dump();
                // The stray bytes come before the next request.
                eventually([&] { return service.strays_sent() == stray_count; });
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (got != R"( {"n":1} {"n":2} {"n":3})" || service.requests().size() != 3 ||
                service.connections() != stray.connections) {
                failures += std::string(stray.name) + (pooled ? ", pooled:" : ", own connection:") + got +
                            ", " + std::to_string(service.requests().size()) + " requests on " +
                            std::to_string(service.connections()) + " connections\n";
            }
        }
    }
    return failures;
}

// Bytes that come on an idle kept connection (a reply sent twice, a 408
// sent before closing it) were once read as the reply to the next request,
// and every later reply came one request late. That connection is closed.
TEST(Pool, BytesOnAnIdleConnectionAreNoReplyToTheNextRequest) {
    EXPECT_EQ(stray_bytes_failures(std::nullopt), "");
}

// Over TLS, the same: the bytes are seen on the socket, beneath TLS, and
// what TLS itself sends after its handshake (session tickets) does not
// cost the connection.
TEST(Pool, BytesOnAnIdleTlsConnectionAreNoReplyToTheNextRequest) {
    TempDir pki;
    const std::string report = support::in_private_world(pki.path(), [&]() -> std::string {
        // A client of this process may look its roots up by hash link.
        if (std::system("openssl rehash /etc/ssl/certs >/dev/null 2>&1") != 0) {
            return "cannot make the hash links";
        }
        return stray_bytes_failures(support::TlsIdentity{
            (pki.path() / "server.pem").native(), (pki.path() / "server.key").native(), "talvirune.fr"});
    });
    if (report.starts_with("skip: ")) {
        GTEST_SKIP() << report;
    }
    EXPECT_EQ(report, "");
}

// A connection kept for later carries nothing of the request before it: a
// token is sent only to its own origin, even over a connection that another
// client's redirect opened there.
TEST(Pool, AConnectionReusedCarriesOnlyItsOwnRequestsHeaders) {
    RecordingService elsewhere;
    RecordingService& service = RecordingService::shared();
    service.reset({307, "", "application/json", elsewhere.origin() + "/landing"});
    elsewhere.reset({200, "{}"});
    const ClientSetup setup{make_pool(), nullptr};
    Client redirected = make_client(service.origin(), setup);
    redirected.set_bearer("token-of-the-origin");
    ASSERT_TRUE(redirected.get("/api/me", {}));
    auto other = Client::create(elsewhere.origin(), std::chrono::seconds(10), setup);
    ASSERT_TRUE(other);
    other->set_bearer("token-of-elsewhere");
    ASSERT_TRUE(other->get("/api/mine", {}));

    const auto requests = elsewhere.requests();
    ASSERT_EQ(requests.size(), 2U);
    EXPECT_EQ(connections_of(requests).size(), 1U);
    EXPECT_FALSE(requests[0].has_header("Authorization"));
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer token-of-elsewhere");
}

TEST(Pool, RequestsFromSeveralThreadsAtOnceEachGetTheirOwnReply) {
    constexpr int kThreads = 6;
    constexpr int kRequestsEach = 20;
    RecordingService service;
    // Each reply names the token its request carried.
    service.respond([](const RecordedRequest& request) {
        return ScriptedReply{200, Json{{"token", request.header("Authorization")}}.dump()};
    });
    const ClientSetup setup{make_pool(), nullptr};
    std::atomic<int> right{0};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string token = "token-" + std::to_string(t);
            for (int i = 0; i < kRequestsEach; ++i) {
                Client client = make_client(service.origin(), setup);
                client.set_bearer(token);
                const auto reply = client.get("/api/me", {});
                right += reply && outcome(reply) == Json{{"token", "Bearer " + token}} ? 1 : 0;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(right, kThreads * kRequestsEach);
    EXPECT_EQ(service.requests().size(), static_cast<size_t>(kThreads * kRequestsEach));
}

}  // namespace
}  // namespace talvirune
