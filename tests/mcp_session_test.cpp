// `serve` and the session it runs: lines read and answered as they come,
// calls on threads of their own beside the pings, their bounds, their
// cancellation and progress, batches, the client's roots asked for and
// waited on, and a lost output.
#include "mcp_session.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "args.hpp"
#include "mcp.hpp"
#include "mcp_fixture.hpp"
#include "messages.hpp"
#include "recording_service.hpp"
#include "test_support.hpp"
#include "tools.hpp"

namespace talvirune {
namespace {

using support::call_line;
using support::error_of;
using support::kListingsPage;
using support::Protocol;
using support::RecordingService;
using support::ScriptedReply;
using support::with_jq;
using support::without_messages;

// ----------------------------------------------------------------- serve

// What `serve` writes for the bytes `input`, read from a file.
std::string served(mcp::Dispatcher& server, const std::string& input) {
    support::TempDir folder;
    support::write_file(folder.path() / "in", input);
    const int fd = ::open((folder.path() / "in").c_str(), O_RDONLY);
    std::FILE* out = std::fopen((folder.path() / "out").c_str(), "w");
    mcp::serve(server, fd, out);
    ::close(fd);
    std::fclose(out);
    return support::read_file(folder.path() / "out");
}

TEST_F(Protocol, ServeAnswersLineByLineRefusesALongLineWholeAndEndsAtTheInputsEnd) {
    const std::string ping = R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})";
    const std::string pong = R"({"id":1,"jsonrpc":"2.0","result":{}})";
    const auto too_long = [](const std::string& id) {
        return R"({"error":{"code":-32600,"message":"Invalid Request: line longer than 16 MiB"},"id":)" + id +
               R"(,"jsonrpc":"2.0"})";
    };
    const std::string refused = too_long("null");
    struct Case {
        const char* what;
        std::string input;
        std::string output;
    };
    const std::string long_text(mcp::kMaxLineBytes, 'a');
    const std::string long_line = "\"" + long_text + "\"";
    // As the official SDK writes a call: its id last, past the limit.
    const auto long_call = [&](const std::string& id) {
        return R"({"method":"tools/call","params":{"name":"me","arguments":{"x":")" + long_text +
               R"("}},"jsonrpc":"2.0","id":)" + id;
    };
    const Case cases[] = {
        {"two lines", ping + "\n" + ping + "\n", pong + "\n" + pong + "\n"},
        {"a last line without its line feed", ping + "\n" + ping, pong + "\n" + pong + "\n"},
        {"a line past the limit, then one more", long_line + "\n" + ping + "\n",
         refused + "\n" + pong + "\n"},
        {"a line past the limit at the end", ping + "\n" + long_line, pong + "\n" + refused + "\n"},
        {"a call past the limit, its id last", long_call("7") + "}\n" + ping + "\n",
         too_long("7") + "\n" + pong + "\n"},
        {"a call past the limit, its id a string, at the end", long_call(R"("c-\u00e9")") + "}",
         too_long(R"("c-é")") + "\n"},
        {"a line just at the limit", std::string(mcp::kMaxLineBytes - 1, ' ') + "1\n" + ping + "\n",
         R"({"error":{"code":-32600,"message":"Invalid Request: not a JSON object"},"id":null,"jsonrpc":"2.0"})"
         "\n" +
             pong + "\n"},
        {"nothing", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(served(server_, c.input), c.output);
    }
}

TEST_F(Protocol, ServeStopsWhenTheOutputIsClosedAndSaysWhy) {
    std::signal(SIGPIPE, SIG_IGN);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    ::close(pipe_ends[0]);
    std::FILE* out = ::fdopen(pipe_ends[1], "w");
    support::TempDir folder;
    std::string input;
    for (int i = 0; i < 100000; ++i) {
        input += R"({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})"
                 "\n";
    }
    support::write_file(folder.path() / "in", input);
    const int fd = ::open((folder.path() / "in").c_str(), O_RDONLY);
    // Returns rather than answering each line into the void.
    EXPECT_EQ(mcp::serve(server_, fd, out), EPIPE);
    off_t left = ::lseek(fd, 0, SEEK_CUR);
    EXPECT_LT(left, static_cast<off_t>(input.size()));
    ::close(fd);
    std::fclose(out);
}

