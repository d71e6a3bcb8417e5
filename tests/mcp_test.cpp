#include "mcp.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "args.hpp"
#include "mcp_session.hpp"
#include "messages.hpp"
#include "raw_server.hpp"
#include "recording_service.hpp"
#include "test_support.hpp"
#include "tools.hpp"

namespace talvirune {
namespace {

using support::kNoToken;
using support::RecordingService;
using support::ScriptedReply;

// -------------------------------------------------------------- protocol

// A server whose calls go to the shared fake service, signed in or not.
class Protocol : public ::testing::Test {
protected:
    Protocol()
        : context_(support::test_context(service_.origin(), folder_.path())),
          server_([this]() -> Result<Context> { return context_; }, tool_table(command_tree()), {},
                  mcp::kDefaultMaxResultBytes, std::string(TALVIRUNE_JQ_HELPER)) {}

    void sign_in() { ASSERT_TRUE(context_.store.save("tok-1")); }
    // The reply of `server` to `line`, parsed; null for no reply.
    static Json reply(std::string_view line, mcp::Dispatcher& server) {
        const auto text = server.reply(line);
        if (!text) {
            return nullptr;
        }
        EXPECT_EQ(text->find('\n'), std::string::npos);
        return Json::parse(*text);
    }
    Json reply(std::string_view line) { return reply(line, server_); }
    static Json call(const std::string& tool, const std::string& arguments, mcp::Dispatcher& server) {
        return reply(R"({"jsonrpc": "2.0", "id": 9, "method": "tools/call", "params": {"name": ")" + tool +
                         R"(", "arguments": )" + arguments + "}}",
                     server)["result"];
    }
    Json call(const std::string& tool, const std::string& arguments) {
        return call(tool, arguments, server_);
    }

    RecordingService& service_ = RecordingService::shared();
    support::TempDir folder_;
    Context context_;
    mcp::Dispatcher server_;
};

Json error_of(const Json& id, mcp::ErrorCode code) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", static_cast<int>(code)}}}};
}

// `got`, a reply or an array of replies, with each error's message, which
// the tables do not compare, checked to be a text and taken out.
Json without_messages(Json got) {
    const auto strip = [](Json& message) {
        if (message.is_object() && message.contains("error")) {
            EXPECT_TRUE(message["error"]["message"].is_string());
            message["error"].erase("message");
        }
    };
    if (got.is_array()) {
        std::for_each(got.begin(), got.end(), strip);
    } else {
        strip(got);
    }
    return got;
}

