// Hostile replies and broken transports: whatever the service or the
// network sends, the run ends with the whole reply or a clear failure,
// without a crash, a hang or a lost token.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <variant>

#include "commands.hpp"
#include "raw_server.hpp"
#include "recording_service.hpp"
#include "service_fixture.hpp"
#include "test_support.hpp"

namespace talvirune {
namespace {

using support::detail;
using support::http_reply;
using support::in_child;
using support::loopback_up;
using support::nested;
using support::RawServer;
using support::TempDir;

using HostileService = support::SignedIn;

// A million levels must not overflow the stack while parsing, copying,
// printing or freeing.
TEST_F(HostileService, MillionLevelsOfNestingAreText) {
    // The third case is no valid JSON, since none of its million brackets is closed. The last
    // comes with status 500, so the same depth is also tried on the failure path.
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
        // Only the status decides success here. The 500 case fails, yet its detail must still hold
        // the body byte for byte, like the three replies with status 200.
        EXPECT_EQ(result.ok(), c.status == 200) << c.name;
        // ASSERT leaves the whole test at the first mismatch, so the cases after it do not run.
        ASSERT_EQ(detail(result), c.body) << c.name;
        const auto text = render(support::outcome(result));
        // `text` must hold a value before the next line dereferences it.
        ASSERT_TRUE(text) << c.name;
        // A round trip: the printed outcome has to parse back to an equal value, so the quotes and
        // brackets of the body must survive the printing.
        EXPECT_EQ(Json::parse(*text), support::outcome(result)) << c.name;
    }
}

// A reply is held whole in memory: past 256 MiB its body is not read on.
TEST(BrokenTransport, ReplyBodiesStopPast256MiB) {
    constexpr size_t kMiB = 1024 * 1024;
    // The limit is 256 * 1024 * 1024 = 268435456 bytes, and the two refused bodies exceed it by a
    // single byte. The chunked one announces no total length.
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
        // A run of `x` is not JSON, so a reply that is read comes back as its own text and can be
        // compared with `body` directly.
        const std::string body(c.size, 'x');
        std::string reply = http_reply(200, body);
        if (c.chunked) {
            // Chunk sizes are written in hexadecimal: 268435457 bytes give `10000001`. The whole
            // body is one chunk, and the chunk of size 0 after it ends the reply.
            std::ostringstream size;
            size << std::hex << body.size();
            reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + size.str() + "\r\n" + body +
                    "\r\n0\r\n\r\n";
        }
        // The reply can take a quarter of a gigabyte, so it is moved. It is left unspecified from
        // here on, and only `body` is used below.
        RawServer server({std::move(reply)}, RawServer::After::Close);
        TempDir folder;
        Context context = support::test_context(server.origin(), folder.path());
        // The production limit: a quarter of a gigabyte can take longer than the
        // tests' short one on a busy machine or under the sanitizers.
        context.time_limit = std::chrono::seconds(60);
        // Without a token the command would end with the missing token message and never reach the
        // server.
        support::write_file(context.store.path(), "tok");
        const std::string text = detail(dispatch(Me{}, context));
        // 40 MiB is within the limit, so the detail is the body itself. At 268435457 bytes the
        // detail is the failure, with the server's origin in it.
        const std::string wanted = c.size <= 256 * kMiB ? body
                                                        : "Impossible de joindre " + server.origin() +
                                                              " : réponse de plus de 256 Mio";
        // A plain comparison with a short extract: EXPECT_EQ would print both strings on failure,
        // which here can mean hundreds of megabytes.
        EXPECT_TRUE(text == wanted) << c.name << ": " << text.size() << " bytes: " << text.substr(0, 100);
    }
}

// The announced length sizes the buffer only: the bytes received decide the
// body, and a length past 256 MiB is refused before any is reserved.
TEST(BrokenTransport, AnnouncedLengthOnlySizesTheBody) {
    const std::string refused = "réponse de plus de 256 Mio";
    // In the first case 7 bytes cover `{"a":1}` and leave the second object unread. In the second,
    // 3 of 1000000 bytes arrive, so 999997 are missing. 268435457 is one byte past the limit, and
    // 9223372036854775807 is 2^63 - 1, the largest signed 64-bit value.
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
        // The server closes after its reply, and it is this close that ends the wait for the
        // 999997 missing bytes.
        RawServer server({c.reply}, RawServer::After::Close);
        TempDir folder;
        const Context context = support::test_context(server.origin(), folder.path());
        support::write_file(context.store.path(), "tok");
        const std::string text = detail(dispatch(Me{}, context));
        // Only the end is compared, because a failure's text also names the server's origin. The
        // size check has to come first: with a text shorter than `wanted` the unsigned subtraction
        // would wrap, and `compare` would throw for a position past the end.
        EXPECT_TRUE(text.size() >= c.wanted.size() &&
                    text.compare(text.size() - c.wanted.size(), c.wanted.size(), c.wanted) == 0)
            << c.name << ": " << text;
    }
}

