/*
 * Holds the table of tools to the command line it is derived from. `command_tree()` describes the
 * commands, `tool_table()` turns that description into tools with JSON schemas and hints, and
 * `command_words()` turns the arguments of a call into the words of a command line. The tests
 * follow that path: first the tree's arguments, then the schemas, then the words, which one test
 * hands to the real parser. No command is run; the checks stop at what the parser answers.
 */
#include "tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "args.hpp"
#include "test_support.hpp"
#include "text.hpp"

namespace talvirune {
namespace {

constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// Collects, depth first, the commands that can be run by themselves: the root has an empty path, a
// group needs a subcommand, and help is no action, so these are left out. The walk goes into
// subcommands either way, so a command that runs alone and also has subcommands is kept along with
// them. The pointers lead into the tree, which must outlive `leaves`.
void collect_leaves(const CommandDescription& command, std::vector<const CommandDescription*>& leaves) {
    if (!command.path.empty() && !command.requires_subcommand && !is_help_command(command)) {
        leaves.push_back(&command);
    }
    for (const CommandDescription& subcommand : command.subcommands) {
        collect_leaves(subcommand, leaves);
    }
}

// --------------------------------------------------------------- the tree

// The argument `name` of the command at `path` in `tree`, or null.
const ArgumentDescription* find_argument(const CommandDescription& tree, const std::vector<std::string>& path,
                                         const std::string& name) {
    const CommandDescription* command = &tree;
    for (const std::string& word : path) {
        // The loop keeps walking the list it started on, even after `command` has moved down to
        // one of its members.
        for (const CommandDescription& sub : command->subcommands) {
            if (sub.path.back() == word) {
                command = &sub;
            }
        }
    }
    // Positionals are searched before options, and only the last name of an argument counts, so
    // callers write `--limit` or `id` and not another spelling.
    for (const auto* list : {&command->positionals, &command->options}) {
        for (const ArgumentDescription& argument : *list) {
            if (argument.names.back() == name) {
                return &argument;
            }
        }
    }
    return nullptr;
}

// These are the limits of the parser's own types, not of what a command accepts. Integers run from
// 0 to 4294967295 for limits and surfaces, but to 18446744073709551615 for ids. The other kinds
// have no range, and both bounds stay 0. `--is-staff` is a choice, so it takes a value, whereas
// `--help` takes none.
TEST(CommandTree, EachArgumentHasTheKindItsParserReads) {
    const CommandDescription tree = command_tree();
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
        const ArgumentDescription* argument = find(c.path, c.name);
        // Stops the test here, since the lines below would read through a null pointer.
        ASSERT_NE(argument, nullptr);
        EXPECT_EQ(argument->kind, c.kind);
        EXPECT_EQ(argument->minimum, 0U);
        EXPECT_EQ(argument->maximum, c.maximum);
    }
}

// What the command accepts may be narrower than what the parser reads: the
// tree says both, and what a new listing needs.
TEST(CommandTree, EachArgumentHasWhatItsCommandAcceptsAndNeeds) {
    const CommandDescription tree = command_tree();
    struct Case {
        std::vector<std::string> path;
        std::string name;
        IntegerRange accepted;
        std::optional<std::uint64_t> integer_default;
        bool needed;
    };
    // `--limit` shows the difference between the two ranges: the parser reads 0 or 101, but
    // `accepted` is 1 to 100. Arguments that are not integers are expected to hold a default
    // `IntegerRange`, written `{}`. `--title` is needed to create a listing but not to update one,
    // so `needed` belongs to the command and not to the option's name.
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
        const ArgumentDescription* argument = find_argument(tree, c.path, c.name);
        ASSERT_NE(argument, nullptr);
        EXPECT_EQ(argument->accepted.minimum, c.accepted.minimum);
        EXPECT_EQ(argument->accepted.maximum, c.accepted.maximum);
        EXPECT_EQ(argument->integer_default, c.integer_default);
        EXPECT_EQ(argument->needed, c.needed);
    }
}

// ------------------------------------------------------------ the tools