TEST_F(Protocol, EachLineGetsTheReplyThatFits) {
    const std::string deep = support::nested(100000, "[", "]");
    const std::string deep_params = R"({"jsonrpc": "2.0", "id": 1, "method": "ping", "params": {"a": )" +
                                    support::nested(65, "[", "]") + "}}";
    struct Case {
        std::string line;
        Json expected;  // null: no reply; the error's message is not compared
    };
    const Case cases[] = {
        {R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})",
         R"({"jsonrpc": "2.0", "id": 1, "result": {}})"_json},
        // Every kind of id: strings and integers are echoed, the rest refused.
        {R"({"jsonrpc": "2.0", "id": "a-1", "method": "ping"})",
         R"({"jsonrpc": "2.0", "id": "a-1", "result": {}})"_json},
        {R"({"jsonrpc": "2.0", "id": -7, "method": "ping"})",
         R"({"jsonrpc": "2.0", "id": -7, "result": {}})"_json},
        {R"({"jsonrpc": "2.0", "id": 18446744073709551615, "method": "ping"})",
         R"({"jsonrpc": "2.0", "id": 18446744073709551615, "result": {}})"_json},
        {R"({"jsonrpc": "2.0", "id": 1.5, "method": "ping"})",
         error_of(nullptr, mcp::ErrorCode::InvalidRequest)},
        {R"({"jsonrpc": "2.0", "id": true, "method": "ping"})",
         error_of(nullptr, mcp::ErrorCode::InvalidRequest)},
        {R"({"jsonrpc": "2.0", "id": null, "method": "ping"})",
         error_of(nullptr, mcp::ErrorCode::InvalidRequest)},
        {R"({"jsonrpc": "2.0", "id": [1], "method": "ping"})",
         error_of(nullptr, mcp::ErrorCode::InvalidRequest)},
        {R"({"jsonrpc": "2.0", "id": {}, "method": "ping"})",
         error_of(nullptr, mcp::ErrorCode::InvalidRequest)},
        // Not JSON, not UTF-8, too deep.
        {R"({"jsonrpc": "2.0", "id": 1, "method": "ping")", error_of(nullptr, mcp::ErrorCode::ParseError)},
        {"{\"jsonrpc\": \"2.0\", \"id\": \"\xff\", \"method\": \"ping\"}",
         error_of(nullptr, mcp::ErrorCode::ParseError)},
        {"\xef\xbb\xbf", error_of(nullptr, mcp::ErrorCode::ParseError)},
        {"nul", error_of(nullptr, mcp::ErrorCode::ParseError)},
        {deep, error_of(nullptr, mcp::ErrorCode::InvalidRequest)},
        {deep_params, error_of(nullptr, mcp::ErrorCode::InvalidRequest)},
        // Not a request.
        {"[]", error_of(nullptr, mcp::ErrorCode::InvalidRequest)},
        {R"([{"jsonrpc": "2.0", "id": 1, "method": "ping"}])",
         error_of(nullptr, mcp::ErrorCode::InvalidRequest)},
        {"42", error_of(nullptr, mcp::ErrorCode::InvalidRequest)},
        {R"({"jsonrpc": "2.0", "id": 1})", error_of(1, mcp::ErrorCode::InvalidRequest)},
        {R"({"id": 1, "method": "ping"})", error_of(1, mcp::ErrorCode::InvalidRequest)},
        {R"({"jsonrpc": 2.0, "id": 1, "method": "ping"})", error_of(1, mcp::ErrorCode::InvalidRequest)},
        {R"({"jsonrpc": "2.0", "id": 1, "method": 5})", error_of(1, mcp::ErrorCode::InvalidRequest)},
        {R"({"jsonrpc": "2.0", "id": 1, "method": "ping", "params": "x"})",
         error_of(1, mcp::ErrorCode::InvalidRequest)},
        {R"({"jsonrpc": "2.0", "id": 1, "method": "ping", "params": []})",
         error_of(1, mcp::ErrorCode::InvalidParams)},
        {R"({"jsonrpc": "2.0", "method": "ping", "params": 3})",
         error_of(nullptr, mcp::ErrorCode::InvalidRequest)},
        // Of equal keys the last counts; members nested elsewhere are not the envelope's.
        {R"({"jsonrpc": "2.0", "id": 1, "method": "ping", "id": "last"})",
         R"({"jsonrpc": "2.0", "id": "last", "result": {}})"_json},
        {R"({"jsonrpc": "2.0", "id": 4, "method": "tools/call", "params": {"name": "me"}, "params": {}})",
         error_of(4, mcp::ErrorCode::InvalidParams)},
        {R"({"jsonrpc": "2.0", "id": 4, "method": "tools/call", "params": {"x": {"name": "me"}, "name": "no"}})",
         error_of(4, mcp::ErrorCode::InvalidParams)},
        {R"({"id": 1, "method": "ping", "params": {"jsonrpc": "2.0", "x": [{"jsonrpc": "2.0"}]}})",
         error_of(1, mcp::ErrorCode::InvalidRequest)},
        // Unknown fields of the envelope are ignored.
        {R"({"jsonrpc": "2.0", "id": 2, "method": "ping", "params": {"_meta": {}}, "x": 1})",
         R"({"jsonrpc": "2.0", "id": 2, "result": {}})"_json},
        // Unknown methods.
        {R"({"jsonrpc": "2.0", "id": 3, "method": "resources/list"})",
         error_of(3, mcp::ErrorCode::MethodNotFound)},
        {R"({"jsonrpc": "2.0", "id": 3, "method": "tools/call ", "params": {"name": "me"}})",
         error_of(3, mcp::ErrorCode::MethodNotFound)},
        // Calls the server cannot make.
        {R"({"jsonrpc": "2.0", "id": 4, "method": "tools/call", "params": {"name": "login"}})",
         error_of(4, mcp::ErrorCode::InvalidParams)},
        {R"({"jsonrpc": "2.0", "id": 4, "method": "tools/call", "params": {"name": "nope"}})",
         error_of(4, mcp::ErrorCode::InvalidParams)},
        {R"({"jsonrpc": "2.0", "id": 4, "method": "tools/call", "params": {}})",
         error_of(4, mcp::ErrorCode::InvalidParams)},
        {R"({"jsonrpc": "2.0", "id": 4, "method": "tools/call", "params": {"name": 1}})",
         error_of(4, mcp::ErrorCode::InvalidParams)},
        {R"({"jsonrpc": "2.0", "id": 4, "method": "tools/call", "params": {"name": "me", "arguments": []}})",
         error_of(4, mcp::ErrorCode::InvalidParams)},
        // Notifications, responses and blank lines get no reply.
        {R"({"jsonrpc": "2.0", "method": "notifications/initialized"})", nullptr},
        {R"({"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 1}})", nullptr},
        {R"({"jsonrpc": "2.0", "method": "tools/call", "params": {"name": "me"}})", nullptr},
        {R"({"jsonrpc": "2.0", "method": "nope"})", nullptr},
        {R"({"jsonrpc": "2.0", "id": 5, "result": {}})", nullptr},
        {R"({"jsonrpc": "2.0", "id": 5, "error": {"code": 1, "message": "x"}})", nullptr},
        {"", nullptr},
        {" \r", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 120));
        EXPECT_EQ(without_messages(reply(c.line)), c.expected);
    }
    EXPECT_TRUE(service_.requests().empty());  // a notification runs nothing either
}

TEST_F(Protocol, InitializeAnswersTheAskedVersionWhenServedElseTheLatest) {
    for (const auto& [asked, answered] :
         std::vector<std::pair<Json, std::string>>{{"2025-11-25", "2025-11-25"},
                                                   {"2025-06-18", "2025-06-18"},
                                                   {"2025-03-26", "2025-03-26"},
                                                   {"1999-01-01", "2025-11-25"},
                                                   {42, "2025-11-25"}}) {
        SCOPED_TRACE(asked.dump());
        const Json message{{"jsonrpc", "2.0"},
                           {"id", 0},
                           {"method", "initialize"},
                           {"params", {{"protocolVersion", asked}, {"capabilities", Json::object()}}}};
        const Json result = reply(message.dump())["result"];
        EXPECT_EQ(result["protocolVersion"], answered);
        // The list changes with the folders `images_add` may read.
        EXPECT_EQ(result["capabilities"], R"({"tools": {"listChanged": true}})"_json);
        EXPECT_EQ(result["serverInfo"],
                  (Json{{"name", "talvirune-mcp"}, {"version", TALVIRUNE_TEST_VERSION}}));
        const std::string instructions = result["instructions"];
        EXPECT_NE(instructions.find("talvirune login"), std::string::npos);
        // How to page, with the bounds the commands hold to.
        const std::string page = "limit résultats (de " + std::to_string(kPageLimitMin) + " à " +
                                 std::to_string(kPageLimitMax) + ", " + std::to_string(kPageLimitDefault) +
                                 " par défaut) après offset";
        EXPECT_NE(instructions.find(page), std::string::npos) << instructions;
        EXPECT_NE(instructions.find("count, le nombre de résultats en tout"), std::string::npos);
    }
    // Without a tool that reads files, the list never changes.
    const auto all = tool_table(command_tree());
    mcp::Dispatcher reading([this]() -> Result<Context> { return context_; }, {*find_tool(all, "me")});
    const auto line = reading.reply(
        R"({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {"protocolVersion": "2025-06-18"}})");
    ASSERT_TRUE(line);
    EXPECT_EQ(Json::parse(*line)["result"]["capabilities"], R"({"tools": {"listChanged": false}})"_json);
}