// Lines of `name: x...` of 1 KiB each, `bytes` of them in all.
std::string header_lines(const std::string& name, size_t bytes) {
    // The 4 stands for the colon, the space and the CRLF. For `X-Pad` that gives 1024 - 5 - 4 =
    // 1015 times `x`. A name longer than 1020 characters would make the unsigned subtraction wrap.
    const std::string line = name + ": " + std::string(1024 - name.size() - 4, 'x') + "\r\n";
    std::string lines;
    // Whole lines are added, so 250 KiB gives exactly 250 lines, and a size that is no multiple of
    // 1024 is rounded up to the next line.
    while (lines.size() < bytes) {
        lines += line;
    }
    return lines;
}

// libcurl keeps every header and trailer line of a reply: past 256 KiB in
// all the reply is not read on, even when the lines never end.
TEST(BrokenTransport, HeaderAndTrailerLinesStopPast256KiB) {
    constexpr size_t kKiB = 1024;
    // The blank line that ends the headers is left out, so that a case can add header lines after
    // this.
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n";
    // The leading CRLF closes the headers. Then come the chunk `{}` and the last chunk, without
    // the final CRLF: trailer lines can follow, and each case that is to end adds that CRLF
    // itself.
    const std::string body = "\r\n2\r\n{}\r\n0\r\n";
    const std::string refused = "en-têtes de réponse de plus de 256 Kio";
    // Headers and trailers share one total: 130 + 130 = 260 KiB is refused although neither part
    // passes 256 KiB alone. The lines of an interim status count in it too. The case without end
    // has no final CRLF and its server stalls, so neither the reply nor a close can end it.
    const struct {
        const char* name;
        std::string reply;
        RawServer::After after;
        bool succeeds;
    } cases[] = {
        {"headers under 256 KiB", chunked + header_lines("X-Pad", 250 * kKiB) + body + "\r\n",
         RawServer::After::Close, true},
        {"headers past 256 KiB", chunked + header_lines("X-Pad", 257 * kKiB) + body + "\r\n",
         RawServer::After::Close, false},
        {"trailers past 256 KiB", chunked + body + header_lines("X-Trailer", 257 * kKiB) + "\r\n",
         RawServer::After::Close, false},
        {"trailers without end", chunked + body + header_lines("X-Trailer", 2048 * kKiB),
         RawServer::After::Stall, false},
        {"headers and trailers together",
         chunked + header_lines("X-Pad", 130 * kKiB) + body + header_lines("X-Trailer", 130 * kKiB) + "\r\n",
         RawServer::After::Close, false},
        {"headers of an interim status count",
         "HTTP/1.1 100 Continue\r\n" + header_lines("X-Pad", 257 * kKiB) + "\r\n" + chunked + body + "\r\n",
         RawServer::After::Close, false},
    };
    for (const auto& c : cases) {
        RawServer server({c.reply}, c.after);
        TempDir folder;
        Context context = support::test_context(server.origin(), folder.path());
        // Longer than the tests' usual limit, so that the size ends the request first. A time-out
        // would give another text and fail the comparison below.
        context.time_limit = std::chrono::seconds(20);
        support::write_file(context.store.path(), "tok");
        const auto result = dispatch(Me{}, context);
        EXPECT_EQ(detail(result),
                  c.succeeds ? "success: {}" : "Impossible de joindre " + server.origin() + " : " + refused)
            << c.name;
    }
}

