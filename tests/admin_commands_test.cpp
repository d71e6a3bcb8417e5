// The users, contact, messages and tracking commands: the request each
// sends, the value it returns, and the order of its checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "args.hpp"
#include "command_test.hpp"
#include "commands.hpp"
#include "recording_service.hpp"
#include "test_support.hpp"

namespace talvirune {
namespace {

using support::detail;
using support::kLimit;
using support::kNoToken;
using support::outcome;
using support::RecordingService;
using support::ScriptedReply;

// Gives every test here a command runner whose service token is "admin-tok". Rows that need a run
// without a token ask for it through the first field of LocalFailure.
class AdminCommands : public support::CommandTest {
protected:
    // The same token is written out in the Authorization check of EachSubcommandSendsOneRequest,
    // so the two have to change together.
    AdminCommands() : CommandTest("admin-tok") {}
};

// Each row scripts one reply, runs one command line, then compares both what came back and what
// went out. The same line can appear with different replies: `users get 42` is run against a 200
// and a 403 to show that the request stays the same while the outcome turns into a failure that
// carries the service's own JSON.
TEST_F(AdminCommands, EachSubcommandSendsOneRequest) {
    // Goes into both the typed line and the expected body, which shows that a phone of 30
    // characters is passed on whole.
    const std::string phone30(30, '6');
    const struct Case {
        // Quoting follows the shell's manner: '' is an empty argument that is present, and 'a
        // b&c/é' is a single argument.
        std::string line;
        // Status, then body. An empty body reads differently by status: with 204 it becomes
        // ok_value(), with 404 it becomes {"detail": ""}.
        ScriptedReply reply;
        const char* method;
        // Compared as one text, so the order and encoding of the query count. Paging comes first,
        // with limit 20 and offset 0 when not typed, then the filter. A filter given as '' is
        // still sent, as `q=` or `listing=`, while one left out adds nothing.
        const char* target;
        // Compared as text, with keys in sorted order whatever order the options were typed in:
        // `--password … --email …` still sends email first. An update without options sends "{}",
        // which is a body and not the empty case.
        std::string body;  // empty for none
        bool succeeds;
        // Used for both outcomes: the value returned on success, or the JSON the error carries on
        // failure.
        Json printed;
    } cases[] = {
        {"users list",
         {200, R"({"count":0,"results":[]})"},
         "GET",
         "/api/users?limit=20&offset=0",
         "",
         true,
         Json{{"count", 0}, {"results", Json::array()}}},
        {"users list --q cabinet --limit 5",
         {200, "[]"},
         "GET",
         "/api/users?limit=5&offset=0&q=cabinet",
         "",
         true,
         Json::array()},
        {"users list --q '' --offset 40",
         {200, "[]"},
         "GET",
         "/api/users?limit=20&offset=40&q=",
         "",
         true,
         Json::array()},
        {"users list --q jean+marie@exemple.fr",
         {200, "[]"},
         "GET",
         "/api/users?limit=20&offset=0&q=jean%2Bmarie%40exemple.fr",
         "",
         true,
         Json::array()},
        {"users get 42",
         {200, R"({"id":42,"listings":[]})"},
         "GET",
         "/api/users/42",
         "",
         true,
         Json{{"id", 42}, {"listings", Json::array()}}},
        {"users get 42",
         {403, R"({"detail":"Réservé à un admin."})"},
         "GET",
         "/api/users/42",
         "",
         false,
         Json{{"detail", "Réservé à un admin."}}},
        {"users create --password 'p à ss ' --email ' E@x.fr'",
         {201, R"({"id":7})"},
         "POST",
         "/api/users",
         R"({"email":" E@x.fr","password":"p à ss "})",
         true,
         Json{{"id", 7}}},
        {"users update 42", {200, "{}"}, "PATCH", "/api/users/42", "{}", true, Json::object()},
        {"users update 42 --is-staff false",
         {200, "{}"},
         "PATCH",
         "/api/users/42",
         R"({"is_staff":false})",
         true,
         Json::object()},
        {"users update 42 --is-staff true --is-active true",
         {200, "{}"},
         "PATCH",
         "/api/users/42",
         R"({"is_active":true,"is_staff":true})",
         true,
         Json::object()},
        {"users send-password-reset 7",
         {204, ""},
         "POST",
         "/api/users/7/send-password-reset",
         "{}",
         true,
         ok_value()},
        {"contact send --message Bonjour --email a@b.fr",
         {201, R"({"id":1})"},
         "POST",
         "/api/contact",
         R"({"email":"a@b.fr","message":"Bonjour"})",
         true,
         Json{{"id", 1}}},
        {"contact send --email a@b.fr --message Bonjour --phone " + phone30,
         {201, "{}"},
         "POST",
         "/api/contact",
         R"({"email":"a@b.fr","message":"Bonjour","phone":")" + phone30 + R"("})",
         true,
         Json::object()},
        {"contact send --email '' --message '' --phone ''",
         {400, R"({"email":["Ce champ ne peut être vide."]})"},
         "POST",
         "/api/contact",
         R"({"email":"","message":"","phone":""})",
         false,
         Json{{"email", Json::array({"Ce champ ne peut être vide."})}}},
        {"messages list",
         {200, "[]"},
         "GET",
         "/api/contact-messages?limit=20&offset=0",
         "",
         true,
         Json::array()},
        {"messages list --limit 100",
         {403, R"({"detail":"Vous n'avez pas la permission d'effectuer cette action."})"},
         "GET",
         "/api/contact-messages?limit=100&offset=0",
         "",
         false,
         Json{{"detail", "Vous n'avez pas la permission d'effectuer cette action."}}},
        {"messages get 12",
         {200, R"({"id":12})"},
         "GET",
         "/api/contact-messages/12",
         "",
         true,
         Json{{"id", 12}}},
        {"messages get 18446744073709551615",
         {404, ""},
         "GET",
         "/api/contact-messages/18446744073709551615",
         "",
         false,
         Json{{"detail", ""}}},
        {"messages delete 12", {204, ""}, "DELETE", "/api/contact-messages/12", "", true, ok_value()},
        // A leading zero is still decimal: message 10, not octal 8.
        {"messages delete 010", {204, ""}, "DELETE", "/api/contact-messages/10", "", true, ok_value()},
        {"tracking list", {200, "[]"}, "GET", "/api/tracking?limit=20&offset=0", "", true, Json::array()},
        {"tracking list --listing mon-annonce --offset 2",
         {200, "[]"},
         "GET",
         "/api/tracking?limit=20&offset=2&listing=mon-annonce",
         "",
         true,
         Json::array()},
        {"tracking list --listing ''",
         {200, "[]"},
         "GET",
         "/api/tracking?limit=20&offset=0&listing=",
         "",
         true,
         Json::array()},
        {"tracking list --listing 'a b&c/é'",
         {200, "[]"},
         "GET",
         "/api/tracking?limit=20&offset=0&listing=a+b%26c%2F%C3%A9",
         "",
         true,
         Json::array()},
    };
    // The reset has to come before the run, so that the scripted reply and the recorded request
    // both belong to this row.
    for (const Case& c : cases) {
        service_.reset(c.reply);
        const auto result = run(c.line);
        EXPECT_EQ(result.ok(), c.succeeds) << c.line << ": " << detail(result);
        EXPECT_EQ(support::outcome(result), c.printed) << c.line;
        // Read after the run: it is the request the command sent, and a row has exactly one to
        // describe.
        const auto request = service_.only_request();
        EXPECT_EQ(request.method, c.method) << c.line;
        EXPECT_EQ(request.target, c.target) << c.line;
        EXPECT_EQ(request.body, c.body) << c.line;
        // Holds for `contact send` as well: it carries the token like the others.
        EXPECT_EQ(request.header("Authorization"), "Bearer admin-tok") << c.line;
        // The expected type is derived from the body column: GET and DELETE rows must read as an
        // empty header, while "{}" must be announced as JSON.
        EXPECT_EQ(request.header("Content-Type"), c.body.empty() ? "" : "application/json") << c.line;
    }
}

// Where a line breaks two rules at once, the error shows which check ran first. `users list
// --limit 0` reports the missing token, and the same paging with a token reports the limit.
// Tracking is the reverse: limit 500 without a token already gives kLimit, and only the valid
// limit 100 gets as far as kNoToken.
TEST_F(AdminCommands, ChecksComeInEachCommandsOrder) {
    // In each row the flag says whether a token is available, then come the command line and the
    // error wanted.
    const support::LocalFailure cases[] = {
        {false, "users list --limit 0", kNoToken},
        {true, "users list --limit 0 --q x", kLimit},
        {false, "users get 1", kNoToken},
        {false, "users create --email a@b.fr --password p", kNoToken},
        {false, "users update 1 --is-active true", kNoToken},
        {false, "users send-password-reset 1", kNoToken},
        {false, "contact send --email a@b.fr --message m", kNoToken},
        {false, "messages list --limit 500", kNoToken},
        {true, "messages list --limit 500", kLimit},
        {false, "messages get 1", kNoToken},
        {false, "messages delete 1", kNoToken},
        // Tracking checks its paging before the token.
        {false, "tracking list --limit 500", kLimit},
        {true, "tracking list --limit 0 --listing x", kLimit},
        {false, "tracking list --limit 100", kNoToken},
    };
    expect_local_failures(cases);
}

// The missing token serves as proof that parsing succeeded: a value refused by the parser would
// end as a usage error before any command ran. The values are the largest of each kind, 2^64 - 1
// for an ID and 2^32 - 1 for paging and surface. A limit of 0 also passes the parser, since that
// bound belongs to the command.
TEST_F(AdminCommands, ValuesAtTheirLimitsReachTheCommand) {
    const support::LocalFailure cases[] = {
        {false, "messages get 18446744073709551615", kNoToken},
        {false, "users update 18446744073709551615 --is-active true --is-staff false", kNoToken},
        {false, "listings list --status archived --offset 4294967295", kNoToken},
        {false, "listings create --surface 4294967295", kNoToken},
        {false, "users list --limit 0", kNoToken},
        // Checked before the token: the parser took the largest value.
        {false, "tracking list --limit 4294967295", kLimit},
    };
    expect_local_failures(cases);
}

}  // namespace
}  // namespace talvirune