// One page holds every tool and no cursor is ever handed out: any cursor
// given is not one of the server's. The tool that reads files is left out
// while no folder is allowed: every call would be refused.
TEST_F(Protocol, ToolsListHasTheWholeTableAndRefusesAnyCursor) {
    std::vector<Tool> table = tool_table(command_tree());
    std::erase_if(table, [](const Tool& tool) { return tool.name == "images_add"; });
    for (const char* params : {"{}", R"({"cursor": null})", R"({"_meta": {"cursor": "x"}})"}) {
        SCOPED_TRACE(params);
        const Json tools =
            reply(std::string(R"({"jsonrpc": "2.0", "id": 1, "method": "tools/list", "params": )") + params +
                  "}")["result"]["tools"];
        ASSERT_EQ(tools.size(), table.size());
        for (std::size_t i = 0; i < table.size(); ++i) {
            EXPECT_EQ(tools[i], table[i].definition);
        }
    }
    for (const char* cursor : {R"("x")", R"("")", "1", "{}", R"("MQ==")"}) {
        SCOPED_TRACE(cursor);
        EXPECT_EQ(
            without_messages(reply(std::string(R"({"jsonrpc": "2.0", "id": 1, "method": "tools/list", )") +
                                   R"("params": {"cursor": )" + cursor + "}}")),
            error_of(1, mcp::ErrorCode::InvalidParams));
    }
}

// A server given the operator's choice lists those tools alone, and the
// others are unknown to it: a call to one runs nothing.
TEST_F(Protocol, AServerServesTheToolsItIsGivenAlone) {
    const auto all = tool_table(command_tree());
    mcp::Dispatcher chosen([this]() -> Result<Context> { return context_; }, {*find_tool(all, "me")});
    const auto listed = chosen.reply(R"({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})");
    ASSERT_TRUE(listed);
    EXPECT_EQ(Json::parse(*listed)["result"]["tools"], Json::array({find_tool(all, "me")->definition}));
    const auto refused = chosen.reply(
        R"({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "listings_delete", "arguments": {"slug": "x"}}})");
    ASSERT_TRUE(refused);
    EXPECT_EQ(without_messages(Json::parse(*refused)), error_of(2, mcp::ErrorCode::InvalidParams));
    EXPECT_TRUE(service_.requests().empty());
}

// A call to a tool not served is an invalid call, told in French with the
// nearest names served by the command line's rule, else all of them.
TEST_F(Protocol, AnUnknownToolIsAnsweredWithTheNearestServedNames) {
    const auto all = tool_table(command_tree());
    mcp::Dispatcher chosen(
        [this]() -> Result<Context> { return context_; },
        {*find_tool(all, "me"), *find_tool(all, "listings_get"), *find_tool(all, "listings_list")});
    for (const auto& [name, message] : std::vector<std::pair<std::string, std::string>>{
             {"listing_get", "outil inconnu « listing_get ». Vouliez-vous dire « listings_get » ?"},
             {"LISTINGS_LSIT", "outil inconnu « LISTINGS_LSIT ». Vouliez-vous dire « listings_list » ?"},
             {"listings",
              "outil inconnu « listings ». Vouliez-vous dire « listings_get » ou « listings_list » ?"},
             // Served by no server, and not near a name this one serves.
             {"images_delete",
              "outil inconnu « images_delete ». Outils possibles : me, listings_get, listings_list."},
             {"login", "outil inconnu « login ». Outils possibles : me, listings_get, listings_list."},
         }) {
        SCOPED_TRACE(name);
        const auto line = chosen.reply(Json{
            {"jsonrpc", "2.0"},
            {"id", 2},
            {"method", "tools/call"},
            {"params", {{"name", name}}}}.dump());
        ASSERT_TRUE(line);
        EXPECT_EQ(
            Json::parse(*line),
            (Json{{"jsonrpc", "2.0"},
                  {"id", 2},
                  {"error",
                   {{"code", static_cast<int>(mcp::ErrorCode::InvalidParams)}, {"message", message}}}}));
    }
    EXPECT_TRUE(service_.requests().empty());
}