// An input left non-blocking by whoever passed it has nothing yet, which is
// not its end: the server waits for the line.
TEST_F(Protocol, ServeWaitsForANonBlockingInput) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    ASSERT_EQ(::fcntl(pipe_ends[0], F_SETFL, ::fcntl(pipe_ends[0], F_GETFL) | O_NONBLOCK), 0);
    std::thread host([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::string_view ping = R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})"
                                      "\n";
        EXPECT_EQ(::write(pipe_ends[1], ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
        ::close(pipe_ends[1]);
    });
    support::TempDir folder;
    std::FILE* out = std::fopen((folder.path() / "out").c_str(), "w");
    EXPECT_EQ(mcp::serve(server_, pipe_ends[0], out), 0);
    host.join();
    ::close(pipe_ends[0]);
    std::fclose(out);
    EXPECT_EQ(support::read_file(folder.path() / "out"), R"({"id":1,"jsonrpc":"2.0","result":{}})"
                                                         "\n");
}

// --------------------------------------------------------------- a session

// A host at the other end of `serve`, which runs on a thread of its own:
// it writes the server's input and reads its output line by line.
class Host {
public:
    explicit Host(mcp::Dispatcher& server) {
        int to_server[2];
        int from_server[2];
        EXPECT_EQ(::pipe(to_server), 0);
        EXPECT_EQ(::pipe(from_server), 0);
        input_ = to_server[1];
        output_ = from_server[0];
        thread_ = std::thread([this, &server, in = to_server[0], out = from_server[1]] {
            std::FILE* stream = ::fdopen(out, "w");
            status_ = mcp::serve(server, in, stream);
            std::fclose(stream);
            ::close(in);
        });
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    ~Host() {
        end();
        lose_output();
    }

    void send(const std::string& line) {
        const std::string whole = line + "\n";
        EXPECT_EQ(::write(input_, whole.data(), whole.size()), static_cast<ssize_t>(whole.size()));
    }
    // The next line the server writes, parsed; null when none comes within
    // ten seconds or the output ended.
    Json next() {
        while (pending_.find('\n') == std::string::npos) {
            pollfd ready{output_, POLLIN, 0};
            std::array<char, 4096> chunk{};
            if (::poll(&ready, 1, 10000) != 1) {
                return nullptr;
            }
            const ssize_t count = ::read(output_, chunk.data(), chunk.size());
            if (count <= 0) {
                return nullptr;
            }
            pending_.append(chunk.data(), static_cast<std::size_t>(count));
        }
        const std::size_t end = pending_.find('\n');
        Json line = Json::parse(pending_.substr(0, end));
        pending_.erase(0, end + 1);
        return line;
    }
    // Reads no more: the server's next write fails.
    void lose_output() {
        if (output_ >= 0) {
            ::close(output_);
            output_ = -1;
        }
    }
    // Ends the server's input and waits for `serve`: what it returned.
    int end() {
        if (input_ >= 0) {
            ::close(input_);
            input_ = -1;
            thread_.join();
        }
        return status_;
    }
    // Every line written after those read, once the server ended.
    std::vector<Json> rest() {
        std::vector<Json> lines;
        for (Json line = next(); !line.is_null(); line = next()) {
            lines.push_back(std::move(line));
        }
        return lines;
    }

private:
    int input_ = -1;
    int output_ = -1;
    int status_ = -1;
    std::string pending_;
    std::thread thread_;
};

// Makes the service hold its replies until released: a service that does
// not answer yet. Released at the latest when it ends, and the service
// then answers as it did before a test set it.
class Gate {
public:
    Gate(RecordingService& service, ScriptedReply reply) : service_(service) {
        service_.respond([released = released_, reply](const support::RecordedRequest&) {
            released.wait();
            return reply;
        });
    }
    ~Gate() {
        release();
        service_.reset();
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    void release() {
        if (!done_) {
            done_ = true;
            promise_.set_value();
        }
    }

private:
    RecordingService& service_;
    std::promise<void> promise_;
    std::shared_future<void> released_ = promise_.get_future().share();
    bool done_ = false;
};

std::string ping_line(int id) {
    return R"({"jsonrpc": "2.0", "id": )" + std::to_string(id) + R"(, "method": "ping"})";
}
Json pong(int id) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", Json::object()}};
}
std::string cancel_line(int id) {
    return R"({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": )" +
           std::to_string(id) + "}}";
}

