// The command tree as data, `command_tree()`: what it says of each command
// and argument must be what the parser enforces and the commands check, for
// the help, the manual page, the completions and the tools read it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "args.hpp"

namespace talvirune {
namespace {

// Largest values of the two integer widths the tree may announce, taken from the types so that the
// expected bounds match them exactly.
constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// The command at `path` in `tree`, or null.
const CommandDescription* find_command(const CommandDescription& tree, const std::vector<std::string>& path) {
    // The walk starts at the root, so an empty path returns the tree itself; the "--version" case
    // below relies on that to reach the top-level options.
    const CommandDescription* command = &tree;
    for (const std::string& word : path) {
        const auto& subcommands = command->subcommands;
        const auto next =
            std::find_if(subcommands.begin(), subcommands.end(),
                         [&](const CommandDescription& sub) { return sub.path.back() == word; });
        if (next == subcommands.end()) {
            return nullptr;
        }
        // The pointer leads into the caller's tree, so the tests keep the tree in a local variable
        // for as long as they use what was found.
        command = &*next;
    }
    return command;
}

// The argument of `command` one of whose names is `name`, or null.
const ArgumentDescription* find_argument(const CommandDescription& command, const std::string& name) {
    // Positionals are searched before options. Names are compared whole and as written, so "id"
    // finds a positional while an option needs its dashes, as in "--limit".
    for (const auto* arguments : {&command.positionals, &command.options}) {
        for (const ArgumentDescription& argument : *arguments) {
            if (std::find(argument.names.begin(), argument.names.end(), name) != argument.names.end()) {
                return &argument;
            }
        }
    }
    return nullptr;
}

// The argument `name` of the command at `path` in `tree`, or null.
const ArgumentDescription* find_argument(const CommandDescription& tree, const std::vector<std::string>& path,
                                         const std::string& name) {
    const CommandDescription* command = find_command(tree, path);
    // A missing command and a missing argument give the same null here; a test that must tell them
    // apart does the two lookups itself.
    return command == nullptr ? nullptr : find_argument(*command, name);
}

TEST(CommandTree, EachArgumentHasTheKindItsParserReads) {
    const CommandDescription tree = command_tree();
    const auto find = [&](const std::vector<std::string>& path, const std::string& name) {
        return find_argument(tree, path, name);
    };
    struct Case {
        std::vector<std::string> path;
        std::string name;
        ValueKind kind;
        // Stays 0 for every kind but Integer, so the same comparison also checks that the other
        // kinds announce no upper bound.
        std::uint64_t maximum;
    };
    // These are the parser's bounds: "--limit" goes up to the 32-bit maximum here, while the next
    // test expects the command to accept 1 to 100.
    const Case cases[] = {
        {{"listings", "list"}, "--limit", ValueKind::Integer, kMax32},
        {{"listings", "create"}, "--surface", ValueKind::Integer, kMax32},
        {{"images", "order"}, "id", ValueKind::Integer, kMax64},
        {{"users", "get"}, "id", ValueKind::Integer, kMax64},
        {{"listings", "list"}, "--status", ValueKind::Choice, 0},
        {{"users", "update"}, "--is-staff", ValueKind::Boolean, 0},
        {{"images", "add"}, "--file", ValueKind::Path, 0},
        {{"listings", "list"}, "--city", ValueKind::Text, 0},
        {{"listings", "get"}, "slug", ValueKind::Text, 0},
        {{"listings", "get"}, "--help", ValueKind::None, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ArgumentDescription* argument = find(c.path, c.name);
        // Must stop the test, since the lines below follow the pointer. The cases after a missing
        // argument are then not tried.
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
        // Cases without a number leave this as {}, so their arguments must carry the same range as
        // a default-made IntegerRange.
        IntegerRange accepted;
        // An optional keeps "no default" apart from a default of 0: "--offset" expects 0,
        // "--surface" expects nothing, and the two do not compare equal.
        std::optional<std::uint64_t> integer_default;
        bool needed;
    };
    // The same option name can differ between commands: "--title" is needed to create a listing
    // but not to update one, so a lookup has to go by path as well as by name.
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

// The formats the commands check, and who may run a command, are recorded
// with the tree for the tools to say and check.
TEST(CommandTree, EachTextHasTheFormatItsCommandChecks) {
    const CommandDescription tree = command_tree();
    struct Case {
        std::vector<std::string> path;
        std::string name;
        ValueFormat format;
    };
    // A price and a salary are both about money but are held to different rules: the price has a
    // format to check, the salary is free text and expects Any, like a city.
    const Case cases[] = {
        {{"listings", "list"}, "--since", ValueFormat::Duration},
        {{"me", "listings"}, "--created-after", ValueFormat::DateTime},
        {{"listings", "list"}, "--created-before", ValueFormat::DateTime},
        {{"listings", "create"}, "--start-date", ValueFormat::Date},
        {{"listings", "update"}, "--end-date", ValueFormat::Date},
        {{"listings", "update"}, "--price", ValueFormat::Price},
        {{"listings", "update"}, "--salary", ValueFormat::Any},
        {{"listings", "list"}, "--city", ValueFormat::Any},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ArgumentDescription* argument = find_argument(tree, c.path, c.name);
        ASSERT_NE(argument, nullptr);
        EXPECT_EQ(argument->format, c.format);
    }
}

// The manual page and the completions are generated from this tree: it must
// say what the parser enforces.
TEST(CommandTree, DescribesTheParsersArguments) {
    const CommandDescription tree = command_tree();
    // default_value is the default as text, "20" for "--limit", beside the integer_default of 20
    // checked in an earlier test; the two have to be changed together. An option that takes no
    // value expects an empty value_name and the kind None.
    const struct {
        std::vector<std::string> path;
        std::string name;
        std::string value_name;
        std::vector<std::string> choices;
        std::string default_value;
        bool required;
        ValueKind kind;
    } cases[] = {
        {{"listings", "list"},
         "--status",
         "STATUS",
         {"active", "archived", "all"},
         "",
         false,
         ValueKind::Choice},
        {{"users", "update"}, "--is-staff", "BOOL", {"true", "false"}, "", false, ValueKind::Boolean},
        {{"me", "listings"}, "--limit", "N", {}, "20", false, ValueKind::Integer},
        {{"images", "add"}, "--file", "PATH", {}, "", true, ValueKind::Path},
        {{"images", "order"}, "id", "ID", {}, "", true, ValueKind::Integer},
        {{"login"}, "--password", "PASSWORD", {}, "", true, ValueKind::Text},
        {{}, "--version", "", {}, "", false, ValueKind::None},
        {{"users", "send-password-reset"}, "--help", "", {}, "", false, ValueKind::None},
    };
    for (const auto& expected : cases) {
        SCOPED_TRACE(expected.name);
        // Looked up in two steps so that a failure says whether the command or its argument is
        // missing.
        const CommandDescription* command = find_command(tree, expected.path);
        ASSERT_NE(command, nullptr);
        const ArgumentDescription* argument = find_argument(*command, expected.name);
        ASSERT_NE(argument, nullptr);
        EXPECT_EQ(argument->value_name, expected.value_name);
        // The vectors are compared element by element, so the order of the choices counts as well
        // as their values.
        EXPECT_EQ(argument->choices, expected.choices);
        EXPECT_EQ(argument->default_value, expected.default_value);
        EXPECT_EQ(argument->required, expected.required);
        EXPECT_EQ(argument->kind, expected.kind);
    }
    // "listings" cannot run by itself, whereas "me" can even though it also has a subcommand, "me
    // listings". Having subcommands therefore does not imply the flag, and each command has to
    // state it.
    EXPECT_TRUE(find_command(tree, {"listings"})->requires_subcommand);
    EXPECT_FALSE(find_command(tree, {"me"})->requires_subcommand);
    EXPECT_EQ(find_command(tree, {"images"})->description, "Images d'une annonce");
}

}  // namespace
}  // namespace talvirune