// Batches belong to the one protocol version that defines them: refused
// before `initialize` and in any other version's session. Each member is
// answered as a line of its own would be, in order, in one array.
TEST_F(Protocol, ABatchIsAnsweredInA20250326SessionOnly) {
    const std::string ping_batch = R"([{"jsonrpc": "2.0", "id": 1, "method": "ping"}])";
    const auto initialize = [this](const char* version) {
        const Json message{{"jsonrpc", "2.0"},
                           {"id", 0},
                           {"method", "initialize"},
                           {"params", {{"protocolVersion", version}}}};
        ASSERT_EQ(reply(message.dump())["result"]["protocolVersion"], version);
    };
    const Json refused = error_of(nullptr, mcp::ErrorCode::InvalidRequest);
    EXPECT_EQ(without_messages(reply(ping_batch)), refused);
    initialize("2025-06-18");
    EXPECT_EQ(without_messages(reply(ping_batch)), refused);

    initialize("2025-03-26");
    struct Case {
        std::string line;
        Json expected;  // null: no reply line at all
    };
    const Case cases[] = {
        {ping_batch, R"([{"jsonrpc": "2.0", "id": 1, "result": {}}])"_json},
        // Notifications and responses unanswered; each other member gets
        // the reply that fits it, in order.
        {R"( [{"jsonrpc": "2.0", "id": 1, "method": "ping"}, {"jsonrpc": "2.0", "method": "notifications/initialized"},
              {"jsonrpc": "2.0", "id": "b", "method": "tools/list", "params": {"cursor": "x"}},
              {"jsonrpc": "2.0", "id": 5, "result": {}}, 1, [], [{"jsonrpc": "2.0", "id": 6, "method": "ping"}],
              {"jsonrpc": "2.0", "id": 2, "method": "nope"},
              {"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "login"}}] )",
         Json::array({R"({"jsonrpc": "2.0", "id": 1, "result": {}})"_json,
                      error_of("b", mcp::ErrorCode::InvalidParams), refused, refused, refused,
                      error_of(2, mcp::ErrorCode::MethodNotFound),
                      error_of(3, mcp::ErrorCode::InvalidParams)})},
        // Only notifications and responses.
        {R"([{"jsonrpc": "2.0", "method": "notifications/initialized"}, {"jsonrpc": "2.0", "id": 5, "result": {}}])",
         nullptr},
        // Brackets, commas and escaped quotes inside strings cut no member.
        {R"([{"jsonrpc": "2.0", "id": "a],[{\"", "method": "ping"},
             {"jsonrpc": "2.0", "id": 2, "method": "ping", "params": {"_meta": {"x": [1, {"y": ",]"}]}}}])",
         R"([{"jsonrpc": "2.0", "id": "a],[{\"", "result": {}}, {"jsonrpc": "2.0", "id": 2, "result": {}}])"_json},
        // A session is initialized once, outside any batch.
        {R"([{"jsonrpc": "2.0", "id": 7, "method": "initialize", "params": {"protocolVersion": "2025-06-18"}}])",
         Json::array({error_of(7, mcp::ErrorCode::InvalidRequest)})},
        // The batch as a whole: one error, not an array.
        {"[]", refused},
        {" [ \t] ", refused},
        {R"([{"jsonrpc": "2.0", "id": 1, "method": "ping"},)", error_of(nullptr, mcp::ErrorCode::ParseError)},
        {R"([{"jsonrpc": "2.0", "id": 1, "method": "ping"}, {"id": 2 "method": "ping"}])",
         error_of(nullptr, mcp::ErrorCode::ParseError)},
        {"[\"\xff\"]", error_of(nullptr, mcp::ErrorCode::ParseError)},
        {"[" + support::nested(65, "[", "]") + "]", refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 120));
        EXPECT_EQ(without_messages(reply(c.line)), c.expected);
    }
    EXPECT_TRUE(service_.requests().empty());

    // The `initialize` in a batch changed nothing; one alone does.
    EXPECT_TRUE(reply(ping_batch).is_array());
    initialize("2025-11-25");
    EXPECT_EQ(without_messages(reply(ping_batch)), refused);
}

// The text is the printed value without its layout: a model reads it in
// fewer tokens.
TEST_F(Protocol, ACallGivesTheCompactTextAndTheValue) {
    sign_in();
    service_.reset({200, R"({"email": "a@b.fr", "id": 3, "é": "ü"})"});
    const Json result = call("me", "{}");
    EXPECT_EQ(result["isError"], false);
    EXPECT_EQ(result["content"], Json::parse(R"([{"type": "text",
        "text": "{\"email\":\"a@b.fr\",\"id\":3,\"é\":\"ü\"}"}])"));
    EXPECT_EQ(result["structuredContent"], Json::parse(R"({"email": "a@b.fr", "id": 3, "é": "ü"})"));
    const auto request = service_.only_request();
    EXPECT_EQ(request.target, "/api/me");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok-1");

    // A value that is not an object has no structured form.
    service_.reset({200, "[1, 2]"});
    const Json list = call("messages_list", R"({"limit": 2})");
    EXPECT_EQ(list["content"][0]["text"], "[1,2]");
    EXPECT_FALSE(list.contains("structuredContent"));
    EXPECT_EQ(service_.only_request().target, "/api/contact-messages?limit=2&offset=0");
}

// Values as a line writes them reach the service as the command line sends
// them: an integer written with a fraction of zero or an exponent, a JSON
// boolean, a price as a JSON number.
TEST_F(Protocol, ArgumentsAsTheLineWritesThem) {
    sign_in();
    service_.reset({200, "{}"});
    EXPECT_EQ(call("messages_list", R"({"limit": 2.0, "offset": 1e1})")["isError"], false);
    EXPECT_EQ(service_.only_request().target, "/api/contact-messages?limit=2&offset=10");
    service_.reset({200, "{}"});
    EXPECT_EQ(call("listings_update", R"({"slug": "s", "price": 1200.50, "is_active": true})")["isError"],
              false);
    EXPECT_EQ(service_.only_request().body, R"({"is_active":true,"price":1200.5})");
}

