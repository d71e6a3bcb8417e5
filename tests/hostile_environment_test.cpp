// The environment and standard streams of the built program: odd folders
// and variables, huge token files, memory limits, a trust folder without
// hash links and output that cannot be written end with an error, never a
// crash.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "raw_server.hpp"
#include "test_support.hpp"

namespace talvirune {
namespace {

using support::http_reply;
using support::in_child;
using support::kNoToken;
using support::loopback_up;
using support::Output;
using support::TempDir;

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

// Runs `body` in a child with private mount and network namespaces where
// talvirune.fr is 127.0.0.1, served over TLS on port 443 by openssl's
// s_server with `server_options`, from the folder `pki`/www. Its
// certificate comes from a test CA, the trust folder's bundle file alone (no
// hash links). The token file of the home folder `pki`/home holds "tok".
// The report is in_child's; "skip: why" where that world cannot be made.
std::string in_served_world(const std::filesystem::path& pki, const std::string& server_options,
                            const std::function<std::string()>& body) {
    if (::geteuid() != 0 || std::system("command -v openssl >/dev/null") != 0) {
        return "skip: needs root for private namespaces, and openssl";
    }
    const std::string make_certs =
        "(cd '" + pki.native() +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=test-ca -keyout ca.key -out ca.pem"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=talvirune.fr"
        " -keyout server.key -out server.csr && echo subjectAltName=DNS:talvirune.fr >san.cnf"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -extfile san.cnf -out server.pem) >/dev/null 2>&1";
    if (std::system(make_certs.c_str()) != 0) {
        return "cannot make the certificates";
    }
    std::filesystem::create_directories(pki / "trust");
    std::filesystem::create_directories(pki / "www");
    std::filesystem::copy_file(pki / "ca.pem", pki / "trust" / "ca-certificates.crt");
    support::write_file(pki / "hosts", "127.0.0.1 talvirune.fr\n");
    support::write_file(pki / "home" / ".config" / "talvirune" / "token", "tok");
    return in_child([&]() -> std::string {
        if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount((pki / "trust").c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0 ||
            ::mount((pki / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
            !loopback_up()) {
            return "skip: cannot set up private namespaces";
        }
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

// Memory can run out while a reply is received, read or printed: the run
// still ends with the whole result or the memory message, whatever the
// limit, the reply's shape and its status.
TEST(HostileEnvironment, LargeRepliesUnderMemoryLimitsEndWholeOrWithTheMemoryMessage) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer cannot start in a small address space";
#endif
    constexpr std::size_t kLong = std::size_t{16} << 20U;
    std::string members = "{";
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

}  // namespace
}  // namespace talvirune