// The arguments of a call that give each property of `schema` a value it
// admits: the least of an integer (or the greatest with `greatest`), the
// `choice`-th value of an enumeration (the last when it has fewer), a text.
std::vector<Argument> admitted_arguments(const Json& schema, bool greatest, std::size_t choice) {
    std::vector<Argument> arguments;
    for (const auto& [name, property] : schema["properties"].items()) {
        // Tested before the type, so that an enumeration which also states a type is not given
        // `x`, a value outside its list.
        if (property.contains("enum")) {
            const Json& values = property["enum"];
            // With the two values `true` and `false`, choices 0, 1 and 2 pick `true`, `false` and
            // `false` again. The list must hold at least one value, as `size() - 1` would wrap
            // round on an empty one.
            arguments.push_back({name, values[std::min(choice, values.size() - 1)]});
        } else if (property["type"] == "integer") {
            arguments.push_back({name, property[greatest ? "maximum" : "minimum"]});
        } else {
            arguments.push_back({name, "x"});
        }
    }
    return arguments;
}

// A tool's schema is checked against what the command line does: every
// call it admits, each property at its bounds and each value of an
// enumeration, is a command line the parser takes for the tool's command;
// and every command but the sign-in ones is served once.
TEST(ToolTable, EveryCallASchemaAdmitsIsACommandLineTheParserTakes) {
    // Kept in a variable for the whole test, because `leaves` points into it.
    const CommandDescription tree = command_tree();
    const std::vector<Tool> tools = tool_table(tree);
    std::vector<const CommandDescription*> leaves;
    collect_leaves(tree, leaves);
    for (const CommandDescription* leaf : leaves) {
        const auto served = std::count_if(tools.begin(), tools.end(),
                                          [&](const Tool& tool) { return tool.path == leaf->path; });
        // Signing in and out must have no tool at all. Elsewhere the count has to be exactly 1, so
        // a command served twice fails as well as one forgotten.
        const bool sign_in = leaf->path == std::vector<std::string>{"login"} ||
                             leaf->path == std::vector<std::string>{"logout"};
        EXPECT_EQ(served, sign_in ? 0 : 1) << joined(leaf->path, " ");
    }
    for (const Tool& tool : tools) {
        SCOPED_TRACE(tool.name);
        const Json& schema = tool.definition["inputSchema"];
        for (const bool greatest : {false, true}) {
            // Three choices reach every value of an enumeration of up to three, such as `active`,
            // `archived` and `all`. With the two integer bounds this makes six calls for each
            // tool. All properties are given at once, so the optional ones are covered too.
            for (const std::size_t choice : {0U, 1U, 2U}) {
                const auto words = command_words(tool, admitted_arguments(schema, greatest, choice));
                ASSERT_TRUE(words) << support::detail(words);
                // The first word is the program's name, so the command's path starts at the
                // second.
                EXPECT_TRUE(std::equal(tool.path.begin(), tool.path.end(), words->begin() + 1));
                const auto argv = argv_of(*words);
                const auto parsed = Cli::try_parse(static_cast<int>(argv.size()), argv.data());
                // The parser gives either a command or a `ParseExit`, so a null pointer here means
                // that the line was taken. The text of a refusal is printed with the words that
                // caused it.
                const auto* refused = std::get_if<ParseExit>(&parsed);
                EXPECT_EQ(refused, nullptr) << joined(*words, " ") << ": " << (refused ? refused->text : "");
            }
        }
    }
}