TEST_F(Protocol, AFailureCarriesItsClass) {
    struct Case {
        const char* what;
        bool signed_in;
        ScriptedReply service;
        std::string tool;
        std::string arguments;
        Json structured;
        std::string text_starts;
    };
    const Case cases[] = {
        {"refused by the service",
         true,
         {404, R"({"detail": "Introuvable."})"},
         "listings_get",
         R"({"slug": "x"})",
         R"({"error": {"detail": "Introuvable."}, "kind": "service", "http_status": 404})"_json,
         R"(service 404 : {"detail":"Introuvable."})"},
        {"no token",
         false,
         {},
         "me",
         "{}",
         Json{{"error", {{"detail", kNoToken}}}, {"kind", "local"}},
         R"(local : {"detail":"Aucun jeton.)"},
        {"checked by the command",
         true,
         {},
         "listings_get",
         R"({"slug": ".."})",
         Json{{"error", {{"detail", std::string(texts::kDotSlug)}}}, {"kind", "local"}},
         R"(local : {"detail":"Le slug)"},
        // What the command line would refuse is refused first, in the
        // words of the schema.
        {"past the range the command accepts",
         true,
         {},
         "listings_list",
         R"({"limit": 0})",
         nullptr,
         "usage : « limit » doit être compris entre 1 et 100."},
        {"not a choice",
         true,
         {},
         "listings_list",
         R"({"status": "bogus"})",
         nullptr,
         "usage : « status » : « bogus » n'est pas une valeur possible. Valeurs possibles : active, "
         "archived, "
         "all."},
        {"missing argument", true, {}, "listings_get", "{}", nullptr, "usage : « slug » est obligatoire."},
        {"wrong JSON type",
         true,
         {},
         "listings_list",
         R"({"limit": "5"})",
         R"({"error": "« limit » : un entier de 1 à 100 est attendu, pas un texte.", "kind": "usage"})"_json,
         "usage : « limit » : un entier de 1 à 100 est attendu"},
        {"U+0000 in an argument",
         true,
         {},
         "listings_delete",
         R"({"slug": "keep-me\u0000-other"})",
         nullptr,
         "usage : « slug » : un texte ne peut pas contenir le caractère U+0000."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.signed_in) {
            sign_in();
        } else {
            ASSERT_TRUE(context_.store.clear());
        }
        service_.reset(c.service);
        const Json result = call(c.tool, c.arguments);
        EXPECT_EQ(result["isError"], true);
        const std::string text = result["content"][0]["text"];
        EXPECT_EQ(text.rfind(c.text_starts, 0), 0U) << text;
        if (c.structured.is_null()) {
            // The message alone, without the text's heading.
            const std::string message = text.substr(std::string_view("usage : ").size());
            EXPECT_EQ(result["structuredContent"], (Json{{"error", message}, {"kind", "usage"}}));
            EXPECT_TRUE(service_.requests().empty());
        } else {
            EXPECT_EQ(result["structuredContent"], c.structured);
        }
    }
}

// The reply line is written from the reply's document, not from a tree of
// the JSON library's values: it must still be the library's compact form of
// the result, escapes, numbers and the last of equal keys included, and the
// text block that form as a string.
TEST_F(Protocol, ACallsLineIsTheCompactFormOfItsResult) {
    sign_in();
    struct Case {
        int status;
        std::string body;
    };
    const Case cases[] = {
        {200, R"({"z": "a b\"c\\d\n\u0001\u007f é/", "a": [1.0, 1e-7, 123456789012345678901234567890, -0,
                 {"k k": " : , ", "": {}}, []], "a": "the last", "m": {"y": null, "x": [true, false]}})"},
        {200, R"([1, "x"])"},
        {200, R"("texte")"},
        {403, R"({"detail": "Non.\n", "code": 7})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        service_.reset({c.status, c.body});
        std::string body = c.body;
        const auto document = Document::parse(body);
        ASSERT_TRUE(document);
        const Json value = Json::parse(c.body);
        const std::string heading = c.status == 200 ? "" : "service " + std::to_string(c.status) + " : ";
        Json result{{"content", Json::array({{{"type", "text"}, {"text", heading + value.dump()}}})},
                    {"isError", c.status != 200}};
        if (c.status != 200) {
            result["structuredContent"] = {{"error", value}, {"http_status", c.status}, {"kind", "service"}};
        } else if (value.is_object()) {
            result["structuredContent"] = value;
        }
        const auto line = server_.reply(R"({"jsonrpc": "2.0", "id": 9, "method": "tools/call", "params": )"
                                        R"({"name": "me", "arguments": {}}})");
        ASSERT_TRUE(line);
        EXPECT_EQ(*line, (Json{{"jsonrpc", "2.0"}, {"id", 9}, {"result", result}}.dump()));
    }
}

// A call's text past the bound is never cut: it is left out and said to be,
// the bound counting the compact JSON a model reads, not its layout nor its
// escapes in the line. A change that was made stays a success.
TEST_F(Protocol, ATextPastTheBoundIsLeftOutAndSaidToBe) {
    sign_in();
    static constexpr std::size_t kBound = 40;
    mcp::Dispatcher bounded([this]() -> Result<Context> { return context_; }, tool_table(command_tree()), {},
                            kBound);
    // {"q":"\"\"...x"}: 8 bytes, two per quotation mark and one per x written
    // compactly, twice that once escaped in the line, more with the layout.
    const auto quotes = [](int count, const std::string& tail) {
        std::string body = R"({"q": ")";
        for (int i = 0; i < count; ++i) {
            body += R"(\")";
        }
        return body + tail + R"("})";
    };
    const std::string at_bound = quotes(16, "");
    const std::string past_bound = quotes(16, "x");
    const std::string page(1000, 'x');
    // A failure's text, as a model would read it, begins with its heading.
    constexpr std::string_view kRefusedHeading = "service 502 : ";
    const std::size_t failure_bytes =
        kRefusedHeading.size() + Json{{"detail", "<html>" + page + "</html>"}}.dump().size();
    // A usage failure's text is a message, measured as it is.
    const std::string not_a_choice = R"({"status": ")" + page + R"("})";
    const std::size_t refusal_bytes =
        call("listings_list", not_a_choice)["content"][0]["text"].get<std::string>().size();
    const auto text = [](std::string_view pattern, std::size_t bytes) {
        return texts::fill(pattern, {std::to_string(bytes), std::to_string(kBound)});
    };
    // `members`, with the sizes of the text left out.
    const auto with_sizes = [](Json members, std::size_t bytes) {
        members["max_result_bytes"] = kBound;
        members["result_bytes"] = bytes;
        return members;
    };
    struct Case {
        const char* what;
        std::string tool;
        std::string arguments;
        ScriptedReply service;
        std::string text;  // the text block
        bool is_error;
        Json structured;
    };
    const Case cases[] = {
        {"a reading call at the bound, as it is",
         "listings_get",
         R"({"slug": "s"})",
         {200, at_bound},
         Json::parse(at_bound).dump(),
         false,
         Json::parse(at_bound)},
        {"a reading call past it fails",
         "listings_get",
         R"({"slug": "s"})",
         {200, past_bound},
         "usage : " + text(texts::kResultTooLarge, 41),
         true,
         with_sizes({{"error", text(texts::kResultTooLarge, 41)}, {"kind", "usage"}}, 41)},
        {"a change made past it succeeds",
         "listings_update",
         R"({"slug": "s", "title": "t"})",
         {200, past_bound},
         text(texts::kChangeTooLarge, 41),
         false,
         with_sizes({{"notice", text(texts::kChangeTooLarge, 41)}}, 41)},
        {"a change refused keeps its class and status",
         "listings_update",
         R"({"slug": "s", "title": "t"})",
         {502, "<html>" + page + "</html>", "text/html"},
         std::string(kRefusedHeading) + text(texts::kFailureTooLarge, failure_bytes),
         true,
         with_sizes({{"error", text(texts::kFailureTooLarge, failure_bytes)},
                     {"http_status", 502},
                     {"kind", "service"}},
                    failure_bytes)},
        {"a usage failure past it",
         "listings_list",
         not_a_choice,
         {},
         "usage : " + text(texts::kFailureTooLarge, refusal_bytes),
         true,
         with_sizes({{"error", text(texts::kFailureTooLarge, refusal_bytes)}, {"kind", "usage"}},
                    refusal_bytes)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        service_.reset(c.service);
        const auto line = bounded.reply(R"({"jsonrpc": "2.0", "id": 9, "method": "tools/call", "params": )"
                                        R"({"name": ")" +
                                        c.tool + R"(", "arguments": )" + c.arguments + "}}");
        ASSERT_TRUE(line);
        const Json result = Json::parse(*line)["result"];
        EXPECT_EQ(result["content"], (Json::array({{{"type", "text"}, {"text", c.text}}})));
        EXPECT_EQ(result["isError"], c.is_error);
        EXPECT_EQ(result["structuredContent"], c.structured);
    }
}

