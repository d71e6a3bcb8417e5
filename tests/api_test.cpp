// The client: the one rule for replies, the requests it builds, the watch
// that stops a request and follows an upload.
#include "api.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <thread>
#include <vector>

#include "clients.hpp"
#include "messages.hpp"
#include "pool.hpp"
#include "raw_server.hpp"
#include "recording_service.hpp"
#include "test_support.hpp"
#include "upload_file.hpp"

namespace talvirune {
namespace {

using support::detail;
using support::eventually;
using support::http_reply;
using support::make_client;
using support::make_pool;
using support::nested;
using support::outcome;
using support::RawServer;
using support::RecordingService;
using support::ScriptedReply;
using support::TempDir;

TEST(Reply, OneRuleForEveryStatusAndBody) {
    const std::string deep_ok = nested(128, "[", "]");
    const std::string too_deep = nested(129, "[", "]");
    const std::string objects_too_deep = nested(129, "{\"a\":", "}");
    const std::string nul_in_string("{\"a\":\"x\0y\"}", 11);
    const std::string json_then_nul("{\"a\":1}\0{\"b\":2}", 15);
    const struct {
        const char* name;
        ScriptedReply reply;
        bool succeeds;
        Json printed;
    } cases[] = {
        {"204 empty", {204, ""}, true, Json::parse(R"({"ok":true})")},
        {"200 line feed", {200, "\n", "text/plain"}, true, Json::parse(R"({"ok":true})")},
        {"200 unicode spaces", {200, "\u00A0\u2003", "text/plain"}, true, Json::parse(R"({"ok":true})")},
        {"200 plain text", {200, "OK", "text/plain"}, true, Json::parse(R"({"detail":"OK"})")},
        {"200 array", {200, "[1,2]"}, true, Json::parse("[1,2]")},
        {"200 scalar", {200, " 12 "}, true, Json(12)},
        {"200 text kept untrimmed",
         {200, " not json\n", "text/plain"},
         true,
         Json{{"detail", " not json\n"}}},
        {"502 html",
         {502, "<html><body>Bad gateway</body></html>", "text/html"},
         false,
         Json{{"detail", "<html><body>Bad gateway</body></html>"}}},
        {"404 empty", {404, ""}, false, Json{{"detail", ""}}},
        {"500 white space", {500, " "}, false, Json{{"detail", " "}}},
        {"401 json unsorted",
         {401, R"({"z":1,"detail":"Jeton invalide.","a":[]})"},
         false,
         Json::parse(R"({"a":[],"detail":"Jeton invalide.","z":1})")},
        {"invalid UTF-8", {200, "caf\xe9", "text/plain"}, true, Json{{"detail", "caf\uFFFD"}}},
        {"invalid UTF-8 in JSON", {200, "{\"a\":\"caf\xe9\"}"}, true, Json{{"a", "caf\uFFFD"}}},
        {"too deep",
         {200, std::string(200, '[') + std::string(200, ']')},
         true,
         Json{{"detail", std::string(200, '[') + std::string(200, ']')}}},
        {"1.50 kept as a double", {200, R"({"price":1.50})"}, true, Json{{"price", 1.5}}},
        {"128 levels are JSON", {200, deep_ok}, true, Json::parse(deep_ok)},
        {"129 levels are text", {200, too_deep}, true, Json{{"detail", too_deep}}},
        {"129 objects are text", {200, objects_too_deep}, true, Json{{"detail", objects_too_deep}}},
        {"invalid UTF-8 inside a JSON string",
         {200, "[\"caf\xE9\"]"},
         true,
         Json::array({"caf\xEF\xBF\xBD"})},
        {"invalid UTF-8 in a key", {200, "{\"\xFF\":1}"}, true, Json{{"\xEF\xBF\xBD", 1}}},
        {"invalid UTF-8 text",
         {502, "\xC0\xAF oops \xED\xA0\x80"},
         false,
         Json{{"detail", "\xEF\xBF\xBD\xEF\xBF\xBD oops \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}}},
        // The JSON parser stops at a NUL as at the end of the text.
        {"NUL inside a string", {200, nul_in_string}, true, Json{{"detail", nul_in_string}}},
        {"NUL alone", {200, std::string(1, '\0')}, true, Json{{"detail", std::string(1, '\0')}}},
        {"JSON, then NUL and more", {200, json_then_nul}, true, Json{{"detail", json_then_nul}}},
        {"number beyond a double", {200, R"({"n":1e400})"}, true, Json{{"detail", R"({"n":1e400})"}}},
        {"negative number beyond a double", {404, "-1e400"}, false, Json{{"detail", "-1e400"}}},
        {"integer beyond 64 bits", {200, "18446744073709551616"}, true, Json(18446744073709551616.0)},
        {"duplicate keys, last wins", {200, R"({"a":1,"a":2})"}, true, Json{{"a", 2}}},
        {"lone surrogate escape", {200, R"(["\ud800"])"}, true, Json{{"detail", R"(["\ud800"])"}}},
        {"lone low surrogate escape", {200, R"(["\udc00"])"}, true, Json{{"detail", R"(["\udc00"])"}}},
        {"two values", {200, "{} {}"}, true, Json{{"detail", "{} {}"}}},
        {"cut short", {500, R"({"a":[1,)"}, false, Json{{"detail", R"({"a":[1,)"}}},
    };
    RecordingService& service = RecordingService::shared();
    for (const auto& c : cases) {
        service.reset(c.reply);
        Client client = make_client(service.origin());
        const auto result = client.get("/api/me", {});
        EXPECT_EQ(result.ok(), c.succeeds) << c.name;
        EXPECT_EQ(outcome(result), c.printed) << c.name;
        if (!result) {
            const auto& api = std::get<CliError::Api>(result.error().kind());
            EXPECT_EQ(api.http_status, c.reply.status) << c.name;
        }
        // Whatever came in, the output is UTF-8 and reads back as the same value.
        const auto text = render(outcome(result));
        ASSERT_TRUE(text) << c.name << ": " << detail(text.error());
        EXPECT_EQ(Json::parse(*text), c.printed) << c.name;
    }
}

TEST(Request, UrlPathAndQueryEncoding) {
    const struct {
        const char* name;
        std::string origin_suffix;
        std::string path;
        QueryPairs query;
        const char* target;
    } cases[] = {
        {"no query, no question mark", "", "/api/me", {}, "/api/me"},
        {"origin trailing slashes dropped", "//", "/api/me", {}, "/api/me"},
        {"pairs in order, form-encoded",
         "",
         "/api/listings",
         {{"q", "a b&c=d"}, {"city", "Saint-Étienne"}, {"x", "*-._~+/"}, {"empty", ""}},
         "/api/listings?q=a+b%26c%3Dd&city=Saint-%C3%89tienne&x=*-._%7E%2B%2F&empty="},
        {"slug as one segment",
         "",
         "/api/listings/" + path_segment("a/b?c#d%e é~x_y.z"),
         {},
         "/api/listings/a%2Fb%3Fc%23d%25e%20%C3%A9~x_y.z"},
    };
    RecordingService& service = RecordingService::shared();
    for (const auto& c : cases) {
        service.reset({200, "{}"});
        Client client = make_client(service.origin() + c.origin_suffix);
        ASSERT_TRUE(client.get(c.path, c.query)) << c.name;
        EXPECT_EQ(service.only_request().target, c.target) << c.name;
    }
}

TEST(Request, HeadersOfAJsonBody) {
    RecordingService& service = RecordingService::shared();
    service.reset({201, R"({"id":1})"});
    Client client = make_client(service.origin());
    client.set_bearer("tok\tx");
    ASSERT_TRUE(client.patch_json("/api/x", Json::parse(R"({"b":"é","a":[1,2.5,null]})")));
    const auto request = service.only_request();
    EXPECT_EQ(request.method, "PATCH");
    EXPECT_EQ(request.body, R"({"a":[1,2.5,null],"b":"é"})");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok\tx");
    EXPECT_EQ(request.header("User-Agent"), "talvirune");
    EXPECT_FALSE(request.has_header("Expect"));
}

// A body is compact JSON whose numbers are as exact as the values: integers
// in full, doubles in the fewest digits that read back to them.
TEST(Request, JsonBodiesCarryTheShortestExactNumbers) {
    const struct {
        const char* name;
        Json body;
        const char* sent;
    } cases[] = {
        {"price", Json{{"price", 805897.13868792}}, R"({"price":805897.13868792})"},
        {"fraction", Json::array({0.1837781348120371, 0.1, -2.5}), "[0.1837781348120371,0.1,-2.5]"},
        {"whole double", Json{{"price", 1000.0}}, R"({"price":1000.0})"},
        {"large and small", Json::array({1e300, 1e-7}), "[1e+300,1e-07]"},
        {"integers past a double's precision",
         Json::array({9007199254740993ULL, std::numeric_limits<std::int64_t>::min()}),
         "[9007199254740993,-9223372036854775808]"},
        {"nested, keys sorted", Json::parse(R"({"b":[{},[],null],"a":{"d":true,"c":"x"}})"),
         R"({"a":{"c":"x","d":true},"b":[{},[],null]})"},
        {"escapes", Json("q\" \\ \n\t\x01\x7f / é"), R"("q\" \\ \n\t\u0001 / é")"},
    };
    RecordingService& service = RecordingService::shared();
    for (const auto& c : cases) {
        service.reset({200, "{}"});
        Client client = make_client(service.origin());
        ASSERT_TRUE(client.post_json("/api/x", c.body)) << c.name;
        EXPECT_EQ(service.only_request().body, c.sent) << c.name;
    }
}

TEST(Request, ATokenThatWouldBreakTheHeaderIsNeverSent) {
    RecordingService& service = RecordingService::shared();
    using namespace std::string_literals;
    for (const std::string& token :
         {"tok\r\nX-Injected: 1"s, "tok\nx"s, "to\0k"s, "tok\x7f"s, "tok-SECRET\r\nX-Injected: 1"s}) {
        service.reset({200, "{}"});
        Client client = make_client(service.origin());
        client.set_bearer(token);
        const auto result = client.get("/api/me", {});
        ASSERT_FALSE(result);
        const std::string text = detail(result);
        EXPECT_TRUE(text.starts_with("Impossible de joindre " + service.origin() + " : ")) << text;
        // The token is a secret: the error does not echo it.
        EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
        EXPECT_TRUE(service.requests().empty());
    }
}

TEST(Request, UnreachableServiceIsATransportFailure) {
    Client client = make_client("http://127.0.0.1:1/");
    const auto result = client.remove("/api/x");
    ASSERT_FALSE(result);
    const std::string text = detail(result);
    const std::string unreachable = "Impossible de joindre http://127.0.0.1:1 : ";
    EXPECT_TRUE(text.starts_with(unreachable)) << text;
    EXPECT_GT(text.size(), unreachable.size());
}

TEST(Watch, ARequestCancelledBeforeItStartsSendsNothing) {
    RawServer server({http_reply(200, R"({"n":1})"), http_reply(200, R"({"n":2})")}, RawServer::After::Close);
    const TransferWatch watch{[] { return true; }, nullptr};
    for (const auto& pool : {std::shared_ptr<ConnectionPool>(), make_pool()}) {
        const auto result = make_client(server.origin(), {pool, &watch}).get("/api/me", {});
        ASSERT_FALSE(result);
        EXPECT_EQ(detail(result), texts::kCancelled);
        EXPECT_EQ(std::get<CliError::Message>(result.error().kind()).fault, CliError::Fault::Transport);
    }
    // The service's first connection is the next request's.
    const Json first = outcome(make_client(server.origin()).get("/api/me", {}));
    EXPECT_EQ(first, (Json{{"n", 1}}));
}

// Stopped while it waits for a silent service, or while it sends a file
// the service is reading: the request fails at once, far within its limit,
// and its connection is closed.
TEST(Watch, ARequestCancelledUnderWayEndsAtOnceAndClosesItsConnection) {
    TempDir folder;
    const std::filesystem::path file = folder.path() / "grande.jpg";
    constexpr std::uint64_t kFileSize = std::uint64_t{64} << 20U;
    support::write_file(file, "");
    std::filesystem::resize_file(file, kFileSize);
    const struct {
        const char* name;
        bool upload;
    } cases[] = {
        {"waiting for a reply", false},
        {"sending a file", true},
    };
    for (const auto& c : cases) {
        RawServer server({""}, RawServer::After::Stall);
        std::atomic<bool> stop{false};
        std::uint64_t last_sent = 0;
        const TransferWatch watch{[&] { return stop.load(); },
                                  [&](std::uint64_t sent, std::uint64_t /*total*/) {
                                      last_sent = sent;
                                      stop = stop || sent > 0;
                                  }};
        Client client = make_client(server.origin(), {make_pool(), &watch}, std::chrono::seconds(60));
        std::chrono::steady_clock::time_point asked;
        std::thread stopper;
        if (!c.upload) {
            stopper = std::thread([&] {
                EXPECT_TRUE(eventually([&] { return server.connections() == 1; })) << c.name;
                asked = std::chrono::steady_clock::now();
                stop = true;
            });
        }
        const auto result = c.upload ? client.post_image("/api/listings/x/images",
                                                         std::move(*UploadFile::open(file, std::nullopt)))
                                     : client.get("/api/me", {});
        const auto ended = std::chrono::steady_clock::now();
        if (stopper.joinable()) {
            stopper.join();
            EXPECT_LT(ended - asked, std::chrono::seconds(5)) << c.name;
        }
        EXPECT_EQ(detail(result), texts::kCancelled) << c.name;
        EXPECT_TRUE(eventually([&] { return server.hangups() == 1; })) << c.name;
        if (c.upload) {
            EXPECT_LT(last_sent, kFileSize) << c.name;
        }
    }
}

// A service that takes one connection and reads it at about half a
// megabyte a second, counting the bytes, until the client closes or resets it.
class SlowReader {
public:
    SlowReader() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_TRUE(::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                    ::listen(listener_, 1) == 0 &&
                    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0);
        origin_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
        thread_ = std::thread([this] { read_slowly(); });
    }
    ~SlowReader() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    SlowReader(const SlowReader&) = delete;
    SlowReader& operator=(const SlowReader&) = delete;

    const std::string& origin() const { return origin_; }
    std::uint64_t received() const { return received_; }
    bool ended() const { return ended_; }

private:
    void read_slowly() {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        std::vector<char> buffer(std::size_t{50} << 10U);
        while (!stop_ && !ended_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const ssize_t got = ::recv(connection, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got > 0) {
                received_ += static_cast<std::uint64_t>(got);
            }
            ended_ = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        }
        ::close(connection);
    }

    int listener_ = -1;
    std::string origin_;
    std::atomic<std::uint64_t> received_{0};
    std::atomic<bool> ended_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A cancelled upload once went on reaching the service for seconds: the
// socket closed normally with megabytes still queued. Within a second of
// the cancel the service gets at most a mebibyte more, and then the end.
TEST(Watch, ACancelledUploadStopsOnTheWire) {
    TempDir folder;
    const std::filesystem::path file = folder.path() / "grande.jpg";
    support::write_file(file, std::string(std::size_t{6} << 20U, 'x'));
    SlowReader service;
    std::atomic<bool> stop{false};
    const TransferWatch watch{[&] { return stop.load(); }, nullptr};
    std::uint64_t at_cancel = 0;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        at_cancel = service.received();
        stop = true;
    });
    const auto result = make_client(service.origin(), {nullptr, &watch}, std::chrono::seconds(60))
                            .post_image("/api/x/images", std::move(*UploadFile::open(file, std::nullopt)));
    canceller.join();
    EXPECT_EQ(detail(result), texts::kCancelled);
    const auto cancelled = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return service.ended(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(1));
    EXPECT_LE(service.received() - at_cancel, std::uint64_t{1} << 20U) << "of " << at_cancel;
}

// Told once for each exchange handed to the network, a redirect's too, and
// never for a request that leaves nothing: the server's calls decide by it
// whether the service may have acted.
TEST(Watch, SendingIsToldOfEachExchangeThatLeaves) {
    const std::string redirect =
        "HTTP/1.1 307 Temporary Redirect\r\nLocation: /api/other\r\n"
        "Content-Length: 0\r\nConnection: close\r\n\r\n";
    const struct {
        const char* name;
        std::vector<std::string> replies;
        std::string token;
        bool cancelled;
        int told;
    } cases[] = {
        {"a reply", {http_reply(200, "{}")}, "tok", false, 1},
        {"a refusal", {http_reply(500, "{}")}, "tok", false, 1},
        {"a redirect, then a reply", {redirect, http_reply(200, "{}")}, "tok", false, 2},
        {"cancelled before it starts", {http_reply(200, "{}")}, "tok", true, 0},
        {"a token no header can carry", {http_reply(200, "{}")}, "to\nk", false, 0},
    };
    for (const auto& c : cases) {
        RawServer server(c.replies, RawServer::After::Close);
        int told = 0;
        const TransferWatch watch{[&] { return c.cancelled; }, nullptr, [&] { ++told; }};
        Client client = make_client(server.origin(), {nullptr, &watch});
        client.set_bearer(c.token);
        static_cast<void>(client.post_json("/api/x", Json::object()));
        EXPECT_EQ(told, c.told) << c.name;
        EXPECT_EQ(server.connections(), c.told) << c.name;
    }
}

TEST(Watch, SentRisesToExactlyTheFileSize) {
    TempDir folder;
    RecordingService& service = RecordingService::shared();
    for (const size_t size : {size_t{0}, size_t{1000}, size_t{6} << 20U}) {
        service.reset({201, R"({"id":1})"});
        const std::filesystem::path file = folder.path() / "photo.jpg";
        support::write_file(file, std::string(size, 'x'));
        std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
        const TransferWatch watch{
            nullptr, [&](std::uint64_t sent, std::uint64_t total) { reports.emplace_back(sent, total); }};
        ASSERT_TRUE(make_client(service.origin(), {nullptr, &watch})
                        .post_image("/api/x", std::move(*UploadFile::open(file, std::nullopt))))
            << size;
        ASSERT_FALSE(reports.empty()) << size;
        EXPECT_EQ(reports.front().first, 0U) << size;
        EXPECT_EQ(reports.back().first, size) << size;
        for (size_t i = 0; i < reports.size(); ++i) {
            EXPECT_EQ(reports[i].second, size) << size;
            EXPECT_TRUE(i == 0 || reports[i].first > reports[i - 1].first) << size << " at " << i;
        }
        EXPECT_EQ(service.only_request().files.at(0).content.size(), size);
    }
}

}  // namespace
}  // namespace talvirune