// Starts a session whose client has roots: the `roots/list` the server
// then asks, unanswered.
Json start_with_roots(Host& host) {
    host.send(
        R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-06-18",)"
        R"( "capabilities": {"roots": {"listChanged": true}}}})");
    EXPECT_EQ(host.next()["id"], 1);
    host.send(R"({"jsonrpc": "2.0", "method": "notifications/initialized"})");
    Json asked = host.next();
    EXPECT_EQ(asked["method"], "roots/list");
    return asked;
}
// The client's answer to the `roots/list` whose id is `id`.
std::string roots_line(const Json& id, const std::vector<std::string>& uris) {
    Json list = Json::array();
    for (const std::string& uri : uris) {
        list.push_back({{"uri", uri}, {"name", "r"}});
    }
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"roots", list}}}}.dump();
}
std::string upload_line(int id, const std::filesystem::path& file) {
    return call_line(id, "images_add", Json{{"slug", "s"}, {"file", file.native()}}.dump());
}
// The description of `images_add` in the result of `tools/list` `listed`.
std::string upload_description(const Json& listed) {
    for (const Json& tool : listed["tools"]) {
        if (tool["name"] == "images_add") {
            return tool["description"];
        }
    }
    return "";
}
// What that description ends with when `folder` alone is allowed.
std::string allowing(const std::filesystem::path& folder) {
    return " Ne lit que les fichiers de ces dossiers et de leurs sous-dossiers, sur la machine du serveur "
           ": " +
           std::filesystem::canonical(folder).native() + ".";
}

// What the server writes when the tools it lists change.
const Json kListChanged = R"({"jsonrpc": "2.0", "method": "notifications/tools/list_changed"})"_json;