// The reply line is measured before it is written: one that an id would
// take to 10 MiB, where the official client drops the session, is never
// written, even after a change.
TEST_F(Protocol, NoReplyLineToACallReachesTenMebibytes) {
    sign_in();
    service_.reset({200, R"({"ok": true})"});
    const std::string id = '"' + std::string(std::size_t{10} << 20U, 'i') + '"';
    const auto line = server_.reply(R"({"jsonrpc": "2.0", "id": )" + id +
                                    R"(, "method": "tools/call", "params": {"name": "listings_archive", )"
                                    R"("arguments": {"slug": "s"}}})");
    ASSERT_TRUE(line);
    EXPECT_LT(line->size() + 1, mcp::kMaxReplyBytes);
    EXPECT_EQ(without_messages(Json::parse(*line)), error_of(nullptr, mcp::ErrorCode::InvalidRequest));
}

TEST_F(Protocol, AnUnreachableServiceIsATransportFailure) {
    sign_in();
    context_.origin = "https://127.0.0.1:1";
    const Json result = call("me", "{}");
    EXPECT_EQ(result["isError"], true);
    EXPECT_EQ(result["structuredContent"]["kind"], "transport");
    EXPECT_EQ(
        result["structuredContent"]["error"]["detail"].get<std::string>().rfind("Impossible de joindre", 0),
        0U);
}

// A time-out has one of two texts: before a final status the service was
// not reached; once the reply had begun, it came incomplete. Both are
// transport failures.
TEST_F(Protocol, EveryTimeOutIsATransportFailure) {
    sign_in();
    context_.time_limit = std::chrono::milliseconds(300);
    const struct {
        const char* name;
        const char* reply;
        bool reached;
    } cases[] = {
        {"silence", "", false},
        {"interim status then silence", "HTTP/1.1 100 Continue\r\n\r\n", false},
        {"status line then silence", "HTTP/1.1 200 OK\r\n", true},
        {"body then silence", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"a\"", true},
    };
    for (const auto& c : cases) {
        support::RawServer server({c.reply}, support::RawServer::After::Stall);
        context_.origin = server.origin();
        const Json result = call("me", "{}");
        const std::string text =
            c.reached ? "Réponse incomplète : délai de 300 ms dépassé"
                      : "Impossible de joindre " + server.origin() + " : délai de 300 ms dépassé";
        EXPECT_EQ(result["structuredContent"], (Json{{"error", {{"detail", text}}}, {"kind", "transport"}}))
            << c.name;
    }
}

// A command that refuses what the call asks for fails as a usage failure,
// its message alone, as the parser's are.
TEST_F(Protocol, AFileTheServerMayNotReadIsAUsageFailure) {
    sign_in();
    service_.reset({201, "{}"});
    const auto photo = folder_.path() / "photo.jpg";
    support::write_file(photo, "\xFF\xD8\xFF");
    const std::string message =
        "Fichier hors des dossiers permis : " + photo.native() +
        ". Pour l'envoyer, lance talvirune-mcp --allow-dir DOSSIER avec un dossier "
        "qui le contient, ou déclare ce dossier parmi les racines (roots) du client MCP.";
    const Json result = call("images_add", Json{{"slug", "s"}, {"file", photo.native()}}.dump());
    EXPECT_EQ(result["content"][0]["text"], "usage : " + message);
    EXPECT_EQ(result["structuredContent"], (Json{{"error", message}, {"kind", "usage"}}));
    EXPECT_TRUE(service_.requests().empty());
}

// Once a request has left, the service may have acted on it: a failure the
// program finds after that is no local one, which would say that nothing
// changed, but a transport one. Here the file shrinks before a 307 repeats
// its upload.
TEST_F(Protocol, AFailureOnceARequestLeftIsATransportOne) {
    sign_in();
    const auto photo = folder_.path() / "photo.jpg";
    support::write_file(photo, "\xFF\xD8\xFF" + std::string(100 * 1024, 'j'));
    mcp::Dispatcher server([this]() -> Result<Context> { return context_; }, tool_table(command_tree()),
                           support::allowed_folders({folder_.path()}));
    service_.respond([&photo](const support::RecordedRequest&) {
        std::filesystem::resize_file(photo, 10);
        return ScriptedReply{307, "", "application/json", "/api/listings/s/images/again"};
    });
    const Json result = call("images_add", Json{{"slug", "s"}, {"file", photo.native()}}.dump(), server);
    const Json error{{"detail", "Fichier plus court que sa taille annoncée : " + photo.native()}};
    EXPECT_EQ(result["structuredContent"], (Json{{"error", error}, {"kind", "transport"}}));
    EXPECT_EQ(service_.requests().size(), 1U);
}

