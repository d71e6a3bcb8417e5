// The command tree as plain data: every command with its arguments and the
// facts of each as the parser declares them (kind, range, default, choices,
// format), whether a command is for admins alone and whether it is served
// as a tool, and the usage line of a command. The help, the manual page,
// the shell completions and the tools are made from it; it depends on no
// other module.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvirune {

// What an argument's value is, as the parser reads it.
enum class ValueKind {
    None,     // a flag: no value
    Text,     // UTF-8 text
    Integer,  // a decimal integer from `minimum` to `maximum`
    Choice,   // one of `choices`
    Boolean,  // "true" or "false", its `choices`
    Path,     // a local file's path: any bytes
};

// What a text value must look like, as the command checks it before it
// sends anything.
enum class ValueFormat {
    Any,
    Date,      // YYYY-MM-DD
    DateTime,  // a date, alone or followed by "T" and a time
    Duration,  // digits and a unit: 30m, 12h, 7d
    Price,     // one JSON number
};

// What the help of a command, or of a group above it, says of one that only
// an admin may run.
inline constexpr std::string_view kAdminOnly = "Réservé à un admin";

// The integers from `minimum` to `maximum`, both included.
struct IntegerRange {
    std::uint64_t minimum = 0;
    std::uint64_t maximum = 0;
};

// What a served command promises an agent host.
struct ToolHints {
    bool read_only = false;
    bool destructive = false;
    bool idempotent = false;
};

// What a served command tells an agent host and its model, beside its help.
struct ToolFacts {
    ToolHints hints;
    std::string title;  // « Lister les annonces »: hosts show it when they ask to run the tool
    // What the command does, in the tool's words, where its help speaks of
    // the command line; empty: its help's description.
    std::string description;
    std::string result;  // what a success holds: "l'annonce créée"
};

// One option or positional argument of a command, as the parser declares it.
struct ArgumentDescription {
    std::vector<std::string> names;    // "-h" and "--help" for a flag, "slug" for a positional
    std::string value_name;            // "SLUG"; empty for a flag that takes no value
    std::string help;                  // the help text, as printed by --help
    std::vector<std::string> choices;  // the accepted values of an enumerated option, in help order
    std::string default_value;         // as the help prints it; empty when there is none
    bool required = false;             // the parser refuses a line without it
    // The command fails without it, though the parser takes the line: the
    // fields a new listing needs.
    bool needed = false;
    bool repeatable = false;  // takes any number of values
    ValueKind kind = ValueKind::None;
    ValueFormat format = ValueFormat::Any;  // of a text
    // What a tool's model reads in place of `help` where the help speaks of
    // the command line alone; empty: `help`.
    std::string tool_help;
    // Not a property of the tool: the server gives a strong random value
    // that nobody sees, the initial password of an account, since a
    // password never passes through a model.
    bool made_by_server = false;
    // Of an integer: the bounds the parser reads it within (past them, a
    // usage error), the range the command accepts (past it, the command
    // fails; the same unless narrower) and its value when not given.
    std::uint64_t minimum = 0;
    std::uint64_t maximum = 0;
    IntegerRange accepted;
    std::optional<std::uint64_t> integer_default;
};

// One command of the tree: the program itself (empty `path`) or a subcommand.
struct CommandDescription {
    std::vector<std::string> path;  // {"listings", "list"}
    std::string description;
    // Only an admin may run it: its help or a group's above it says so
    // (`kAdminOnly`).
    bool admin_only = false;
    bool requires_subcommand = false;
    std::vector<ArgumentDescription> positionals;
    std::vector<ArgumentDescription> options;  // help and version flags included, in help order
    std::vector<CommandDescription> subcommands;
    // Command lines shown in its help, each working as shown; one may take
    // the password from `printenv VARIABLE | ` before `talvirune`.
    std::vector<std::string> examples;
    // Set when the command is served as a tool: what it promises and says.
    // Neither sign-in command is (a password should not pass through a
    // model) nor any help command.
    std::optional<ToolFacts> tool;
};

// Whether `command` is the `help` command of a group, which shows help
// rather than acting.
inline bool is_help_command(const CommandDescription& command) {
    return !command.path.empty() && command.path.back() == "help";
}

// Whether `option` is the help flag every command has.
inline bool is_help_flag(const ArgumentDescription& option) {
    return std::find(option.names.begin(), option.names.end(), "--help") != option.names.end();
}

// How a usage line writes its words: plain in the help, in the manual
// page's fonts there.
struct UsageStyle {
    std::string (*command)(const std::string& words);
    std::string (*value)(const std::string& value_name);
    // A required option's name, before its value.
    std::string (*option)(const ArgumentDescription& option);
    std::string options;     // stands for the options not required: "OPTIONS"
    std::string subcommand;  // stands for a subcommand: "COMMANDE"
    bool help_counts;        // whether the help flag alone is an option to show
};

// "talvirune images add SLUG --file PATH [OPTIONS]": `name`, then what
// `command` needs (its positionals, its required options), whether it takes
// other options, and its subcommand, in `style`.
std::string usage_line(const CommandDescription& command, const std::string& name, const UsageStyle& style);

}  // namespace talvirune