// Whether the service received `count` requests within ten seconds.
bool received(const RecordingService& service, std::size_t count) {
    for (int tries = 0; tries < 1000 && service.requests().size() < count; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return service.requests().size() >= count;
}

std::vector<Json> ids_of(const std::vector<Json>& lines) {
    std::vector<Json> ids;
    for (const Json& line : lines) {
        ids.push_back(line["id"]);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Calls run side by side while pings are answered; the end of the input
// waits for the calls still running, which are all answered.
TEST_F(Protocol, ASessionAnswersWhileCallsRunAndAnswersThemAllAtTheEnd) {
    sign_in();
    Gate gate(service_, {200, R"({"email": "x@example.fr"})"});
    Host host(server_);
    host.send(call_line(1, "me"));
    host.send(call_line(2, "me"));
    // A cancellation of a call that is not running changes nothing.
    host.send(cancel_line(5));
    host.send(ping_line(3));
    EXPECT_EQ(host.next(), R"({"jsonrpc": "2.0", "id": 3, "result": {}})"_json);
    EXPECT_TRUE(received(service_, 2));  // both at once, neither answered yet
    gate.release();
    EXPECT_EQ(host.end(), 0);
    const auto replies = host.rest();
    EXPECT_EQ(ids_of(replies), (std::vector<Json>{1, 2}));
    for (const Json& reply : replies) {
        EXPECT_EQ(reply["result"]["structuredContent"]["email"], "x@example.fr");
    }
}

// A call cancelled while its request waits is never answered, and the
// server goes on.
TEST_F(Protocol, ACancelledCallIsNeverAnswered) {
    sign_in();
    Gate gate(service_, {200, "{}"});
    Host host(server_);
    host.send(call_line(1, "me"));
    ASSERT_TRUE(received(service_, 1));
    host.send(cancel_line(1));
    host.send(ping_line(2));
    EXPECT_EQ(host.next()["id"], 2);
    EXPECT_EQ(host.end(), 0);
    EXPECT_EQ(host.rest(), std::vector<Json>());
}

// An id may not be used again while its call runs: a cancellation would
// not know which to stop.
TEST_F(Protocol, AnIdOfACallStillRunningIsRefused) {
    sign_in();
    Gate gate(service_, {200, "{}"});
    Host host(server_);
    host.send(call_line(1, "me"));
    ASSERT_TRUE(received(service_, 1));
    host.send(call_line(1, "me"));
    EXPECT_EQ(without_messages(host.next()), error_of(1, mcp::ErrorCode::InvalidRequest));
    gate.release();
    EXPECT_EQ(host.end(), 0);
    const auto rest = host.rest();
    ASSERT_EQ(rest.size(), 1U);
    EXPECT_EQ(rest[0]["result"]["isError"], false);
    EXPECT_EQ(service_.requests().size(), 1U);
}

// Past the calls that run and those that wait, a call fails at once rather
// than keep the server from reading: a ping is still answered.
TEST_F(Protocol, ACallPastTheBoundFailsAtOnceAndPingsAreStillAnswered) {
    sign_in();
    Gate gate(service_, {200, "{}"});
    Host host(server_);
    const int bound = static_cast<int>(mcp::kCallsAtOnce + mcp::kCallsWaiting);
    for (int id = 1; id <= bound + 1; ++id) {
        host.send(call_line(id, "me"));
    }
    host.send(ping_line(100));
    const Json refused = host.next();
    EXPECT_EQ(refused["id"], bound + 1);
    EXPECT_EQ(refused["result"]["structuredContent"],
              (Json{{"error",
                     {{"detail",
                       "Trop d'appels en cours : 4 s'exécutent et 16 attendent. Réessaie "
                       "quand l'un d'eux a répondu."}}},
                    {"kind", "local"}}));
    EXPECT_EQ(host.next()["id"], 100);
    EXPECT_TRUE(received(service_, mcp::kCallsAtOnce));
    gate.release();
    EXPECT_EQ(host.end(), 0);
    EXPECT_EQ(host.rest().size(), static_cast<std::size_t>(bound));
}

// A call cancelled before its turn leaves its place at once and never
// starts: with every waiting call cancelled, a new one is let in.
TEST_F(Protocol, CancelledWaitingCallsLeaveTheirPlacesAndNeverStart) {
    sign_in();
    Gate gate(service_, {200, "{}"});
    Host host(server_);
    const int running = static_cast<int>(mcp::kCallsAtOnce);
    const int bound = static_cast<int>(mcp::kCallsAtOnce + mcp::kCallsWaiting);
    for (int id = 1; id <= bound; ++id) {
        host.send(call_line(id, "me"));
    }
    ASSERT_TRUE(received(service_, mcp::kCallsAtOnce));
    for (int id = running + 1; id <= bound; ++id) {
        host.send(cancel_line(id));
    }
    host.send(call_line(bound + 1, "me"));
    host.send(ping_line(100));
    EXPECT_EQ(host.next()["id"], 100);
    gate.release();
    EXPECT_EQ(host.end(), 0);
    const auto rest = host.rest();
    EXPECT_EQ(ids_of(rest), (std::vector<Json>{1, 2, 3, 4, bound + 1}));
    for (const Json& reply : rest) {
        EXPECT_EQ(reply["result"]["isError"], false);
    }
    EXPECT_EQ(service_.requests().size(), mcp::kCallsAtOnce + 1);
}

void initialize_for_batches(Host& host) {
    host.send(
        R"({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {"protocolVersion": "2025-03-26"}})");
    EXPECT_EQ(host.next()["result"]["protocolVersion"], "2025-03-26");
}

std::string batch_of(const std::vector<std::string>& members) {
    std::string batch;
    for (const std::string& member : members) {
        batch += (batch.empty() ? "[" : ", ") + member;
    }
    return batch + "]";
}

// A batch's calls take their places among all the others: past the bound
// one is refused at once inside its batch's one reply, the reading never
// waits for room, and a batch is answered, in order, once its last call
// ends; a call cancelled is left out.
TEST_F(Protocol, ABatchsCallsShareTheBoundAndNeverHoldTheReadingUp) {
    sign_in();
    Gate gate(service_, {200, R"({"email": "x@example.fr"})"});
    Host host(server_);
    initialize_for_batches(host);
    const int bound = static_cast<int>(mcp::kCallsAtOnce + mcp::kCallsWaiting);
    host.send(batch_of({ping_line(100), call_line(1, "me"), call_line(2, "me")}));
    for (int id = 3; id <= bound; ++id) {
        host.send(batch_of({call_line(id, "me")}));
    }
    host.send(batch_of({call_line(bound + 1, "me"), ping_line(101)}));
    host.send(batch_of({call_line(bound + 2, "me")}));
    host.send(ping_line(102));
    const auto too_many = [](int id) {
        const Json detail{{"detail",
                           "Trop d'appels en cours : 4 s'exécutent et 16 attendent. Réessaie quand l'un "
                           "d'eux a répondu."}};
        return Json{{"jsonrpc", "2.0"},
                    {"id", id},
                    {"result",
                     {{"content", {{{"text", "local : " + detail.dump()}, {"type", "text"}}}},
                      {"isError", true},
                      {"structuredContent", {{"error", detail}, {"kind", "local"}}}}}};
    };
    EXPECT_EQ(host.next(), Json::array({too_many(bound + 1), pong(101)}));
    EXPECT_EQ(host.next(), Json::array({too_many(bound + 2)}));
    EXPECT_EQ(host.next()["id"], 102);
    ASSERT_TRUE(received(service_, mcp::kCallsAtOnce));
    // One running, one waiting, each the only call of its batch's or not.
    host.send(cancel_line(2));
    host.send(cancel_line(5));
    host.send(ping_line(103));
    EXPECT_EQ(host.next()["id"], 103);
    gate.release();
    EXPECT_EQ(host.end(), 0);
    const auto rest = host.rest();
    ASSERT_EQ(rest.size(), static_cast<std::size_t>(bound - 2));
    std::vector<Json> ids;
    for (const Json& batch : rest) {
        ASSERT_TRUE(batch.is_array());
        if (batch.size() == 2) {
            EXPECT_EQ(batch[0], pong(100));
            EXPECT_EQ(batch[1]["id"], 1);
        }
        ids.push_back(batch.back()["id"]);
        EXPECT_EQ(batch.back()["result"]["structuredContent"]["email"], "x@example.fr");
    }
    std::sort(ids.begin(), ids.end());
    std::vector<Json> expected;
    for (int id = 1; id <= bound; ++id) {
        if (id != 2 && id != 5) {
            expected.emplace_back(id);
        }
    }
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(service_.requests().size(), static_cast<std::size_t>(bound - 1));
}

// Once the output is lost nothing more is sent: the calls of the batches
// running stop, and those of the batches waiting never start.
TEST_F(Protocol, ALostOutputStopsTheBatchesStillWaiting) {
    std::signal(SIGPIPE, SIG_IGN);
    sign_in();
    Gate gate(service_, {200, "{}"});
    Host host(server_);
    initialize_for_batches(host);
    for (int id = 1; id <= static_cast<int>(mcp::kCallsAtOnce + mcp::kCallsWaiting); ++id) {
        host.send(batch_of({call_line(id, "me")}));
    }
    ASSERT_TRUE(received(service_, mcp::kCallsAtOnce));
    host.lose_output();
    host.send(ping_line(100));
    auto ended = std::async(std::launch::async, [&host] { return host.end(); });
    // The calls running see the loss within a second or so.
    EXPECT_EQ(ended.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    gate.release();
    EXPECT_EQ(ended.get(), EPIPE);
    EXPECT_EQ(service_.requests().size(), mcp::kCallsAtOnce);
}

// An upload that a redirect repeats starts again from 0, but its progress
// never goes back: each value told passes the last one.
TEST_F(Protocol, ProgressNeverGoesBackWhenARedirectRepeatsTheUpload) {
    sign_in();
    const auto photo = folder_.path() / "photo.jpg";
    const std::size_t size = std::size_t{4} << 20U;
    support::write_file(photo, "\xFF\xD8\xFF\xE0" + std::string(size - 4, 'p'));
    mcp::Dispatcher server([this]() -> Result<Context> { return context_; }, tool_table(command_tree()),
                           support::allowed_folders({folder_.path()}));
    auto uploads = std::make_shared<std::atomic<int>>(0);
    service_.respond([uploads](const support::RecordedRequest& request) {
        if ((*uploads)++ > 0) {
            return ScriptedReply{201, R"({"id": 1})"};
        }
        // Long enough for the repeated upload's first steps to be told.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return ScriptedReply{307, "", "application/json", request.target};
    });
    Host host(server);
    const Json call{{"jsonrpc", "2.0"},
                    {"id", 1},
                    {"method", "tools/call"},
                    {"params",
                     {{"name", "images_add"},
                      {"arguments", {{"slug", "s"}, {"file", photo.native()}}},
                      {"_meta", {{"progressToken", "up"}}}}}};
    host.send(call.dump());
    std::vector<std::uint64_t> told;
    Json line = host.next();
    for (; line.contains("method"); line = host.next()) {
        EXPECT_EQ(line["params"]["progressToken"], "up");
        told.push_back(line["params"]["progress"].get<std::uint64_t>());
    }
    EXPECT_EQ(line["result"]["isError"], false);
    EXPECT_EQ(*uploads, 2);
    ASSERT_FALSE(told.empty());
    for (std::size_t at = 1; at < told.size(); ++at) {
        EXPECT_GT(told[at], told[at - 1]) << "notification " << at;
    }
    EXPECT_EQ(told.back(), size);
    EXPECT_EQ(host.end(), 0);
    service_.reset();
}

// The client's roots are asked for once the session starts and whenever
// they change; only the answer to the last question counts, and only a
// `file` URI of this machine that names a folder exactly opens it to
// uploads: the folder it was when the answer came.
TEST_F(Protocol, TheClientsRootsAreAskedForAndOpenTheirFoldersToUploads) {
    sign_in();
    service_.reset({201, R"({"id": 1})"});
    support::TempDir roots;
    for (const char* folder : {"a b", "local", "other", "later", "allowed", "outside"}) {
        std::filesystem::create_directory(roots.path() / folder);
        support::write_file(roots.path() / folder / "photo.jpg", "\xFF\xD8\xFF\xE0 a JPEG");
    }
    const std::string base = roots.path().native();
    const auto upload_kind = [&](Host& host, const char* folder) {
        host.send(upload_line(9, roots.path() / folder / "photo.jpg"));
        const Json result = host.next()["result"];
        return result["isError"] == true ? result["structuredContent"]["kind"] : Json("sent");
    };
    // `changed`: the folders differ from the last ones, which the tools
    // listed say.
    const auto answer_roots = [&](Host& host, const Json& id, const std::vector<std::string>& uris,
                                  bool changed) {
        host.send(roots_line(id, uris));
        host.send(ping_line(50));  // answered once the roots before it are read
        if (changed) {
            EXPECT_EQ(host.next(), kListChanged);
        }
        EXPECT_EQ(host.next()["id"], 50);
    };
    Host host(server_);
    const Json first = start_with_roots(host);
    answer_roots(host, first["id"],
                 {"file://" + base + "/a%20b", "file://localhost" + base + "/local",
                  // None of these names a folder.
                  "file://elsewhere" + base + "/other", "http://localhost" + base + "/other",
                  "file://" + base + "/other?x", "file://" + base + "/oth%zzer",
                  // A segment that no folder's name can be, once decoded.
                  "file://" + base + "/allowed%2F..%2Foutside", "file://" + base + "/allowed%2f..%2foutside",
                  "file://" + base + "/allowed/%2E%2E/outside", "file://" + base + "/allowed/../outside",
                  "file://" + base + "/allowed/%2e", "file://" + base + "/./allowed",
                  "file://" + base + "/allowed%2F"},
                 true);
    EXPECT_EQ(upload_kind(host, "a b"), "sent");
    EXPECT_EQ(upload_kind(host, "local"), "sent");
    EXPECT_EQ(upload_kind(host, "other"), "usage");
    EXPECT_EQ(upload_kind(host, "outside"), "usage");
    EXPECT_EQ(upload_kind(host, "allowed"), "usage");
    // Changed: asked again; an answer to the earlier question is too late.
    host.send(R"({"jsonrpc": "2.0", "method": "notifications/roots/list_changed"})");
    const Json second = host.next();
    EXPECT_EQ(second["method"], "roots/list");
    EXPECT_NE(second["id"], first["id"]);
    answer_roots(host, first["id"], {"file://" + base + "/other"}, false);
    answer_roots(host, second["id"], {"file://" + base + "/later"}, true);
    EXPECT_EQ(upload_kind(host, "other"), "usage");
    EXPECT_EQ(upload_kind(host, "later"), "sent");
    EXPECT_EQ(upload_kind(host, "a b"), "usage");
    // A link put in the root's place later allows nothing; the folder moved
    // is still the root.
    std::filesystem::rename(roots.path() / "later", roots.path() / "moved");
    std::filesystem::create_directory_symlink(roots.path() / "other", roots.path() / "later");
    EXPECT_EQ(upload_kind(host, "later"), "usage");
    EXPECT_EQ(upload_kind(host, "moved"), "sent");
    EXPECT_EQ(host.end(), 0);
    EXPECT_EQ(service_.requests().size(), 4U);
}

// A call that reads a file and `tools/list`, sent while the client's roots
// are asked for, wait for the answer, which is read meanwhile like the
// pings: the call may read the root, and the list names it.
TEST_F(Protocol, WhatNeedsTheRootsWaitsForTheirAnswer) {
    sign_in();
    service_.reset({201, R"({"id": 1})"});
    support::TempDir root;
    support::write_file(root.path() / "photo.jpg", "\xFF\xD8\xFF\xE0 a JPEG");
    Host host(server_);
    const Json asked = start_with_roots(host);
    host.send(upload_line(2, root.path() / "photo.jpg"));
    host.send(R"({"jsonrpc": "2.0", "id": 3, "method": "tools/list"})");
    host.send(ping_line(4));
    EXPECT_EQ(host.next()["id"], 4);
    // A host slow to answer.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(service_.requests().empty());
    host.send(roots_line(asked["id"], {"file://" + root.path().native()}));
    std::vector<Json> replies = {host.next(), host.next(), host.next()};
    std::erase(replies, kListChanged);
    ASSERT_EQ(replies.size(), 2U);
    std::sort(replies.begin(), replies.end(), [](const Json& a, const Json& b) { return a["id"] < b["id"]; });
    EXPECT_EQ(replies[0]["id"], 2);
    EXPECT_EQ(replies[0]["result"]["structuredContent"], (Json{{"id", 1}}));
    EXPECT_EQ(replies[1]["id"], 3);
    const std::string description = upload_description(replies[1]["result"]);
    EXPECT_TRUE(description.ends_with(allowing(root.path()))) << description;
    EXPECT_EQ(host.end(), 0);
    EXPECT_EQ(service_.requests().size(), 1U);
}

// Roots that never come are waited for no longer than `kRootsWait`: then
// what waited is decided with the folders known, here the operator's.
TEST_F(Protocol, WhatNeedsTheRootsIsDecidedWithTheFoldersKnownWhenTheyDoNotCome) {
    sign_in();
    service_.reset({201, R"({"id": 1})"});
    support::TempDir allowed;
    support::write_file(allowed.path() / "photo.jpg", "\xFF\xD8\xFF\xE0 a JPEG");
    mcp::Dispatcher server([this]() -> Result<Context> { return context_; }, tool_table(command_tree()),
                           support::allowed_folders({allowed.path()}));
    Host host(server);
    start_with_roots(host);
    const auto sent = std::chrono::steady_clock::now();
    host.send(R"({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})");
    host.send(upload_line(3, allowed.path() / "photo.jpg"));
    host.send(ping_line(4));
    EXPECT_EQ(host.next()["id"], 4);
    std::vector<Json> replies = {host.next(), host.next()};
    EXPECT_LT(std::chrono::steady_clock::now() - sent, mcp::kRootsWait + std::chrono::seconds(3));
    std::sort(replies.begin(), replies.end(), [](const Json& a, const Json& b) { return a["id"] < b["id"]; });
    EXPECT_EQ(replies[0]["id"], 2);
    const std::string description = upload_description(replies[0]["result"]);
    EXPECT_TRUE(description.ends_with(allowing(allowed.path()))) << description;
    EXPECT_EQ(replies[1]["id"], 3);
    EXPECT_EQ(replies[1]["result"]["structuredContent"], (Json{{"id", 1}}));
    EXPECT_EQ(host.end(), 0);
}

// `images_add` is listed while a folder is allowed, naming them all; a
// client that listens is told when the roots change that, and only then.
TEST_F(Protocol, TheListFollowsTheFoldersImagesAddMayRead) {
    support::TempDir roots;
    for (const char* folder : {"a", "b"}) {
        std::filesystem::create_directory(roots.path() / folder);
    }
    const std::string base = "file://" + roots.path().native();
    Host host(server_);
    const Json first = start_with_roots(host);
    const auto listed = [&](int id) {
        host.send(R"({"jsonrpc": "2.0", "id": )" + std::to_string(id) + R"(, "method": "tools/list"})");
        return host.next()["result"];
    };
    const auto answer = [&](const Json& asked, const std::vector<std::string>& uris) {
        host.send(roots_line(asked["id"], uris));
        host.send(ping_line(50));
        std::vector<Json> lines{host.next()};
        if (lines.back() != pong(50)) {
            lines.push_back(host.next());
        }
        return lines;
    };
    const auto ask_again = [&] {
        host.send(R"({"jsonrpc": "2.0", "method": "notifications/roots/list_changed"})");
        return host.next();
    };
    // No root at first: every call of the tool would be refused.
    EXPECT_EQ(answer(first, {}), std::vector<Json>{pong(50)});
    EXPECT_EQ(upload_description(listed(2)), "");
    EXPECT_EQ(answer(ask_again(), {base + "/a", base + "/b"}), (std::vector<Json>{kListChanged, pong(50)}));
    const std::string both = upload_description(listed(3));
    EXPECT_TRUE(both.ends_with(" : " + std::filesystem::canonical(roots.path() / "a").native() + ", " +
                               std::filesystem::canonical(roots.path() / "b").native() + "."))
        << both;
    // The same folders again change nothing.
    EXPECT_EQ(answer(ask_again(), {base + "/a", base + "/b"}), std::vector<Json>{pong(50)});
    EXPECT_EQ(answer(ask_again(), {base + "/b"}), (std::vector<Json>{kListChanged, pong(50)}));
    EXPECT_TRUE(upload_description(listed(4)).ends_with(allowing(roots.path() / "b")));
    EXPECT_EQ(answer(ask_again(), {}), (std::vector<Json>{kListChanged, pong(50)}));
    EXPECT_EQ(upload_description(listed(5)), "");
    EXPECT_EQ(host.end(), 0);
}

// A cancellation ends a call's wait for the roots: it is never answered,
// and its thread takes the next call at once rather than when the roots
// are due.
TEST_F(Protocol, ACancelledCallStopsWaitingForTheRoots) {
    sign_in();
    service_.reset({200, R"({"email": "x@example.fr"})"});
    Host host(server_);
    start_with_roots(host);
    const int waiting = static_cast<int>(mcp::kCallsAtOnce);
    for (int id = 1; id <= waiting; ++id) {
        host.send(upload_line(10 + id, folder_.path() / "photo.jpg"));
    }
    host.send(call_line(20, "me"));
    host.send(ping_line(21));
    EXPECT_EQ(host.next()["id"], 21);
    // Long enough for a call that did not wait to have been answered.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto cancelled = std::chrono::steady_clock::now();
    for (int id = 1; id <= waiting; ++id) {
        host.send(cancel_line(10 + id));
    }
    EXPECT_EQ(host.next()["id"], 20);
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(2));
    EXPECT_EQ(host.end(), 0);
    EXPECT_EQ(host.rest(), std::vector<Json>());
    EXPECT_EQ(service_.requests().size(), 1U);
}

// A client without roots is never asked for them.
TEST_F(Protocol, AClientWithoutRootsIsNotAskedForThem) {
    Host host(server_);
    host.send(
        R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-06-18",)"
        R"( "capabilities": {}}})");
    host.send(R"({"jsonrpc": "2.0", "method": "notifications/initialized"})");
    host.send(ping_line(2));
    EXPECT_EQ(host.next()["id"], 1);
    EXPECT_EQ(host.next()["id"], 2);
}

// A runaway program ends with a failure within its bounds, while the
// session goes on answering, and later calls are served.
TEST_F(Protocol, ARunawayProgramFailsWithinItsBoundsWhilePingsAreAnswered) {
    sign_in();
    service_.reset({200, kListingsPage});
    const std::string timed_out(texts::kJqTimedOut);
    const std::string out_of_memory(texts::kJqOutOfMemory);
    const std::map<int, std::vector<std::string>> outcomes = {
        {1, {timed_out}},
        {2, {timed_out, out_of_memory}},
        {3, {texts::fill(texts::kJqOutputTooLarge, {std::to_string(mcp::kDefaultMaxResultBytes)})}},
    };
    Host host(server_);
    host.send(call_line(1, "listings_list", with_jq("{}", "def f: f; f")));
    host.send(call_line(2, "listings_list", with_jq("{}", "[range(1e12)]")));
    host.send(call_line(3, "listings_list", with_jq("{}", "repeat(.)")));
    host.send(ping_line(4));
    std::vector<Json> lines(4);
    std::generate(lines.begin(), lines.end(), [&host] { return host.next(); });
    const auto at = [&](int id) {
        return std::find_if(lines.begin(), lines.end(), [id](const Json& line) { return line["id"] == id; });
    };
    ASSERT_NE(at(4), lines.end());
    EXPECT_EQ(*at(4), pong(4));
    // The program stopped at 2 s answers after the ping.
    EXPECT_LT(at(4), at(1));
    for (const auto& [id, expected] : outcomes) {
        SCOPED_TRACE(id);
        ASSERT_NE(at(id), lines.end());
        const Json& result = (*at(id))["result"];
        EXPECT_EQ(result["structuredContent"]["kind"], "usage");
        EXPECT_NE(std::find(expected.begin(), expected.end(), result["structuredContent"]["error"]),
                  expected.end())
            << result.dump();
    }
    host.send(call_line(5, "listings_list", with_jq("{}", ".count")));
    EXPECT_EQ(host.next()["result"]["content"][0]["text"], "3");
    EXPECT_EQ(host.end(), 0);
}

}  // namespace
}  // namespace talvirune
