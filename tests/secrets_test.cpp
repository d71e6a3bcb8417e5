// Secrets: the password and the token stay out of the program's output and
// files, and the token goes to the service's origin alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commands.hpp"
#include "mcp.hpp"
#include "messages.hpp"
#include "recording_service.hpp"
#include "service_fixture.hpp"
#include "test_support.hpp"

namespace talvirune {
namespace {

using support::detail;
using support::entries;
using support::RecordedRequest;
using support::RecordingService;
using support::ScriptedReply;
using support::TempDir;

using ServiceTest = support::SignedIn;

// Every file under `folder` whose content holds `secret`.
std::vector<std::string> files_holding(const std::filesystem::path& folder, const std::string& secret) {
    std::vector<std::string> found;
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_regular_file(ignored) &&
            support::read_file(it->path()).find(secret) != std::string::npos) {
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
    const std::map<std::string, std::string> env{{"HOME", home.path().native()},
                                                 {"https_proxy", "http://127.0.0.1:1"},
                                                 {"PATH", "/usr/bin:/bin"},
                                                 {"SSLKEYLOGFILE", key_log.native()}};
    const std::filesystem::path token_file = home.path() / ".config" / "talvirune" / "token";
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
        support::write_file(token_file, token);
        const auto result = support::run_program(args, env);
        const std::string name = args[0] + (args.size() > 1 ? " " + args[1] : "");
        for (const std::string& secret : {password, token}) {
            EXPECT_EQ(result.out.find(secret), std::string::npos) << name << " printed: " << result.out;
            EXPECT_EQ(result.err.find(secret), std::string::npos) << name << " printed: " << result.err;
        }
        EXPECT_EQ(files_holding(home.path(), password), std::vector<std::string>{}) << name;
        EXPECT_FALSE(std::filesystem::exists(key_log)) << name;
    }
}

// `talvirune login --password -` at a terminal of its own, a pseudo-terminal
// that this test types into, its output and error into files. The service
// is out of reach: the run ends as soon as it has the password.
class TerminalLogin {
public:
    explicit TerminalLogin(const TempDir& home)
        : out_(home.path() / "out"), err_(home.path() / "err"), call_(arguments(), environment(home)) {
        if (::openpty(&master_, &terminal_, nullptr, nullptr, nullptr) != 0) {
            return;
        }
        ::tcgetattr(terminal_, &before_);
        const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_ = ::fork();
        if (pid_ == 0) {
            // A session of its own, with this terminal as its controlling one.
            const rlimit no_core{0, 0};
            if (::setsid() >= 0 && ::ioctl(terminal_, TIOCSCTTY, 0) == 0 && ::dup2(terminal_, 0) == 0 &&
                ::dup2(out, 1) == 1 && ::dup2(err, 2) == 2 && ::setrlimit(RLIMIT_CORE, &no_core) == 0) {
                call_.exec();
            }
            ::_exit(127);
        }
        ::close(out);
        ::close(err);
    }
    TerminalLogin(const TerminalLogin&) = delete;
    TerminalLogin& operator=(const TerminalLogin&) = delete;
    ~TerminalLogin() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(master_);
        ::close(terminal_);
    }

