// Token file faults: unusable files and folders, full and read-only disks,
// concurrent sign-ins and signals never lose the old token or leave a
// half-written one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commands.hpp"
#include "raw_server.hpp"
#include "test_support.hpp"

namespace talvirune {
namespace {

using support::detail;
using support::drop_privileges;
using support::entries;
using support::give_to_checker;
using support::http_reply;
using support::in_child;
using support::kNoToken;
using support::RawServer;
using support::TempDir;

std::string expect_equal(const std::string& what, const std::string& got, const std::string& wanted) {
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
        return support::test_context(server.origin(), folder_.path());
    }
    std::filesystem::path token_path() const { return folder_.path() / "talvirune" / "token"; }
    std::filesystem::path token_folder() const { return folder_.path() / "talvirune"; }

    TempDir folder_;
};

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
             support::write_file(token_path(), "tok");
             ::chmod(token_path().c_str(), 0);
         },
         Me{}, kNoToken, 0},
        {"folder in place of the token", [&] { std::filesystem::create_directories(token_path() / "x"); },
         Me{}, kNoToken, 0},
        // A sign-in whose token could not be kept sends nothing.
        {"login over a folder in place of the token",
         [&] { std::filesystem::create_directories(token_path() / "x"); }, LoginArgs{"a@b.fr", "pw"},
         "Is a directory (errno 21)", 0},
        {"login under a read-only config folder", [&] { ::chmod(folder_.path().c_str(), 0555); },
         LoginArgs{"a@b.fr", "pw"}, "Permission denied (errno 13)", 0},
    };
    for (const auto& c : cases) {
        RawServer service({http_reply(200, R"({"token":"new-token"})")}, RawServer::After::Close);
        const Context context = context_for(service);
        std::filesystem::remove_all(token_folder());
        ::chmod(folder_.path().c_str(), 0755);
        c.prepare();
        give_to_checker(folder_.path());
        const std::set<std::string> before = entries(token_folder());
        const std::string report = in_child([&] {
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
    const struct {
        const char* name;
        const char* options;
        bool read_only;
        std::string token;
        const char* message;
        int requests;  // a read-only disk is seen before the password is sent
    } cases[] = {
        {"full disk", "size=16k,mode=0755", false, std::string(64 * 1024, 'k'),
         "No space left on device (errno 28)", 1},
        {"read-only file system", "size=1m,mode=0755", true, "new-token", "Read-only file system (errno 30)",
         0},
    };
    const std::filesystem::path mount_point = folder_.path();
    for (const auto& c : cases) {
        RawServer service({http_reply(200, Json{{"token", c.token}}.dump())}, RawServer::After::Close);
        const Context context = context_for(service);
        const std::string report = in_child([&]() -> std::string {
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, c.options) != 0) {
                return "skip: cannot mount a tmpfs here";
            }
            support::write_file(token_path(), "old");
            ::chmod(token_folder().c_str(), 0700);
            ::chmod(token_path().c_str(), 0600);
            if (c.read_only &&
                ::mount(nullptr, mount_point.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
                return "skip: cannot remount read-only";
            }
            std::string failures =
                expect_equal("detail", detail(dispatch(LoginArgs{"a@b.fr", "pw"}, context)), c.message);
            failures += expect_equal("token", support::read_file(token_path()), "old");
            failures +=
                expect_equal("mode", std::to_string(support::mode_of(token_path())), std::to_string(0600));
            failures += expect_equal("files", std::to_string(entries(token_folder()).size()), "1");
            return failures;
        });
        if (report.starts_with("skip: ")) {
            GTEST_SKIP() << report;
        }
        EXPECT_EQ(report, "") << c.name;
        EXPECT_EQ(service.connections(), c.requests) << c.name;
    }
}

// A FIFO in place of the token must not block the run.
TEST_F(TokenFault, FifoInPlaceOfTheTokenDoesNotHang) {
    std::filesystem::create_directories(token_folder());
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
    for (int n = 0; n < kLogins; ++n) {
        // Large and distinct, so that a torn write would show.
        const std::string token =
            "tok-" + std::to_string(n) + "-" +
            std::string(64 * 1024 + static_cast<size_t>(n) * 997, static_cast<char>('a' + n));
        issued.insert(token);
        replies.push_back(http_reply(200, Json{{"token", token}, {"email", "a@b.fr"}}.dump()));
    }
    RawServer service(replies, RawServer::After::Close);
    const Context context = context_for(service);

    // Every child waits at the gate, so that all start at once.
    int gate[2];
    ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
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
    for (size_t running = children.size(); running > 0;) {
        for (pid_t& pid : children) {
            int status = 0;
            if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
                failed += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
                pid = 0;
                --running;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        struct stat info {};
        if (::stat(token_path().c_str(), &info) == 0) {
            const std::string content = support::read_file(token_path());
            if ((info.st_mode & 07777U) != 0600 || (!content.empty() && issued.count(content) == 0)) {
                seen_wrong.push_back(content.substr(0, 20) + "... mode " +
                                     std::to_string(info.st_mode & 07777U));
            }
        }
    }
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(service.connections(), kLogins);
    EXPECT_TRUE(seen_wrong.empty()) << seen_wrong.size() << " bad reads, first: " << seen_wrong.front();
    EXPECT_EQ(issued.count(support::read_file(token_path())), 1U);
    EXPECT_EQ(support::mode_of(token_path()), 0600U);
    EXPECT_EQ(support::mode_of(token_folder()), 0700U);
    EXPECT_EQ(entries(token_folder()), std::set<std::string>{"token"});
}

// A run stopped by a signal in the middle of a sign-in leaves the old token
// whole and no temporary copy of a token beside it.
TEST_F(TokenFault, EndingSignalDuringSaveLeavesNoTemporaryFile) {
    // Large, so that most of each save is spent between creating the
    // temporary file and renaming it.
    const std::string token(1024 * 1024, 't');
    const TokenStore store(token_path());
    ASSERT_TRUE(store.save(token));
    for (const int signal : {SIGTERM, SIGINT}) {
        for (int trial = 0; trial < 20; ++trial) {
            std::fflush(nullptr);
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::alarm(10);
                for (;;) {
                    (void)store.save(token);
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500 + trial * 373));
            ::kill(pid, signal);
            int status = 0;
            ::waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
            ASSERT_EQ(entries(token_folder()), std::set<std::string>{"token"}) << "signal " << signal;
            ASSERT_EQ(support::read_file(token_path()), token);
        }
    }
}

// Hides /proc from this process behind an empty file system of its own, so
// that a file without a name cannot be linked in through /proc/self/fd.
// Root only; false when that fails.
bool hide_proc() {
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", "/proc", "tmpfs", 0, "size=4k") == 0;
}

// A sign-in run in a child, killed by SIGKILL `delay` after the service
// read its request, or left to end when `delay` is none; the child hides
// /proc first when `without_proc`. Gives how long it ran from the request
// on.
std::chrono::microseconds login_killed_after(const Context& context, const RawServer& service,
                                             std::optional<std::chrono::microseconds> delay,
                                             bool without_proc) {
    using Clock = std::chrono::steady_clock;
    const int served = service.connections();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(10);
        if (without_proc && !hide_proc()) {
            ::_exit(2);
        }
        ::_exit(dispatch(LoginArgs{"a@b.fr", "pw"}, context) ? 0 : 1);
    }
    int status = 0;
    bool ended = false;
    while (service.connections() == served && !ended) {
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
    }
    const auto answered = Clock::now();
    if (delay && !ended) {
        std::this_thread::sleep_until(answered + *delay);
        ::kill(pid, SIGKILL);
    }
    if (!ended) {
        ::waitpid(pid, &status, 0);
    }
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - answered);
}

