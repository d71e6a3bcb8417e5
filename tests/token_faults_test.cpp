// Token file faults: unusable files and folders, full and read-only disks,
// concurrent sign-ins and signals never lose the old token or leave a
// half-written one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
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

}  // namespace
}  // namespace talvirune
