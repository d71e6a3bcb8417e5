// The environment and standard streams of the built program: odd folders
// and variables, huge token files, memory limits, a trust folder without
// hash links and output that cannot be written end with an error, never a
// crash.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "commands.hpp"
#include "messages.hpp"
#include "raw_server.hpp"
#include "test_support.hpp"

namespace talvirune {
namespace {

using support::http_reply;
using support::in_child;
using support::in_private_world;
using support::kNoToken;
using support::loopback_up;
using support::Output;
using support::TempDir;

// With a libcurl older than the options it sets, the program says which
// version it needs instead of failing every request with libcurl's "unknown
// option". A preloaded library stands in for the old one.
TEST(HostileEnvironment, AnOldLibcurlIsNamed) {
    TempDir home;
    support::write_file(home.path() / ".config" / "talvirune" / "token", "tok");
    const auto result =
        support::run_program({"me"}, {{"HOME", home.path().native()},
                                      {"LD_PRELOAD", TALVIRUNE_OLD_LIBCURL},
                                      // The sanitizers' runtime would want to be loaded first.
                                      {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                                      // Should the check fail, nothing leaves the machine.
                                      {"https_proxy", "http://127.0.0.1:1"}});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.out,
              *render(Json{{"detail",
                            "La bibliothèque libcurl 7.81.0 est trop ancienne : talvirune a besoin de "
                            "libcurl 7.87.0 ou plus récente."}}));
    EXPECT_EQ(result.err, "");
}

TEST(HostileEnvironment, EndsWithAnError) {
    TempDir home;
    const std::string long_folder = "/tmp/" + std::string(5000, 'x');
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
        const auto result = support::run_program(c.args, c.env);
        EXPECT_EQ(result.status, 1) << c.name << result.err;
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
    support::write_file(token, "tok");
    std::filesystem::resize_file(token, std::uintmax_t{1} << 30U);
    const auto result = support::run_program({"me"}, {{"XDG_CONFIG_HOME", home.path().native()}},
                                             {.address_space = std::uint64_t{128} << 20U});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.out,
              *render(Json{{"detail", "Le fichier de jeton dépasse 64 Kio : " + token.native()}}));
    EXPECT_EQ(result.err, "");
}

// Waits up to five seconds for a TCP listener on 127.0.0.1:`port`.
bool listening(int port) {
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

// `in_private_world`, served on port 443 by openssl's s_server with
// `server_options`, from the folder `pki`/www.
std::string in_served_world(const std::filesystem::path& pki, const std::string& server_options,
                            const std::function<std::string()>& body) {
    std::filesystem::create_directories(pki / "www");
    return in_private_world(pki, [&]() -> std::string {
        const std::string serve = "cd '" + (pki / "www").native() + "' && { openssl s_server -quiet " +
                                  server_options +
                                  " -accept 127.0.0.1:443 -cert ../server.pem -key ../server.key"
                                  " >/dev/null 2>&1 & echo $! >../server.pid; }";
        if (std::system(serve.c_str()) != 0 || !listening(443)) {
            return "skip: cannot start a TLS server";
        }
        std::string report = body();
        ::kill(std::stoi(support::read_file(pki / "server.pid")), SIGTERM);
        return report;
    });
}

// A system whose trust folder holds the bundle file but no hash links: the
// roots must come from the bundle, as with libcurl's own default.
TEST(HostileEnvironment, ATrustFolderWithoutHashLinksStillVerifies) {
    TempDir pki;
    const std::string report = in_served_world(pki.path(), "-www", [&]() -> std::string {
        const auto result = support::run_program({"me"}, {{"HOME", (pki.path() / "home").native()}});
        // openssl's status page, wrapped as text: the chain was verified.
        return result.status == 0 ? std::string() : "run failed: " + result.out;
    });
    if (report.starts_with("skip: ")) {
        GTEST_SKIP() << report;
    }
    EXPECT_EQ(report, "");
}

// An object of `count` members {"m00000000": 0, "m00000001": 1, ...},
// compact and in key order: its own compact form.
std::string many_members(int count) {
    std::string members = "{";
    for (int i = 0; i < count; ++i) {
        std::string key = std::to_string(i);
        key.insert(0, 8 - key.size(), '0');
        members += (i == 0 ? "\"m" : ",\"m") + key + "\":" + std::to_string(i);
    }
    return members + "}";
}

// Memory can run out while a reply is received, read or printed: the run
// still ends with the whole result or the memory message, whatever the
// limit, the reply's shape and its status.
TEST(HostileEnvironment, LargeRepliesUnderMemoryLimitsEndWholeOrWithTheMemoryMessage) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer cannot start in a small address space";
#endif
    constexpr std::size_t kLong = std::size_t{16} << 20U;
    const std::string members = many_members(1'000'000);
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
        std::string text = shape.body;
        const std::string whole = render(*Document::parse(text));
        TempDir pki;
        const std::string report = in_served_world(pki.path(), "-HTTP", [&]() -> std::string {
            std::string failures;
            for (const int status : {200, 403}) {
                support::write_file(pki.path() / "www" / "api" / "me", http_reply(status, shape.body));
                for (const std::uint64_t mib : {48U, 64U, 128U, 144U}) {
                    const auto result = support::run_program(
                        {"me"}, {{"HOME", (pki.path() / "home").native()}}, {.address_space = mib << 20U});
                    const bool whole_result = result.status == (status == 200 ? 0 : 1) && result.out == whole;
                    const bool memory_message = result.status == 1 && result.out == out_of_memory;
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

// The sign-in takes its token from the reply where it stands: a large reply
// is never turned into a tree of values, whose destruction in the middle of
// running out of memory would abort the run. It signs in or ends with the
// memory message, and the token file holds the old token or the new one.
TEST(HostileEnvironment, ALargeLoginReplyUnderMemoryLimitsSignsInOrEndsWithTheMemoryMessage) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer cannot start in a small address space";
#endif
    std::string reply = R"({"token":"tok-new","email":"a@b.fr","is_staff":false,"more":{)";
    for (int i = 0; i < 1'400'000; ++i) {
        reply += (i == 0 ? "\"m" : ",\"m") + std::to_string(i) + "\":" + std::to_string(i);
    }
    reply += "}}";
    const std::string signed_in = *render(Json{{"email", "a@b.fr"}, {"is_staff", false}});
    const std::string out_of_memory = *render(Json{{"detail", "Mémoire insuffisante."}});
    TempDir pki;
    const std::filesystem::path token = pki.path() / "home" / ".config" / "talvirune" / "token";
    const std::string report = in_private_world(pki.path(), [&]() -> std::string {
        // The service, started after the fork: its threads are this child's.
        httplib::SSLServer service((pki.path() / "server.pem").c_str(), (pki.path() / "server.key").c_str());
        service.Post("/api/auth/login", [&](const httplib::Request&, httplib::Response& response) {
            response.set_content(reply, "application/json");
        });
        if (!service.bind_to_port("127.0.0.1", 443)) {
            return "skip: cannot serve on port 443";
        }
        // Bound, the socket already listens: a connection waits for the thread.
        std::thread serving([&] { service.listen_after_bind(); });
        std::string failures;
        for (const std::uint64_t mib : {96U, 128U, 192U, 256U, 512U}) {
            support::write_file(token, "tok");
            const auto result = support::run_program({"login", "--email", "a@b.fr", "--password", "pw"},
                                                     {{"HOME", (pki.path() / "home").native()}},
                                                     {.address_space = mib << 20U});
            const std::string kept = support::read_file(token);
            const bool whole = result.status == 0 && result.out == signed_in && kept == "tok-new";
            const bool memory_message =
                result.status == 1 && result.out == out_of_memory && (kept == "tok" || kept == "tok-new");
            if (!(whole || memory_message) || !result.err.empty()) {
                failures += std::to_string(mib) + " MiB: exit " + std::to_string(result.status) +
                            ", stdout " + result.out.substr(0, 80) + ", stderr " + result.err.substr(0, 200) +
                            ", token " + kept.substr(0, 20) + "\n";
            }
        }
        service.stop();
        serving.join();
        return failures;
    });
    if (report.starts_with("skip: ")) {
        GTEST_SKIP() << report;
    }
    EXPECT_EQ(report, "");
}

// ---------------------------------------------------------------- server

constexpr const char* kPing = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
constexpr const char* kPong = R"({"id":2,"jsonrpc":"2.0","result":{}})";

// The line of a call's result with `text` (the value written compactly)
// and `structured`, as the server writes it.
std::string call_reply(int id, const std::string& text, const std::string& structured, bool is_error) {
    return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{"content":[{"text":)" +
           Json(text).dump() + R"(,"type":"text"}],"isError":)" + (is_error ? "true" : "false") +
           R"(,"structuredContent":)" + structured + "}}";
}

// A call that failed for want of `detail`, of kind `kind`.
std::string call_failure(int id, const std::string& detail, const std::string& kind) {
    const Json error{{"detail", detail}};
    return call_reply(id, kind + " : " + error.dump(), Json{{"error", error}, {"kind", kind}}.dump(), true);
}

// A call that failed for want of `detail`, found by the program itself.
std::string local_failure(int id, const std::string& detail) {
    return call_failure(id, detail, "local");
}

// Whether the call of a line may have sent its request before memory ran
// out: then the service may have acted, and the call's failure says so.
enum class Request : std::uint8_t { NeverSent, MaySend };

// The ways a line with id 1 may end when memory runs out: the line fails,
// or the call does, with its id.
std::vector<std::string> out_of_memory_replies(Request request) {
    return {R"({"error":{"code":-32603,"message":"Mémoire insuffisante."},"id":1,"jsonrpc":"2.0"})",
            call_failure(1, "Mémoire insuffisante.", request == Request::NeverSent ? "local" : "transport")};
}

// Runs the server on `request` (id 1) then a ping, under `mib` MiB of
// address space: "" when it answered `whole` or ran out of memory with the
// request's id, and answered the ping, and ended with status 0 and nothing
// on standard error; else what went wrong.
std::string serve_under_limit(const std::string& request, const std::string& whole, std::uint64_t mib,
                              const std::map<std::string, std::string>& env, Request sent) {
    const auto result = support::run_program({}, env,
                                             {.address_space = mib << 20U,
                                              .program = TALVIRUNE_MCP_BINARY,
                                              .input = request + "\n" + kPing + "\n"});
    auto lines = support::lines_of(result.out);
    // The ping is answered while the call runs: the two replies come in either order.
    if (lines.size() == 2 && lines[0] == kPong) {
        std::swap(lines[0], lines[1]);
    }
    const auto memory = out_of_memory_replies(sent);
    const bool answered = !lines.empty() && (lines[0] == whole || std::find(memory.begin(), memory.end(),
                                                                            lines[0]) != memory.end());
    if (result.status == 0 && result.err.empty() && lines.size() == 2 && answered && lines[1] == kPong) {
        return "";
    }
    return std::to_string(mib) + " MiB: exit " + std::to_string(result.status) + ", " +
           std::to_string(lines.size()) + " lines, first " + (lines.empty() ? "" : lines[0].substr(0, 120)) +
           ", stderr " + result.err + "\n";
}

// A long request line once ended the server: the JSON library's values
// took 64 times the line, and freeing them while memory ran out aborted.
// Whatever the limit, the line is answered or fails with its id, and the
// server goes on. A line past 16 MiB is refused with the id written after
// it, as hosts write it, in less memory than the line takes.
TEST(HostileEnvironment, LongRequestLinesUnderMemoryLimitsAreAnsweredAndTheServerGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer cannot start in a small address space";
#endif
    const auto objects = [](std::size_t mib) {
        std::string list = "[{}";
        list.reserve(mib << 20U);
        while (list.size() + 100 < mib << 20U) {
            list += ",{}";
        }
        return R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":)" + list + "]}}";
    };
    const auto argument = [](std::size_t mib) {
        return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"listings_get",)"
               R"("arguments":{"slug":")" +
               std::string((mib << 20U) - 200, 's') + "\"}}}";
    };
    const auto id_last = [](std::size_t mib) {
        return R"({"method":"tools/call","params":{"name":"listings_get","arguments":{"slug":")" +
               std::string(mib << 20U, 's') + R"("}},"jsonrpc":"2.0","id":1})";
    };
    const std::string pong = R"({"id":1,"jsonrpc":"2.0","result":{}})";
    const std::string no_home = local_failure(1, "La variable HOME est introuvable.");
    const std::string too_long =
        R"({"error":{"code":-32600,"message":"Invalid Request: line longer than 16 MiB"},"id":1,"jsonrpc":"2.0"})";
    const struct {
        const char* name;
        std::string request;
        const std::string& whole;
    } shapes[] = {
        {"4 MiB of empty objects", objects(4), pong},
        {"16 MiB of empty objects", objects(16), pong},
        {"a 4 MiB argument", argument(4), no_home},
        {"a 16 MiB argument", argument(16), no_home},
        {"a 64 MiB line, its id last", id_last(64), too_long},
    };
    for (const auto& shape : shapes) {
        std::string failures;
        for (const std::uint64_t mib : {48U, 64U, 128U, 256U}) {
            failures += serve_under_limit(shape.request, shape.whole, mib, {}, Request::NeverSent);
        }
        EXPECT_EQ(failures, "") << shape.name;
    }
}

