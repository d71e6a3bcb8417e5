#include "mcp.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>

#include "fake_service.hpp"
#include "test_support.hpp"
#include "tools.hpp"

namespace talvirune {
namespace {

using testing::FakeService;
using testing::kNoToken;
using testing::ScriptedReply;

constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

void collect_leaves(const CommandSpec& command, std::vector<const CommandSpec*>& leaves) {
    if (!command.path.empty() && !command.requires_subcommand && !is_help_command(command)) {
        leaves.push_back(&command);
    }
    for (const CommandSpec& subcommand : command.subcommands) {
        collect_leaves(subcommand, leaves);
    }
}

std::string joined_path(const std::vector<std::string>& path) {
    std::string name;
    for (const std::string& word : path) {
        name += (name.empty() ? "" : "_") + word;
    }
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// --------------------------------------------------------------- the tree

// The argument `name` of the command at `path` in `tree`, or null.
const ArgumentSpec* find_argument(const CommandSpec& tree, const std::vector<std::string>& path,
                                  const std::string& name) {
    const CommandSpec* command = &tree;
    for (const std::string& word : path) {
        for (const CommandSpec& sub : command->subcommands) {
            if (sub.path.back() == word) {
                command = &sub;
            }
        }
    }
    for (const auto* list : {&command->positionals, &command->options}) {
        for (const ArgumentSpec& argument : *list) {
            if (argument.names.back() == name) {
                return &argument;
            }
        }
    }
    return nullptr;
}

TEST(CommandTree, EachArgumentHasTheKindItsParserReads) {
    const CommandSpec tree = command_tree();
    const auto find = [&](const std::vector<std::string>& path, const std::string& name) {
        return find_argument(tree, path, name);
    };
    struct Case {
        std::vector<std::string> path;
        std::string name;
        ValueKind kind;
        std::uint64_t maximum;
    };
    const Case cases[] = {
        {{"listings", "list"}, "--limit", ValueKind::Integer, kMax32},
        {{"listings", "create"}, "--surface", ValueKind::Integer, kMax32},
        {{"images", "order"}, "id", ValueKind::Integer, kMax64},
        {{"users", "get"}, "id", ValueKind::Integer, kMax64},
        {{"listings", "list"}, "--status", ValueKind::Choice, 0},
        {{"users", "update"}, "--is-staff", ValueKind::Choice, 0},
        {{"images", "add"}, "--file", ValueKind::Path, 0},
        {{"listings", "list"}, "--city", ValueKind::Text, 0},
        {{"listings", "get"}, "slug", ValueKind::Text, 0},
        {{"listings", "get"}, "--help", ValueKind::None, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ArgumentSpec* argument = find(c.path, c.name);
        ASSERT_NE(argument, nullptr);
        EXPECT_EQ(argument->kind, c.kind);
        EXPECT_EQ(argument->minimum, 0U);
        EXPECT_EQ(argument->maximum, c.maximum);
    }
}

// What the command accepts may be narrower than what the parser reads: the
// tree says both, and what a new listing needs.
TEST(CommandTree, EachArgumentHasWhatItsCommandAcceptsAndNeeds) {
    const CommandSpec tree = command_tree();
    struct Case {
        std::vector<std::string> path;
        std::string name;
        IntegerRange accepted;
        std::optional<std::uint64_t> integer_default;
        bool needed;
    };
    const Case cases[] = {
        {{"listings", "list"}, "--limit", {1, 100}, 20, false},
        {{"me", "listings"}, "--limit", {1, 100}, 20, false},
        {{"users", "list"}, "--offset", {0, kMax32}, 0, false},
        {{"listings", "create"}, "--surface", {0, kMax32}, std::nullopt, false},
        {{"users", "get"}, "id", {0, kMax64}, std::nullopt, false},
        {{"listings", "create"}, "--title", {}, std::nullopt, true},
        {{"listings", "create"}, "--email", {}, std::nullopt, true},
        {{"listings", "create"}, "--phone", {}, std::nullopt, false},
        {{"listings", "update"}, "--title", {}, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ArgumentSpec* argument = find_argument(tree, c.path, c.name);
        ASSERT_NE(argument, nullptr);
        EXPECT_EQ(argument->accepted.minimum, c.accepted.minimum);
        EXPECT_EQ(argument->accepted.maximum, c.accepted.maximum);
        EXPECT_EQ(argument->integer_default, c.integer_default);
        EXPECT_EQ(argument->needed, c.needed);
    }
}

// ------------------------------------------------------------ the tools

TEST(ToolTable, HasOneToolPerLeafButLoginAndLogoutWithSchemaFromTheKinds) {
    const CommandSpec tree = command_tree();
    const std::vector<Tool> tools = tool_table(tree);
    std::vector<const CommandSpec*> leaves;
    collect_leaves(tree, leaves);
    std::size_t served = 0;
    for (const CommandSpec* leaf : leaves) {
        const std::string name = joined_path(leaf->path);
        SCOPED_TRACE(name);
        const Tool* tool = find_tool(tools, name);
        if (name == "login" || name == "logout") {
            EXPECT_EQ(tool, nullptr);
            continue;
        }
        ASSERT_NE(tool, nullptr);
        ++served;
        const Json& definition = tool->definition;
        EXPECT_EQ(definition["description"], leaf->description);
        const Json& schema = definition["inputSchema"];
        EXPECT_EQ(schema["type"], "object");
        EXPECT_EQ(schema["additionalProperties"], false);
        Json required = Json::array();
        std::size_t properties = 0;
        for (const auto* list : {&leaf->positionals, &leaf->options}) {
            for (const ArgumentSpec& argument : *list) {
                if (argument.kind == ValueKind::None) {
                    continue;
                }
                ++properties;
                const std::string property = property_name(argument);
                SCOPED_TRACE(property);
                const Json& entry = schema["properties"][property];
                EXPECT_EQ(entry["description"].get<std::string>().rfind(argument.help, 0), 0U);
                if (argument.required) {
                    required.push_back(property);
                }
                switch (argument.kind) {
                case ValueKind::Integer:
                    EXPECT_EQ(entry["type"], "integer");
                    EXPECT_EQ(entry["minimum"], argument.minimum);
                    EXPECT_EQ(entry["maximum"], argument.maximum);
                    break;
                case ValueKind::Choice:
                    EXPECT_EQ(entry["type"], "string");
                    EXPECT_EQ(entry["enum"], argument.choices);
                    break;
                default:
                    EXPECT_EQ(entry["type"], "string");
                    EXPECT_FALSE(entry.contains("enum"));
                }
            }
        }
        EXPECT_EQ(schema["properties"].size(), properties);
        EXPECT_EQ(schema.value("required", Json::array()), required);
        // Every verb of the tree has its hints.
        EXPECT_TRUE(definition["annotations"].contains("readOnlyHint"));
        EXPECT_EQ(definition["annotations"]["openWorldHint"], true);
    }
    EXPECT_EQ(tools.size(), served);
}

TEST(ToolTable, SchemasAndHintsOfSomeTools) {
    const std::vector<Tool> tools = tool_table(command_tree());
    const auto definition = [&](const char* name) { return find_tool(tools, name)->definition; };
    const Json list = definition("listings_list")["inputSchema"]["properties"];
    EXPECT_EQ(list["limit"], Json::parse(R"({"type": "integer", "minimum": 0, "maximum": 4294967295,
        "default": 20, "description": "Nombre de résultats, entier de 1 à 100"})"));
    EXPECT_EQ(list["status"]["enum"], Json::parse(R"(["active", "archived", "all"])"));
    EXPECT_EQ(list["created_after"]["type"], "string");
    EXPECT_EQ(definition("users_update")["inputSchema"]["properties"]["is_active"]["enum"],
              Json::parse(R"(["true", "false"])"));
    EXPECT_EQ(definition("images_order")["inputSchema"]["properties"]["id"]["maximum"], kMax64);
    const Json add = definition("images_add")["inputSchema"];
    EXPECT_EQ(add["required"], Json::parse(R"(["slug", "file"])"));
    EXPECT_NE(add["properties"]["file"]["description"].get<std::string>().find("fichier local"),
              std::string::npos);
    EXPECT_FALSE(definition("me")["inputSchema"].contains("required"));
    EXPECT_EQ(definition("users_send_password_reset")["name"], "users_send_password_reset");

    struct Hint {
        const char* tool;
        bool read_only, destructive, idempotent;
    };
    for (const Hint& hint :
         {Hint{"me", true, false, true}, Hint{"me_listings", true, false, true},
          Hint{"listings_delete", false, true, true}, Hint{"listings_archive", false, true, true},
          Hint{"listings_create", false, false, false}, Hint{"users_update", false, false, true}}) {
        SCOPED_TRACE(hint.tool);
        const Json annotations = definition(hint.tool)["annotations"];
        EXPECT_EQ(annotations["readOnlyHint"], hint.read_only);
        EXPECT_EQ(annotations["destructiveHint"], hint.destructive);
        EXPECT_EQ(annotations["idempotentHint"], hint.idempotent);
    }
}

TEST(ToolTable, ArgumentsBecomeTheCommandsWordsOrAUsageMessage) {
    const std::vector<Tool> tools = tool_table(command_tree());
    struct Case {
        const char* tool;
        const char* arguments;
        std::vector<std::string> words;  // empty: refused with `message`
        std::string message;
    };
    const Case cases[] = {
        {"me", "{}", {"talvirune", "me"}, ""},
        {"listings_list",
         R"({"city": "Lyon", "limit": 5, "status": "all", "q": null})",
         {"talvirune", "listings", "list", "--limit=5", "--city=Lyon", "--status=all"},
         ""},
        // Values that look like options or are empty stay values.
        {"listings_update",
         R"({"slug": "-x", "user_email": "", "title": "--help"})",
         {"talvirune", "listings", "update", "--title=--help", "--user-email=", "--", "-x"},
         ""},
        {"images_order",
         R"({"order": 0, "id": 18446744073709551615, "slug": "s"})",
         {"talvirune", "images", "order", "--order=0", "--", "s", "18446744073709551615"},
         ""},
        {"listings_list", R"({"limit": "5"})", {}, "« limit » : un entier est attendu, pas un texte."},
        {"listings_list", R"({"limit": 1.5})", {}, "« limit » : un entier est attendu, pas un nombre."},
        {"listings_list", R"({"city": 5})", {}, "« city » : un texte est attendu, pas un nombre."},
        {"users_update",
         R"({"id": 3, "is_active": true})",
         {},
         "« is_active » : un texte est attendu, pas un booléen."},
        {"listings_get", R"({"slug": ["a"]})", {}, "« slug » : un texte est attendu, pas un tableau."},
        {"me", R"({"limit": 5})", {}, "argument inconnu « limit ». Arguments possibles : aucun."},
        {"messages_get", R"({"ID": 5})", {}, "argument inconnu « ID ». Arguments possibles : id."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
        const auto words = command_words(*find_tool(tools, c.tool), Json::parse(c.arguments));
        if (c.words.empty()) {
            ASSERT_FALSE(words);
            EXPECT_EQ(std::get<CliError::Message>(words.error().kind()).text, c.message);
        } else {
            ASSERT_TRUE(words);
            EXPECT_EQ(*words, c.words);
        }
    }
}

// -------------------------------------------------------------- protocol

// A server whose calls go to the shared fake service, signed in or not.
class Protocol : public ::testing::Test {
protected:
    Protocol()
        : context_(testing::test_context(service_.origin(), folder_.path())),
          server_([this]() -> Result<Context> { return context_; }) {}

    void sign_in() { ASSERT_TRUE(context_.store.save("tok-1")); }
    // The reply to `line`, parsed; null for no reply.
    Json reply(std::string_view line) {
        const auto text = server_.reply(line);
        if (!text) {
            return nullptr;
        }
        EXPECT_EQ(text->find('\n'), std::string::npos);
        return Json::parse(*text);
    }
    Json call(const std::string& tool, const std::string& arguments) {
        return reply(R"({"jsonrpc": "2.0", "id": 9, "method": "tools/call", "params": {"name": ")" + tool +
                     R"(", "arguments": )" + arguments + "}}")["result"];
    }

    FakeService& service_ = FakeService::shared();
    testing::TempDir folder_;
    Context context_;
    mcp::Server server_;
};

Json error_of(const Json& id, int code) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}}}};
}