    // Whether the terminal stops echoing within ten seconds: the program is
    // then waiting for the password.
    bool echo_goes_off() const {
        for (int tries = 0; tries < 1000; ++tries) {
            if ((local_modes() & ECHO) == 0) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void type(const std::string& text) const { (void)!::write(master_, text.data(), text.size()); }
    void signal(int number) const { ::kill(pid_, number); }
    // The exit status, or 128 and the number of the signal that ended it.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // What the terminal showed: the echo of what was typed.
    std::string shown() const {
        std::string text;
        char buffer[4096];
        pollfd ready{master_, POLLIN, 0};
        while (::poll(&ready, 1, 100) > 0) {
            const ssize_t got = ::read(master_, buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            text.append(buffer, static_cast<size_t>(got));
        }
        return text;
    }
    tcflag_t local_modes() const {
        termios now{};
        ::tcgetattr(terminal_, &now);
        return now.c_lflag;
    }
    tcflag_t local_modes_before() const { return before_.c_lflag; }
    std::string out() const { return support::read_file(out_); }
    std::string err() const { return support::read_file(err_); }

private:
    static std::vector<std::string> arguments() { return {"login", "--email", "a@b.fr", "--password", "-"}; }
    static std::map<std::string, std::string> environment(const TempDir& home) {
        return {
            {"HOME", home.path().native()}, {"https_proxy", "http://127.0.0.1:1"}, {"PATH", "/usr/bin:/bin"}};
    }

    std::filesystem::path out_;
    std::filesystem::path err_;
    support::ProgramCall call_;
    int master_ = -1;
    int terminal_ = -1;
    termios before_{};
    pid_t pid_ = -1;
};

// A password typed at a terminal is not echoed into its scrollback or a
// recording of it; only the line end is, and the terminal is left as it
// was. Standard output gets the command's one JSON text, standard error
// nothing: no prompt anywhere.
TEST(Secrets, APasswordTypedAtATerminalIsNotEchoed) {
    TempDir home;
    TerminalLogin login(home);
    ASSERT_TRUE(login.echo_goes_off()) << login.shown();
    login.type("pw-SECRET\n");
    EXPECT_EQ(login.wait(), 1);
    EXPECT_EQ(login.shown(), "\r\n");
    EXPECT_EQ(login.local_modes(), login.local_modes_before());
    EXPECT_TRUE(login.out().starts_with("{\n  \"detail\": \"Impossible de joindre https://talvirune.fr : "))
        << login.out();
    EXPECT_EQ(login.err(), "");
}

// A run ended while the password is awaited gives the terminal its echo
// back before it ends, as the signal's own.
TEST(Secrets, AnEndingSignalGivesTheTerminalItsEchoBack) {
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        TempDir home;
        TerminalLogin login(home);
        ASSERT_TRUE(login.echo_goes_off()) << number;
        login.type("pw-SEC");
        login.signal(number);
        EXPECT_EQ(login.wait(), 128 + number);
        EXPECT_EQ(login.local_modes(), login.local_modes_before()) << number;
        EXPECT_EQ(login.shown().find("SEC"), std::string::npos) << number;
        EXPECT_EQ(login.out(), "") << number;
        EXPECT_EQ(login.err(), "") << number;
    }
}

// The MCP server's standard input is its protocol: a `users_create` call
// with the password "-" must not take the next line for the password.
TEST(Secrets, TheMcpServerNeverReadsAPasswordFromItsInput) {
    TempDir config;
    support::write_file(config.path() / "talvirune" / "token", "tok");
    const std::string report = support::in_child([&]() -> std::string {
        int pipe_ends[2];
        if (::pipe(pipe_ends) != 0 || ::dup2(pipe_ends[0], STDIN_FILENO) != STDIN_FILENO) {
            return "cannot make the input";
        }
        const std::string next_line = "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n";
        (void)!::write(pipe_ends[1], next_line.data(), next_line.size());
        ::close(pipe_ends[1]);
        ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
        ::setenv("https_proxy", "http://127.0.0.1:1", 1);
        mcp::Dispatcher server;
        const auto kind_of = [&](const std::string& arguments) {
            const auto reply = server.reply(
                R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"users_create","arguments":)" +
                arguments + "}}");
            return Json::parse(reply.value_or("{}"))["result"]["structuredContent"]["kind"];
        };
        std::string failures;
        // The tool takes no password: the server makes one, and the
        // request goes to the proxy, which nothing answers.
        if (const Json kind = kind_of(R"({"email":"a@b.fr","password":"-"})"); kind != "usage") {
            failures += "a password given: " + kind.dump() + "\n";
        }
        if (const Json kind = kind_of(R"({"email":"a@b.fr"})"); kind != "transport") {
            failures += "no password given: " + kind.dump() + "\n";
        }
        std::string left(next_line.size(), '\0');
        if (::read(STDIN_FILENO, left.data(), left.size()) != static_cast<ssize_t>(left.size()) ||
            left != next_line) {
            failures += "the input was read\n";
        }
        return failures;
    });
    EXPECT_EQ(report, "");
}

// libcurl quotes a proxy address it cannot use, password and all: the
// failure names the proxy without its user info. None of these addresses
// can be used, so nothing leaves the machine.
TEST(Secrets, AProxysUserInfoIsNeverPrinted) {
    const struct {
        const char* variable;
        const char* proxy;
        const char* shown;  // what the failure still says of the proxy
    } cases[] = {
        {"https_proxy", "htpp://alice:S3cret@proxy:3128", "'htpp://proxy:3128'"},
        {"HTTPS_PROXY", "http://alice:S3cret@proxy:99999", "'http://proxy:99999'"},
        {"all_proxy", "socks9://alice:S3cret@[::1", "'socks9://[::1'"},
        {"https_proxy", "htpp://alice@proxy", "'htpp://proxy'"},
        {"https_proxy", "htpp://alice:S3@cret@proxy", "'htpp://proxy'"},
        {"https_proxy", "htpp://alice:S3'cret@proxy", "'htpp://proxy'"},
        {"https_proxy", "alice:S3 cret@proxy:99999", "'proxy:99999'"},
        {"https_proxy", "alice:S3'cret@proxy:99999", "'proxy:99999'"},
    };
    for (const auto& c : cases) {
        TempDir home;
        support::write_file(home.path() / ".config" / "talvirune" / "token", "tok");
        const auto result = support::run_program(
            {"me"}, {{"HOME", home.path().native()}, {"PATH", "/usr/bin:/bin"}, {c.variable, c.proxy}});
        EXPECT_EQ(result.status, 1) << c.proxy;
        const std::string text = Json::parse(result.out).at("detail").get<std::string>();
        EXPECT_TRUE(text.starts_with("Impossible de joindre https://talvirune.fr : ")) << text;
        EXPECT_NE(text.find(c.shown), std::string::npos) << c.proxy << ": " << text;
        for (const char* secret : {"alice", "S3", "cret"}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << c.proxy << ": " << text;
        }
    }
}

TEST_F(ServiceTest, SignInWritesOnlyTheToken) {
    service_.reset({200, R"({"token":"tok-SECRET","email":"a@b.fr","is_staff":true,"password":"echo"})"});
    const auto result = run(LoginArgs{"a@b.fr", "pw-SECRET"});
    ASSERT_TRUE(result) << detail(result);
    const std::string text = render(*result);
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_EQ(support::read_file(context_.store.path()), "tok-SECRET");
    EXPECT_EQ(files_holding(folder_.path(), "pw-SECRET"), std::vector<std::string>{});
    EXPECT_EQ(entries(context_.store.path().parent_path()), std::set<std::string>{"token"});
}

// The password goes out only when the token it brings back can be kept: a
// token folder of the user's own is narrowed and the sign-in goes on; one
// that cannot hold the token is refused before anything is sent.
TEST_F(ServiceTest, ThePasswordIsSentOnlyWhenTheTokenCanBeKept) {
    const std::filesystem::path folder = token_path().parent_path();
    const std::filesystem::path elsewhere = folder_.path() / "elsewhere";
    constexpr uid_t kOtherUser = 65534;
    const struct {
        const char* name;
        std::function<void()> prepare;
        std::string message;  // empty when the sign-in goes on
    } cases[] = {
        {"folder writable by the group", [&] { ::chmod(folder.c_str(), 0770); }, ""},
        {"folder writable by all, sticky", [&] { ::chmod(folder.c_str(), 01777); }, ""},
        {"token file writable by all", [&] { ::chmod(token_path().c_str(), 0666); }, ""},
        {"no token folder yet", [&] { std::filesystem::remove_all(folder); }, ""},
        {"token file of another user", [&] { ::chown(token_path().c_str(), kOtherUser, kOtherUser); }, ""},
        {"folder is a link",
         [&] {
             std::filesystem::rename(folder, elsewhere);
             std::filesystem::create_directory_symlink(elsewhere, folder);
         },
         "Le dossier du jeton est un lien symbolique : " + folder.native()},
        {"folder of another user", [&] { ::chown(folder.c_str(), kOtherUser, kOtherUser); },
         "Le dossier du jeton appartient à un autre utilisateur : " + folder.native()},
        {"folder in place of the token",
         [&] {
             std::filesystem::remove(token_path());
             std::filesystem::create_directory(token_path());
         },
         "Is a directory (errno 21)"},
    };
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving files to another user needs root";
    }
    for (const auto& c : cases) {
        std::filesystem::remove_all(folder);
        std::filesystem::remove_all(elsewhere);
        support::write_file(token_path(), "old");
        ::chmod(folder.c_str(), 0700);
        ::chmod(token_path().c_str(), 0600);
        c.prepare();
        service_.reset({200, R"({"token":"new","email":"a@b.fr","is_staff":false})"});

        const auto result = run(LoginArgs{"a@b.fr", "pw-SECRET"});
        if (c.message.empty()) {
            EXPECT_EQ(support::outcome(result), (Json{{"email", "a@b.fr"}, {"is_staff", false}})) << c.name;
            EXPECT_EQ(service_.only_request().target, "/api/auth/login") << c.name;
            EXPECT_EQ(support::read_file(token_path()), "new") << c.name;
            EXPECT_EQ(support::mode_of(folder), 0700U) << c.name;
            EXPECT_EQ(support::mode_of(token_path()), 0600U) << c.name;
        } else {
            EXPECT_EQ(detail(result), c.message) << c.name;
            EXPECT_TRUE(service_.requests().empty()) << c.name;
        }
    }
}

TEST_F(ServiceTest, AuthorizationStaysWithTheOrigin) {
    RecordingService other;
    const std::string port = std::to_string(service_.port());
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
        const auto responder = [redirect](const RecordedRequest& request) {
            return request.target == "/api/me" ? redirect : ScriptedReply{200, R"({"ok":1})"};
        };
        service_.respond(responder);
        other.respond(responder);
        const auto result = run(Me{});
        EXPECT_EQ(support::outcome(result), (Json{{"ok", 1}})) << c.name << ": " << detail(result);
        auto hops = service_.requests();
        const auto elsewhere = other.requests();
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
            EXPECT_TRUE(service_.requests().empty());
        } else {
            EXPECT_TRUE(result) << c.target;
            EXPECT_EQ(service_.only_request().target, c.target);
        }
    }
}

}  // namespace
}  // namespace talvirune