// One line past what libcurl holds of a header line (100 KiB) or of a
// trailer line (4 KiB) is told in the program's words, not as libcurl's
// "Out of memory"; lines just under pass.
TEST(BrokenTransport, OverlongHeaderAndTrailerLinesAreNamed) {
    constexpr size_t kKiB = 1024;
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n";
    const std::string body = "\r\n2\r\n{}\r\n0\r\n";
    // `bytes` counts the whole line, CRLF included: `X-Pad` at 99 KiB is 101376 bytes, of which
    // 101367 are `x`.
    const auto line = [](const std::string& name, size_t bytes) {
        return name + ": " + std::string(bytes - name.size() - 4, 'x') + "\r\n";
    };
    const std::string header = "ligne d'en-tête de réponse de plus de 100 Kio";
    const std::string trailer = "ligne d'en-tête de fin de réponse (trailer) de plus de 4 Kio";
    // Every reply stays well under the 256 KiB allowed for all lines together, so a refusal comes
    // from the length of one line. The last case puts a 1 KiB trailer first, to show that a line
    // that passes does not hide the next one.
    const struct {
        const char* name;
        std::string reply;
        std::string refused;  // empty when the reply is read
    } cases[] = {
        {"header line under 100 KiB", chunked + line("X-Pad", 99 * kKiB) + body + "\r\n", ""},
        {"header line past 100 KiB", chunked + line("X-Pad", 101 * kKiB) + body + "\r\n", header},
        {"header line past 100 KiB, sized",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + line("X-Pad", 101 * kKiB) + "\r\n{}", header},
        {"header line of an interim status",
         "HTTP/1.1 100 Continue\r\n" + line("X-Pad", 101 * kKiB) + "\r\n" + chunked + body + "\r\n", header},
        {"trailer line under 4 KiB", chunked + body + line("X-Trailer", 3 * kKiB) + "\r\n", ""},
        {"trailer line past 4 KiB", chunked + body + line("X-Trailer", 5 * kKiB) + "\r\n", trailer},
        {"trailer line past 4 KiB after a short one",
         chunked + body + line("X-One", kKiB) + line("X-Trailer", 5 * kKiB) + "\r\n", trailer},
    };
    for (const auto& c : cases) {
        RawServer server({c.reply}, RawServer::After::Close);
        TempDir folder;
        Context context = support::test_context(server.origin(), folder.path());
        context.time_limit = std::chrono::seconds(20);
        support::write_file(context.store.path(), "tok");
        // An empty `refused` marks a reply that must be read, and the body of each such reply is
        // `{}`.
        EXPECT_EQ(detail(dispatch(Me{}, context)),
                  c.refused.empty() ? "success: {}"
                                    : "Impossible de joindre " + server.origin() + " : " + c.refused)
            << c.name;
    }
}

// A Content-Length is decimal digits, or a list of the same such value:
// anything else leaves the reply's end unknown ("0x2" would read as an
// empty body, {"ok": true}), and the reply is refused unread.
TEST(BrokenTransport, ContentLengthIsOneDecimalNumber) {
    // `2` and `02` count as the same value, so the numbers are compared and not their text. The
    // Transfer-Encoding case is refused although its length is a valid number. Empty `headers` in
    // the last case select the interim reply built below.
    const struct {
        const char* name;
        std::string headers;
        bool read;
    } cases[] = {
        {"digits", "Content-Length: 2\r\n", true},
        {"spaces and tabs around", "Content-Length: \t 2 \t\r\n", true},
        {"the same value twice", "Content-Length: 2\r\ncontent-length: 02\r\n", true},
        {"a list of the same value", "Content-Length: 2, 2,2\r\n", true},
        {"two values", "Content-Length: 2\r\nContent-Length: 3\r\n", false},
        {"a list of two values", "Content-Length: 2, 3\r\n", false},
        {"a sign", "Content-Length: +2\r\n", false},
        {"hexadecimal", "Content-Length: 0x2\r\n", false},
        {"digits then letters", "Content-Length: 2abc\r\n", false},
        {"negative", "Content-Length: -2\r\n", false},
        {"empty", "Content-Length:\r\n", false},
        {"an empty list element", "Content-Length: 2,\r\n", false},
        {"a space inside", "Content-Length: 1 2\r\n", false},
        {"beside Transfer-Encoding", "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n", false},
        {"in an interim status", "", false},
    };
    for (const auto& c : cases) {
        const bool interim = c.headers.empty();
        // The final status of the interim reply has a valid length of 2, so only the `x` in the
        // 100 Continue can cause the refusal. In the other cases the body follows the headers: one
        // chunk when they say `chunked`, else the two plain bytes `{}`.
        const std::string reply =
            interim ? "HTTP/1.1 100 Continue\r\nContent-Length: x\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: "
                      "2\r\n\r\n{}"
                    : "HTTP/1.1 200 OK\r\n" + c.headers + "\r\n" +
                          (c.headers.find("chunked") != std::string::npos ? "2\r\n{}\r\n0\r\n\r\n" : "{}");
        RawServer server({reply}, RawServer::After::Close);
        TempDir folder;
        const Context context = support::test_context(server.origin(), folder.path());
        support::write_file(context.store.path(), "tok");
        EXPECT_EQ(detail(dispatch(Me{}, context)), c.read
                                                       ? "success: {}"
                                                       : "Impossible de joindre " + server.origin() +
                                                             " : en-tête Content-Length de réponse invalide")
            << c.name;
    }
}