TEST_F(Protocol, EachLineGetsTheReplyThatFits) {
    const std::string deep = testing::nested(100000, "[", "]");
    const std::string deep_params = R"({"jsonrpc": "2.0", "id": 1, "method": "ping", "params": {"a": )" +
                                    testing::nested(65, "[", "]") + "}}";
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
        {R"({"jsonrpc": "2.0", "id": 1.5, "method": "ping"})", error_of(nullptr, mcp::kInvalidRequest)},
        {R"({"jsonrpc": "2.0", "id": true, "method": "ping"})", error_of(nullptr, mcp::kInvalidRequest)},
        {R"({"jsonrpc": "2.0", "id": null, "method": "ping"})", error_of(nullptr, mcp::kInvalidRequest)},
        {R"({"jsonrpc": "2.0", "id": [1], "method": "ping"})", error_of(nullptr, mcp::kInvalidRequest)},
        {R"({"jsonrpc": "2.0", "id": {}, "method": "ping"})", error_of(nullptr, mcp::kInvalidRequest)},
        // Not JSON, not UTF-8, too deep.
        {R"({"jsonrpc": "2.0", "id": 1, "method": "ping")", error_of(nullptr, mcp::kParseError)},
        {"{\"jsonrpc\": \"2.0\", \"id\": \"\xff\", \"method\": \"ping\"}",
         error_of(nullptr, mcp::kParseError)},
        {"\xef\xbb\xbf", error_of(nullptr, mcp::kParseError)},
        {"nul", error_of(nullptr, mcp::kParseError)},
        {deep, error_of(nullptr, mcp::kInvalidRequest)},
        {deep_params, error_of(nullptr, mcp::kInvalidRequest)},
        // Not a request.
        {"[]", error_of(nullptr, mcp::kInvalidRequest)},
        {R"([{"jsonrpc": "2.0", "id": 1, "method": "ping"}])", error_of(nullptr, mcp::kInvalidRequest)},
        {"42", error_of(nullptr, mcp::kInvalidRequest)},
        {R"({"jsonrpc": "2.0", "id": 1})", error_of(1, mcp::kInvalidRequest)},
        {R"({"id": 1, "method": "ping"})", error_of(1, mcp::kInvalidRequest)},
        {R"({"jsonrpc": 2.0, "id": 1, "method": "ping"})", error_of(1, mcp::kInvalidRequest)},
        {R"({"jsonrpc": "2.0", "id": 1, "method": 5})", error_of(1, mcp::kInvalidRequest)},
        {R"({"jsonrpc": "2.0", "id": 1, "method": "ping", "params": "x"})",
         error_of(1, mcp::kInvalidRequest)},
        {R"({"jsonrpc": "2.0", "id": 1, "method": "ping", "params": []})", error_of(1, mcp::kInvalidParams)},
        {R"({"jsonrpc": "2.0", "method": "ping", "params": 3})", error_of(nullptr, mcp::kInvalidRequest)},
        // Unknown fields of the envelope are ignored.
        {R"({"jsonrpc": "2.0", "id": 2, "method": "ping", "params": {"_meta": {}}, "x": 1})",
         R"({"jsonrpc": "2.0", "id": 2, "result": {}})"_json},
        // Unknown methods.
        {R"({"jsonrpc": "2.0", "id": 3, "method": "resources/list"})", error_of(3, mcp::kMethodNotFound)},
        {R"({"jsonrpc": "2.0", "id": 3, "method": "tools/call ", "params": {"name": "me"}})",
         error_of(3, mcp::kMethodNotFound)},
        // Calls the server cannot make.
        {R"({"jsonrpc": "2.0", "id": 4, "method": "tools/call", "params": {"name": "login"}})",
         error_of(4, mcp::kInvalidParams)},
        {R"({"jsonrpc": "2.0", "id": 4, "method": "tools/call", "params": {"name": "nope"}})",
         error_of(4, mcp::kInvalidParams)},
        {R"({"jsonrpc": "2.0", "id": 4, "method": "tools/call", "params": {}})",
         error_of(4, mcp::kInvalidParams)},
        {R"({"jsonrpc": "2.0", "id": 4, "method": "tools/call", "params": {"name": 1}})",
         error_of(4, mcp::kInvalidParams)},
        {R"({"jsonrpc": "2.0", "id": 4, "method": "tools/call", "params": {"name": "me", "arguments": []}})",
         error_of(4, mcp::kInvalidParams)},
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
        Json got = reply(c.line);
        if (got.contains("error")) {
            EXPECT_TRUE(got["error"]["message"].is_string());
            got["error"].erase("message");
        }
        EXPECT_EQ(got, c.expected);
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
        EXPECT_EQ(result["capabilities"], R"({"tools": {"listChanged": false}})"_json);
        EXPECT_EQ(result["serverInfo"],
                  (Json{{"name", "talvirune-mcp"}, {"version", TALVIRUNE_TEST_VERSION}}));
        EXPECT_NE(result["instructions"].get<std::string>().find("talvirune login"), std::string::npos);
    }
}