TEST_F(Protocol, TheTokenIsReadAtEachCall) {
    service_.reset({200, "{}"});
    EXPECT_EQ(call("me", "{}")["structuredContent"]["kind"], "local");
    sign_in();
    EXPECT_EQ(call("me", "{}")["isError"], false);
}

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

std::string call_line(int id, const std::string& tool, const std::string& arguments = "{}") {
    return R"({"jsonrpc": "2.0", "id": )" + std::to_string(id) +
           R"(, "method": "tools/call", "params": {"name": ")" + tool + R"(", "arguments": )" + arguments +
           "}}";
}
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

// ------------------------------------------------------------------- jq

// A page of listings as the service sends one.
constexpr const char* kListingsPage = R"({"count": 3, "limit": 20, "offset": 0, "results": [
  {"slug": "a", "title": "Kiné à Lyon", "city": "Lyon", "created_at": "2026-09-03T10:00:00Z", "price": 900},
  {"slug": "b", "title": "Infirmier à Paris", "city": "Paris", "created_at": "2026-09-01T10:00:00Z"},
  {"slug": "c", "title": "Cabinet à Lyon", "city": "Lyon", "created_at": "2026-09-04T10:00:00Z"}]})";

// `arguments`, a JSON object, with `jq` added.
std::string with_jq(const std::string& arguments, const Json& program) {
    Json object = Json::parse(arguments);
    object["jq"] = program;
    return object.dump();
}

// The requests as the tests compare them: what a call sent.
std::vector<std::string> sent(const RecordingService& service) {
    std::vector<std::string> lines;
    for (const auto& request : service.requests()) {
        lines.push_back(request.method + " " + request.target + " " + request.body);
    }
    return lines;
}