// Each way a connection can break must give a message with the cause in it, must tell a service
// that was never reached from one whose reply was cut, and must leave the token file as it was.
TEST(BrokenTransport, EndsWithTheClientDescription) {
    using After = RawServer::After;
    // In the first case `{"a":` is 5 of 100 announced bytes, so 95 remain. The chunk size `10` is
    // hexadecimal for 16, and again only 5 bytes come.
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
         "Réponse incomplète : délai de 300 ms dépassé"},
        {"status then silence", "HTTP/1.1 200 OK\r\n", After::Stall, true,
         "Réponse incomplète : délai de 300 ms dépassé"},
        {"silence", "", After::Stall, false, "délai de 300 ms dépassé"},
        {"closed without a reply", "", After::Close, false, "Empty reply from server"},
        // An interim status is no reply: the final one never came.
        {"interim status then close", "HTTP/1.1 100 Continue\r\n\r\n", After::Close, false,
         "Empty reply from server"},
        {"early hints then close", "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n",
         After::Close, false, "Empty reply from server"},
        {"interim status then silence", "HTTP/1.1 100 Continue\r\n\r\n", After::Stall, false,
         "délai de 300 ms dépassé"},
        {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", After::Close, false, "HTTP/0.9"},
    };
    for (const auto& c : cases) {
        RawServer server({c.reply}, c.after);
        TempDir folder;
        Context context = support::test_context(server.origin(), folder.path());
        // The expected texts name these 300 ms, so the two must change together.
        context.time_limit = std::chrono::milliseconds(300);
        support::write_file(context.store.path(), "tok");
        const auto result = dispatch(Me{}, context);
        // The error can only be read from a failed result, so a success has to stop the test here.
        ASSERT_FALSE(result) << c.name;
        ASSERT_TRUE(std::holds_alternative<CliError::Message>(result.error().kind())) << c.name;
        const std::string text = detail(result);
        const std::string unreachable = "Impossible de joindre " + server.origin() + " : ";
        // The heading that says the service cannot be joined must be absent once a final status
        // has arrived, even if nothing follows it.
        EXPECT_EQ(text.starts_with(unreachable), !c.reached) << c.name << ": " << text;
        // Some descriptions, such as `HTTP/0.9`, are only a part of the message, so they are
        // searched for anywhere in it.
        EXPECT_NE(text.find(c.description), std::string::npos) << c.name << ": " << text;
        EXPECT_EQ(support::read_file(context.store.path()), "tok") << c.name;
    }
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
    // One attempt of 30 seconds: left to itself, the resolver would wait far longer than the
    // request's limit of one second.
    support::write_file(resolv_conf, "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
    // The namespaces are changed in a child, so the test process keeps its own mounts and network.
    // The child reports by text: empty for success, `skip: ` when the setup is not possible, else
    // the failures.
    const std::string report = in_child([&]() -> std::string {
        // The order matters. The mounts are made private before the bind mount, which could
        // otherwise spread to the machine's own `/etc/resolv.conf`. A new network namespace starts
        // with its loopback down, so it is brought up before anything uses 127.0.0.1.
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
        // Nothing reads from this socket, so the queries stay unanswered. It must remain open
        // until the request has ended.
        if (silent < 0 || ::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return "skip: cannot take port 53";
        }
        // A host name and not an address, so that the request has to ask the name server first.
        Context context = support::test_context("http://service.talvirune.test", folder.path());
        context.time_limit = std::chrono::seconds(1);
        support::write_file(context.store.path(), "tok");
        const auto start = std::chrono::steady_clock::now();
        const auto result = dispatch(Me{}, context);
        // The cast drops fractions: 14.9 seconds count as 14 and pass.
        const auto took =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        std::string failures = result ? "the request succeeded\n" : "";
        // 15 seconds lie between the limit of 1 and the resolver's 30, which leaves a slow machine
        // some room and still shows a run that waited for the resolver.
        if (took.count() >= 15) {
            failures += "the run took " + std::to_string(took.count()) + " s\n";
        }
        return failures;
    });
    // The skip is declared here, in the test process, as the child can only hand back its text.
    if (report.starts_with("skip: ")) {
        GTEST_SKIP() << report;
    }
    EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace talvirune