TEST_F(Protocol, ToolsListHasTheWholeTableAndIgnoresACursor) {
    const Json tools =
        reply(R"({"jsonrpc": "2.0", "id": 1, "method": "tools/list", "params": {"cursor": "x"}})")["result"]
                                                                                                  ["tools"];
    const std::vector<Tool> table = tool_table(command_tree());
    ASSERT_EQ(tools.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(tools[i], table[i].definition);
    }
}

TEST_F(Protocol, ACallGivesThePrintedTextAndTheValue) {
    sign_in();
    service_.reset({200, R"({"email": "a@b.fr", "id": 3, "é": "ü"})"});
    const Json result = call("me", "{}");
    EXPECT_EQ(result["isError"], false);
    EXPECT_EQ(result["content"], Json::parse(R"([{"type": "text",
        "text": "{\n  \"email\": \"a@b.fr\",\n  \"id\": 3,\n  \"é\": \"ü\"\n}\n"}])"));
    EXPECT_EQ(result["structuredContent"], Json::parse(R"({"email": "a@b.fr", "id": 3, "é": "ü"})"));
    const auto request = service_.only_request();
    EXPECT_EQ(request.target, "/api/me");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok-1");

    // A value that is not an object has no structured form.
    service_.reset({200, "[1, 2]"});
    const Json list = call("messages_list", R"({"limit": 2})");
    EXPECT_EQ(list["content"][0]["text"], "[\n  1,\n  2\n]\n");
    EXPECT_FALSE(list.contains("structuredContent"));
    EXPECT_EQ(service_.only_request().target, "/api/contact-messages?limit=2&offset=0");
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
         "{\n  \"detail\": \"Introuvable.\"\n}\n"},
        {"no token",
         false,
         {},
         "me",
         "{}",
         Json{{"error", {{"detail", kNoToken}}}, {"kind", "local"}},
         "{\n  \"detail\": \"Aucun jeton."},
        {"checked by the command",
         true,
         {},
         "listings_list",
         R"({"limit": 0})",
         Json{{"error", {{"detail", testing::kLimit}}}, {"kind", "local"}},
         "{\n  \"detail\": \"limit"},
        {"refused by the parser",
         true,
         {},
         "listings_list",
         R"({"status": "bogus"})",
         nullptr,
         "talvirune listings list : valeur refusée pour --status : « bogus » n'est pas une valeur possible"},
        {"missing argument",
         true,
         {},
         "listings_get",
         "{}",
         nullptr,
         "talvirune listings get : il manque SLUG"},
        {"wrong JSON type",
         true,
         {},
         "listings_list",
         R"({"limit": "5"})",
         R"({"error": "« limit » : un entier est attendu, pas un texte.", "kind": "usage"})"_json,
         "« limit » : un entier est attendu"},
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
            EXPECT_EQ(result["structuredContent"], (Json{{"error", text}, {"kind", "usage"}}));
            EXPECT_TRUE(service_.requests().empty());
        } else {
            EXPECT_EQ(result["structuredContent"], c.structured);
        }
    }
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