TEST(ToolTable, SchemasAndHintsOfSomeTools) {
    const std::vector<Tool> tools = tool_table(command_tree());
    // Returns a copy of the definition, so the values taken from it do not refer into `tools`. The
    // name must exist, as the result of `find_tool` is used unchecked.
    const auto definition = [&](const char* name) { return find_tool(tools, name)->definition; };
    const Json list = definition("listings_list")["inputSchema"]["properties"];
    // The schema's bounds are the parser's, and the narrower range appears only in the
    // description: 500 fits the schema although the text says 1 to 100.
    EXPECT_EQ(list["limit"], Json::parse(R"({"type": "integer", "minimum": 0, "maximum": 4294967295,
        "default": 20, "description": "Nombre de résultats, entier de 1 à 100"})"));
    EXPECT_EQ(list["status"]["enum"], Json::parse(R"(["active", "archived", "all"])"));
    EXPECT_EQ(list["created_after"]["type"], "string");
    // Yes-or-no options are offered as the texts `true` and `false`, not as JSON booleans, which
    // `command_words` refuses.
    EXPECT_EQ(definition("users_update")["inputSchema"]["properties"]["is_active"]["enum"],
              Json::parse(R"(["true", "false"])"));
    // This maximum does not fit a signed 64-bit integer, so the JSON value has to keep it unsigned
    // and exact.
    EXPECT_EQ(definition("images_order")["inputSchema"]["properties"]["id"]["maximum"], kMax64);
    const Json add = definition("images_add")["inputSchema"];
    EXPECT_EQ(add["required"], Json::parse(R"(["slug", "file"])"));
    EXPECT_NE(add["properties"]["file"]["description"].get<std::string>().find("fichier local"),
              std::string::npos);
    // When nothing is required, the key is absent rather than an empty list.
    EXPECT_FALSE(definition("me")["inputSchema"].contains("required"));
    EXPECT_EQ(definition("users_send_password_reset")["name"], "users_send_password_reset");

    // The rows follow three patterns. Reading is idempotent and destroys nothing. Creating or
    // sending is neither destructive nor idempotent, since a second call adds or sends again.
    // Changing, archiving, restoring or deleting is destructive but idempotent: repeating the call
    // asks for the same final state.
    struct Hint {
        const char* tool;
        bool read_only, destructive, idempotent;
    };
    // Only a tool that adds and never changes or removes what exists is
    // non-destructive: hosts may run those unasked.
    for (const Hint& hint : {
             Hint{"me", true, false, true},
             Hint{"me_listings", true, false, true},
             Hint{"messages_list", true, false, true},
             Hint{"listings_create", false, false, false},
             Hint{"images_add", false, false, false},
             Hint{"contact_send", false, false, false},
             Hint{"users_create", false, false, false},
             Hint{"users_send_password_reset", false, false, false},
             Hint{"listings_update", false, true, true},
             Hint{"images_order", false, true, true},
             Hint{"users_update", false, true, true},
             Hint{"listings_archive", false, true, true},
             Hint{"listings_restore", false, true, true},
             Hint{"listings_delete", false, true, true},
             Hint{"images_delete", false, true, true},
             Hint{"messages_delete", false, true, true},
         }) {
        SCOPED_TRACE(hint.tool);
        const Json annotations = definition(hint.tool)["annotations"];
        EXPECT_EQ(annotations["readOnlyHint"], hint.read_only);
        EXPECT_EQ(annotations["destructiveHint"], hint.destructive);
        EXPECT_EQ(annotations["idempotentHint"], hint.idempotent);
    }
}

// Types are not converted: the text `"5"` is no integer, and `true` is no text even where `"true"`
// is a valid choice. Names must match exactly, so `ID` is not `id`.
TEST(ToolTable, ArgumentsBecomeTheCommandsWordsOrAUsageMessage) {
    const std::vector<Tool> tools = tool_table(command_tree());
    struct Case {
        const char* tool;
        const char* arguments;
        std::vector<std::string> words;  // empty: refused with `message`
        std::string message;
    };
    // The order of the words comes from the command, not the call: `city` is given before `limit`,
    // yet `--limit=5` comes first, and `slug` precedes `id` among the positionals. A null such as
    // `q` is left out, while an empty text is kept as `--user-email=`. Joining with `=` keeps
    // `--help` a value, and `--` does the same for the positional `-x`. The largest id must come
    // out digit for digit, which a passage through floating point would spoil.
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
        // A command line cannot carry U+0000: the word would be cut there.
        {"listings_delete",
         R"({"slug": "keep-me\u0000-other"})",
         {},
         "« slug » : un texte ne peut pas contenir le caractère U+0000."},
        {"images_add",
         R"({"slug": "s", "file": "/etc/hostname\u0000.jpg"})",
         {},
         "« file » : un texte ne peut pas contenir le caractère U+0000."},
        {"listings_update",
         R"({"slug": "s", "description": "\u0000"})",
         {},
         "« description » : un texte ne peut pas contenir le caractère U+0000."},
        {"listings_list",
         R"({"status": "all\u0000"})",
         {},
         "« status » : un texte ne peut pas contenir le caractère U+0000."},
        {"messages_get", R"({"ID": 5})", {}, "argument inconnu « ID ». Arguments possibles : id."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
        const Json object = Json::parse(c.arguments);
        std::vector<Argument> arguments;
        for (const auto& [name, value] : object.items()) {
            arguments.push_back({name, value});
        }
        const auto words = command_words(*find_tool(tools, c.tool), arguments);
        // An accepted call has at least the program's name among its words, so an empty list can
        // stand for a refusal.
        if (c.words.empty()) {
            ASSERT_FALSE(words);
            // `std::get` throws when the error is of another kind, so this checks the kind as well
            // as the text.
            EXPECT_EQ(std::get<CliError::Message>(words.error().kind()).text, c.message);
        } else {
            ASSERT_TRUE(words);
            EXPECT_EQ(*words, c.words);
        }
    }
}

}  // namespace
}  // namespace talvirune
