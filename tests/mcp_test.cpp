// The protocol's methods as the dispatcher answers each line: initialize,
// the tool list, batches, and the calls with their classes of failure, their
// bounds and their `jq` programs.
#include "mcp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "args.hpp"
#include "mcp_fixture.hpp"
#include "messages.hpp"
#include "raw_server.hpp"
#include "recording_service.hpp"
#include "test_support.hpp"
#include "tools.hpp"

namespace talvirune {
namespace {

using support::call_line;
using support::error_of;
using support::kListingsPage;
using support::kNoToken;
using support::Protocol;
using support::RecordingService;
using support::ScriptedReply;
using support::with_jq;
using support::without_messages;

// -------------------------------------------------------------- protocol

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
// nearest names served by the command line's rule, else all of them; a name
// or a method of any size is echoed cut, so that no reply line grows with it.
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
             // A name of any size is echoed cut, before a character.
             {std::string(255, 'x') + "é" + std::string(std::size_t{1} << 20U, 'x'),
              "outil inconnu « " + std::string(255, 'x') +
                  "… ». Outils possibles : me, listings_get, listings_list."},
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
    const auto unknown_method = chosen.reply(
        Json{{"jsonrpc", "2.0"}, {"id", 3}, {"method", std::string(std::size_t{1} << 20U, 'm')}}.dump());
    ASSERT_TRUE(unknown_method);
    EXPECT_EQ(Json::parse(*unknown_method)["error"]["message"],
              "Method not found: " + std::string(256, 'm') + "…");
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
    // The bearer token is the one sign_in wrote to the store, which shows that the call read it
    // from there.
    EXPECT_EQ(request.header("Authorization"), "Bearer tok-1");

    // A value that is not an object has no structured form.
    service_.reset({200, "[1, 2]"});
    // The offset is not given in the arguments, yet the request below carries offset=0: the
    // command fills in its default.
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
    // Needed to get as far as the connection: without a token the call would end as a "local"
    // failure.
    sign_in();
    // Takes effect at the next call, because the server asks for the context again.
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
    // The expected texts below quote this limit as 300 ms, so the two have to change together.
    context_.time_limit = std::chrono::milliseconds(300);
    // Only a final status line counts as reached. "100 Continue" is an interim one, so silence
    // after it still reads as a service that could not be joined, while "200 OK" without any
    // headers already makes the reply incomplete.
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
        // Each case has a server of its own that sends the scripted bytes and then stalls, so the
        // call ends by its time limit and not by a closed connection.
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
    // The store is still empty here. The same server must succeed two lines below, so neither the
    // missing token nor the failure may be remembered.
    EXPECT_EQ(call("me", "{}")["structuredContent"]["kind"], "local");
    sign_in();
    EXPECT_EQ(call("me", "{}")["isError"], false);
}

// ------------------------------------------------------------------- jq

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

}  // namespace
}  // namespace talvirune