// Whether the file system of `folder` makes files without a name.
bool has_unnamed_files(const std::filesystem::path& folder) {
    const int file = ::open(folder.c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (file >= 0) {
        ::close(file);
    }
    return file >= 0;
}

// Sign-ins killed by SIGKILL, which no handler sees, at random instants
// from the service's reading of the request to the run's end, so that
// some fall while the token is saved. The token file is never partly
// written. A first sign-in leaves no copy of the token at all; over an old
// token, or where a file without a name cannot be linked in, the one copy
// a kill may leave is gone once the next sign-in ran.
TEST_F(TokenFault, LoginKilledWhileSavingLeavesNoCopy) {
    constexpr int kTrials = 200;  // for each case
    const std::string token = "tok-" + std::string(16 * 1024, 'n');
    RawServer service({http_reply(200, Json{{"token", token}}.dump())}, RawServer::After::Close);
    const Context context = context_for(service);
    std::filesystem::create_directories(token_folder());
    const bool unnamed = has_unnamed_files(token_folder());
    const bool can_hide_proc = ::geteuid() == 0 && in_child([] { return hide_proc() ? "" : "no"; }).empty();
    const struct {
        const char* name;
        bool over_a_token;
        bool without_proc;
        std::size_t copies;  // left after a trial at most
    } cases[] = {
        {"first sign-in", false, false, unnamed ? 0U : 1U},
        {"over a token", true, false, 1},
        {"first sign-in without /proc", false, true, 1},
    };

    std::chrono::microseconds span{0};
    for (int i = 0; i < 5; ++i) {
        span = std::max(span, login_killed_after(context, service, std::nullopt, false));
    }
    const auto seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::chrono::microseconds::rep> instant(0, span.count());
    for (const auto& c : cases) {
        if (c.without_proc && !can_hide_proc) {
            continue;  // hiding /proc needs root
        }
        for (int trial = 0; trial < kTrials; ++trial) {
            if (c.over_a_token) {
                support::write_file(token_path(), "old");
                ::chmod(token_path().c_str(), 0600);
            } else {
                std::filesystem::remove(token_path());
            }
            login_killed_after(context, service, std::chrono::microseconds(instant(random)), c.without_proc);
            const std::string name =
                std::string(c.name) + ", seed " + std::to_string(seed) + ", trial " + std::to_string(trial);
            if (std::filesystem::exists(token_path())) {
                const std::string saved = support::read_file(token_path());
                ASSERT_TRUE(saved == token || (c.over_a_token && saved == "old")) << name;
                ASSERT_EQ(support::mode_of(token_path()), 0600U) << name;
            } else {
                ASSERT_FALSE(c.over_a_token) << name;
            }
            auto left = entries(token_folder());
            left.erase("token");
            // What the trial before left went before this one sent anything.
            ASSERT_LE(left.size(), c.copies) << name << ": " << *left.begin();
        }
        login_killed_after(context, service, std::nullopt, c.without_proc);
        EXPECT_EQ(entries(token_folder()), std::set<std::string>{"token"}) << c.name;
        EXPECT_EQ(support::read_file(token_path()), token) << c.name;
    }
}

// What killed saves leave, ".token." and eight letters or digits, goes at
// the start of each login and logout, whatever comes after: only regular
// files of that name, and not one that a running save holds.
TEST_F(TokenFault, LoginAndLogoutFirstRemoveWhatKilledSavesLeft) {
    const std::set<std::string> kept{".token.Held0001",
                                     ".token.Folder01",
                                     ".token.L1nk0000",
                                     ".token.short",
                                     ".token.toolong12",
                                     ".token.bad-name",
                                     "notes"};
    const struct {
        const char* name;
        Command command;
        const char* origin;  // none: the service
    } cases[] = {
        {"login", LoginArgs{"a@b.fr", "pw"}, nullptr},
        {"login that gets no reply", LoginArgs{"a@b.fr", "pw"}, "http://127.0.0.1:1"},
        {"logout", Logout{}, nullptr},
        {"logout without a token", Logout{}, nullptr},
    };
    for (const auto& c : cases) {
        RawServer service({http_reply(200, R"({"token":"new"})")}, RawServer::After::Close);
        Context context = context_for(service);
        if (c.origin != nullptr) {
            context.origin = c.origin;
        }
        std::filesystem::remove_all(token_folder());
        if (std::string(c.name) != "logout without a token") {
            support::write_file(token_path(), "tok");
        }
        ::chmod(token_folder().c_str(), 0700);
        for (const char* left : {".token.AbCd0123", ".token.zzzzzzzz", "notes", ".token.short",
                                 ".token.toolong12", ".token.bad-name", ".token.Held0001"}) {
            support::write_file(token_folder() / left, "tok");
        }
        std::filesystem::create_symlink("token", token_folder() / ".token.L1nk0000");
        std::filesystem::create_directory(token_folder() / ".token.Folder01");
        // A save under way holds its temporary file locked.
        const int held = ::open((token_folder() / ".token.Held0001").c_str(), O_RDONLY);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);

        static_cast<void>(dispatch(c.command, context));
        ::close(held);
        auto left = entries(token_folder());
        left.erase("token");
        EXPECT_EQ(left, kept) << c.name;
    }
}

}  // namespace
}  // namespace talvirune