TEST_F(Protocol, TheTokenIsReadAtEachCall) {
    service_.reset({200, "{}"});
    EXPECT_EQ(call("me", "{}")["structuredContent"]["kind"], "local");
    sign_in();
    EXPECT_EQ(call("me", "{}")["isError"], false);
}

// ----------------------------------------------------------------- serve

// What `serve` writes for the bytes `input`, read from a file.
std::string served(const mcp::Server& server, const std::string& input) {
    testing::TempDir folder;
    testing::write_file(folder.path() / "in", input);
    const int fd = ::open((folder.path() / "in").c_str(), O_RDONLY);
    std::FILE* out = std::fopen((folder.path() / "out").c_str(), "w");
    mcp::serve(server, fd, out);
    ::close(fd);
    std::fclose(out);
    return testing::read_file(folder.path() / "out");
}

TEST_F(Protocol, ServeAnswersLineByLineRefusesALongLineWholeAndEndsAtTheInputsEnd) {
    const std::string ping = R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})";
    const std::string pong = R"({"id":1,"jsonrpc":"2.0","result":{}})";
    const std::string refused = mcp::Server::too_long_reply();
    struct Case {
        const char* what;
        std::string input;
        std::string output;
    };
    const std::string long_line = "\"" + std::string(mcp::kMaxLineBytes, 'a') + "\"";
    const Case cases[] = {
        {"two lines", ping + "\n" + ping + "\n", pong + "\n" + pong + "\n"},
        {"a last line without its line feed", ping + "\n" + ping, pong + "\n" + pong + "\n"},
        {"a line past the limit, then one more", long_line + "\n" + ping + "\n",
         refused + "\n" + pong + "\n"},
        {"a line past the limit at the end", ping + "\n" + long_line, pong + "\n" + refused + "\n"},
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

TEST_F(Protocol, ServeEndsQuietlyWhenTheOutputIsClosed) {
    std::signal(SIGPIPE, SIG_IGN);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    ::close(pipe_ends[0]);
    std::FILE* out = ::fdopen(pipe_ends[1], "w");
    testing::TempDir folder;
    std::string input;
    for (int i = 0; i < 100000; ++i) {
        input += R"({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})"
                 "\n";
    }
    testing::write_file(folder.path() / "in", input);
    const int fd = ::open((folder.path() / "in").c_str(), O_RDONLY);
    mcp::serve(server_, fd, out);  // returns rather than answering each line into the void
    off_t left = ::lseek(fd, 0, SEEK_CUR);
    EXPECT_LT(left, static_cast<off_t>(input.size()));
    ::close(fd);
    std::fclose(out);
}

}  // namespace
}  // namespace talvirune