// A large reply to a call once ended the server the same way, where the
// command line survives it: the call is answered, its text past the bound
// left out and said to be, or fails with its id, and the server goes on.
// With a gigabyte, it is answered. Its request has left: a failure is of
// kind `transport`, never `local`, which says that nothing changed on the
// service.
TEST(HostileEnvironment, LargeRepliesToTheServerUnderMemoryLimitsAreAnsweredOrFailWithTheirId) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer cannot start in a small address space";
#endif
    constexpr std::size_t kLong = std::size_t{30} << 20U;
    const struct {
        const char* name;
        int status;
        std::string body;
    } shapes[] = {
        {"long string", 200, "{\"s\":\"" + std::string(kLong, 's') + "\"}"},
        {"many members", 200, many_members(1'900'000)},
        {"a refusal with a long string", 403, "{\"detail\":\"" + std::string(kLong, 'd') + "\"}"},
    };
    const std::string request =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"me","arguments":{}}})";
    for (const auto& shape : shapes) {
        std::string text = shape.body;
        // The text block would hold the printed value written compactly.
        const bool refused = shape.status != 200;
        // A failure's text, as a model would read it, begins with its heading.
        const std::string heading = refused ? "service " + std::to_string(shape.status) + " : " : "usage : ";
        const std::size_t bytes =
            (refused ? heading.size() : 0) + Json::parse(render(*Document::parse(text))).dump().size();
        const std::string said = texts::fill(refused ? texts::kFailureTooLarge : texts::kResultTooLarge,
                                             {std::to_string(bytes), "102400"});
        Json structured{{"error", said}, {"max_result_bytes", 102400}, {"result_bytes", bytes}};
        structured["kind"] = refused ? "service" : "usage";
        if (refused) {
            structured["http_status"] = shape.status;
        }
        const std::string whole = call_reply(1, heading + said, structured.dump(), true);
        TempDir pki;
        const std::string report = in_served_world(pki.path(), "-HTTP", [&]() -> std::string {
            support::write_file(pki.path() / "www" / "api" / "me", http_reply(shape.status, shape.body));
            const std::map<std::string, std::string> env{{"HOME", (pki.path() / "home").native()}};
            std::string failures;
            for (const std::uint64_t mib : {128U, 256U, 1024U}) {
                failures += serve_under_limit(request, whole, mib, env, Request::MaySend);
            }
            // With a gigabyte, the command line's result is whole: the server answers.
            const auto result = support::run_program({}, env,
                                                     {.address_space = std::uint64_t{1} << 30U,
                                                      .program = TALVIRUNE_MCP_BINARY,
                                                      .input = request});
            if (result.out != whole + "\n") {
                failures += "1 GiB: not whole: " + result.out.substr(0, 120) + "\n";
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
            const auto result = support::run_program(c.args, {{"XDG_CONFIG_HOME", ""}}, {.output = output});
            EXPECT_EQ(result.status, c.status) << name;
        }
    }
}

// The server's output lost, to a full disk, a closed output or a host gone:
// it says so on standard error and ends with status 1, never a quiet
// success.
TEST(DeadOutput, TheServerSaysSoAndEndsWithStatus1) {
    for (const Output output : {Output::Full, Output::Closed, Output::BrokenPipe}) {
        const auto result = support::run_program(
            {}, {}, {.output = output, .program = TALVIRUNE_MCP_BINARY, .input = std::string(kPing) + "\n"});
        EXPECT_EQ(result.status, 1) << static_cast<int>(output);
        if (output == Output::Full) {
            EXPECT_EQ(
                result.err,
                "talvirune-mcp : écriture sur la sortie standard impossible : No space left on device\n");
        }
    }
}

}  // namespace
}  // namespace talvirune