// The program's value replaces the command's, in the text and, for an
// object, in `structuredContent`; the service sees the same request as
// without it.
TEST_F(Protocol, AJqProgramShapesTheValueAndChangesNoRequest) {
    sign_in();
    struct Case {
        const char* tool;
        const char* arguments;
        const char* reply;
        Json program;
        const char* text;  // the result's text; structuredContent holds it when it is an object
    };
    const Case cases[] = {
        {"listings_list", R"({"city": "Lyon"})", kListingsPage, ".results | map({slug, title})",
         R"([{"slug":"a","title":"Kiné à Lyon"},{"slug":"b","title":"Infirmier à Paris"},)"
         R"({"slug":"c","title":"Cabinet à Lyon"}])"},
        {"listings_list", "{}", kListingsPage, "[.results | sort_by(.created_at) | .[-2:][] | .slug]",
         R"(["a","c"])"},
        {"listings_list", "{}", kListingsPage, "{count, first: .results[0].slug}",
         R"({"count":3,"first":"a"})"},
        // Several outputs make an array, none an empty one, one is as it is.
        {"listings_list", "{}", kListingsPage, R"(.results[] | select(.city == "Lyon") | .slug)",
         R"(["a","c"])"},
        {"listings_list", "{}", kListingsPage, R"(.results[] | select(.city == "Nantes"))", "[]"},
        {"listings_list", "{}", kListingsPage, R"(.results[] | select(.city == "Paris") | .slug)", R"("b")"},
        {"listings_list", "{}", kListingsPage, "length", "4"},
        {"listings_get", R"({"slug": "a"})", R"({"slug": "a", "price": 900, "images": [1, 2]})",
         "{slug, images: (.images | length)}", R"({"images":2,"slug":"a"})"},
        // A change is made as it would be without the program.
        {"listings_update", R"({"slug": "a", "price": 1000})",
         R"({"slug": "a", "price": 1000, "title": "T"})", "{slug, price}", R"({"price":1000,"slug":"a"})"},
        // Numbers pass through jq's doubles.
        {"me", "{}", R"({"id": 9007199254740993, "rate": 1000.0})", ".",
         R"({"id":9007199254740992,"rate":1000})"},
        // null stands for no program.
        {"me", "{}", R"({"id": 9007199254740993})", nullptr, R"({"id":9007199254740993})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.program.dump());
        service_.reset({200, c.reply});
        EXPECT_EQ(call(c.tool, c.arguments)["isError"], false);
        const auto without = sent(service_);
        service_.reset({200, c.reply});
        const Json result = call(c.tool, with_jq(c.arguments, c.program));
        EXPECT_EQ(sent(service_), without);
        EXPECT_EQ(result["isError"], false) << result.dump();
        EXPECT_EQ(result["content"][0]["text"], c.text);
        const Json value = Json::parse(c.text);
        EXPECT_EQ(result.contains("structuredContent"), value.is_object());
        if (value.is_object()) {
            EXPECT_EQ(result["structuredContent"], value);
        }
    }
}

// A failure of the command is what it is without the program.
TEST_F(Protocol, AFailureOfTheCommandComesBackUnfiltered) {
    sign_in();
    service_.reset({404, R"({"detail": "Annonce introuvable."})"});
    const Json result = call("listings_get", R"({"slug": "x", "jq": "length"})");
    EXPECT_EQ(result["structuredContent"],
              R"({"error": {"detail": "Annonce introuvable."}, "http_status": 404, "kind": "service"})"_json);
    EXPECT_EQ(result["content"][0]["text"], R"(service 404 : {"detail":"Annonce introuvable."})");
}

// Refused before anything is sent: a writing call with a wrong program
// changes nothing.
TEST_F(Protocol, AProgramThatDoesNotCompileSendsNothing) {
    sign_in();
    struct Case {
        const char* tool;
        const char* arguments;
        Json program;
        const char* text_start;
    };
    const Case cases[] = {
        {"listings_list", "{}", ".[", "jq: error: syntax error"},
        {"listings_update", R"({"slug": "a", "price": 1000})", "map(", "jq: error: syntax error"},
        {"listings_archive", R"({"slug": "a"})", "nosuchfunction",
         "jq: error: nosuchfunction/0 is not defined"},
        {"images_delete", R"({"slug": "a", "id": 1})", R"(import "x" as $x; $x)", "jq: error"},
        {"listings_delete", R"({"slug": "a"})", 42, "« jq » : un texte est attendu, pas un nombre."},
        {"listings_delete", R"({"slug": "a"})", std::string("1 + \0 1", 7),
         "« jq » : un texte ne peut pas contenir"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.program.dump());
        service_.reset({200, "{}"});
        const Json result = call(c.tool, with_jq(c.arguments, c.program));
        EXPECT_EQ(result["structuredContent"]["kind"], "usage") << result.dump();
        EXPECT_EQ(
            result["content"][0]["text"].get<std::string>().rfind("usage : " + std::string(c.text_start), 0),
            0U)
            << result.dump();
        EXPECT_EQ(sent(service_), std::vector<std::string>());
    }
}

// Past the request, a program that fails is the caller's mistake after a
// read, and no failure after a change: the change was made.
TEST_F(Protocol, AProgramFailingIsAUsageFailureAfterAReadAndASuccessAfterAChange) {
    sign_in();
    struct Case {
        const char* program;
        std::string reason_start;
    };
    const Case cases[] = {
        {R"(error("boom"))", "jq: error: boom"},
        {".slug + 1", R"(jq: error: string ("a") and number (1) cannot be added)"},
        {"repeat(.)", texts::fill(texts::kJqOutputTooLarge, {std::to_string(mcp::kDefaultMaxResultBytes)})},
        {"def f: f; f", std::string(texts::kJqTimedOut)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        service_.reset({200, R"({"slug": "a", "price": 1000})"});
        const Json read = call("listings_get", with_jq(R"({"slug": "a"})", c.program));
        EXPECT_EQ(read["structuredContent"]["kind"], "usage") << read.dump();
        EXPECT_EQ(
            read["content"][0]["text"].get<std::string>().rfind("usage : " + std::string(c.reason_start), 0),
            0U)
            << read.dump();

        service_.reset({200, R"({"slug": "a", "price": 1000})"});
        const Json changed = call("listings_update", with_jq(R"({"slug": "a", "price": 1000})", c.program));
        EXPECT_EQ(changed["isError"], false) << changed.dump();
        const Json& notice = changed["structuredContent"];
        EXPECT_EQ(notice["changed"], true);
        EXPECT_EQ(notice["notice"], texts::kChangeMade);
        EXPECT_EQ(notice["reason"].get<std::string>().rfind(c.reason_start, 0), 0U) << changed.dump();
        EXPECT_EQ(Json::parse(changed["content"][0]["text"].get<std::string>()), notice);
        EXPECT_EQ(sent(service_), std::vector<std::string>{R"(PATCH /api/listings/a {"price":1000})"});
    }
}

// The program is untrusted: it reaches neither the server's environment
// nor a file beside it, nor another input.
TEST_F(Protocol, AJqProgramReachesNothingButTheValue) {
    sign_in();
    const auto before = std::filesystem::current_path();
    std::filesystem::current_path(folder_.path());
    support::write_file(folder_.path() / "x.json", R"({"leak": "s3cr3t from x.json"})");
    support::write_file(folder_.path() / "x.jq", R"(def leak: "s3cr3t from x.jq";)");
    ::setenv("TALVIRUNE_TEST_SECRET", "s3cr3t in the environment", 1);
    struct Case {
        const char* program;
        const char* text;  // the text of a success, or the kind of a failure
    };
    const Case cases[] = {
        {"$ENV", "{}"},
        {"env", "{}"},
        {"env.TALVIRUNE_TEST_SECRET", "null"},
        {"[input_filename, get_search_list]", "[null,[]]"},
        {"input", "usage"},
        {"[inputs]", "[]"},
        {R"(import "x" as $x; $x)", "usage"},
        {R"(include "x"; leak)", "usage"},
        {R"(import "./x" as $x; $x)", "usage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        service_.reset({200, R"({"id": 2})"});
        const auto line = server_.reply(call_line(9, "me", with_jq("{}", c.program)));
        ASSERT_TRUE(line);
        EXPECT_EQ(line->find("s3cr3t"), std::string::npos) << *line;
        const Json result = Json::parse(*line)["result"];
        EXPECT_EQ(result["isError"].get<bool>() ? result["structuredContent"]["kind"]
                                                : result["content"][0]["text"],
                  c.text);
    }
    ::unsetenv("TALVIRUNE_TEST_SECRET");
    std::filesystem::current_path(before);
}

// Without its helper the server serves all the same; a call with `jq`
// fails as a local problem, before anything is sent.
TEST_F(Protocol, WithoutTheJqHelperACallWithJqFailsAndNothingIsSent) {
    sign_in();
    const std::string missing = (folder_.path() / "talvirune-jq-helper").native();
    mcp::Dispatcher server([this]() -> Result<Context> { return context_; }, tool_table(command_tree()), {},
                           mcp::kDefaultMaxResultBytes, missing);
    service_.reset({200, R"({"id": 2})"});
    EXPECT_EQ(call("me", "{}", server)["structuredContent"], R"({"id": 2})"_json);
    service_.reset({200, R"({"id": 2})"});
    const Json result = call("listings_archive", R"({"slug": "a", "jq": "."})", server);
    EXPECT_EQ(result["structuredContent"]["kind"], "local");
    EXPECT_EQ(
        result["structuredContent"]["error"]["detail"].get<std::string>().rfind("Lancement de " + missing, 0),
        0U)
        << result.dump();
    EXPECT_EQ(sent(service_), std::vector<std::string>());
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
