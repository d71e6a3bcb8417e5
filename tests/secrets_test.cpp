// Secrets: the password and the token stay out of the program's output and
// files, and the token goes to the service's origin alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "commands.hpp"
#include "fake_service.hpp"
#include "service_fixture.hpp"
#include "test_support.hpp"

namespace talvirune {
namespace {

using support::detail;
using support::entries;
using support::FakeService;
using support::RecordedRequest;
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

TEST_F(ServiceTest, AuthorizationStaysWithTheOrigin) {
    FakeService other;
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
