// The commands an agent host may call as tools: the table of them, made from
// the command tree, and the words of the command line that a call stands for.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_tree.hpp"
#include "json.hpp"
#include "lib.hpp"

namespace talvirune {

// One tool: a leaf command of the tree, named by its path joined with "_",
// with "_" for "-" too: "users_send_password_reset".
struct Tool {
    std::string name;               // "listings_list"
    std::vector<std::string> path;  // {"listings", "list"}
    // Its properties: positionals in order, then the options that take a
    // value, those `made_by_server` aside.
    std::vector<ArgumentDescription> arguments;
    std::vector<std::string> made_by_server;  // the options the server gives a random value: "--password"
    ToolHints hints;
    Json definition;  // name, title, description, inputSchema, annotations
};

// Every command the tree serves as a tool, in help order.
std::vector<Tool> tool_table(const CommandDescription& tree);

// The operator's choice of the tools a server serves, by name.
struct ToolSelection {
    bool read_only = false;             // only the tools that only read
    std::vector<std::string> only;      // when not empty, these and no others
    std::vector<std::string> excluded;  // never these
};

// The tools of `tools` that `selection` keeps, in their order. Fails with
// the message of a usage error for a name that is no tool's, a tool named in
// `only` that `read_only` leaves out, or a choice that leaves no tool.
Result<std::vector<Tool>> selected_tools(const std::vector<Tool>& tools, const ToolSelection& selection);

// The tool named `name`, or null.
const Tool* find_tool(const std::vector<Tool>& tools, std::string_view name);

// The property of the input schema that stands for `argument`: "slug",
// "created_after" for --created-after.
std::string property_name(const ArgumentDescription& argument);

// One property of a call's arguments, as the request gave it. A string, a
// number, a boolean or null is held as it is; an array or an object only by
// its kind, as an empty one, since no argument takes one.
struct Argument {
    std::string name;
    Json value;
};

// The process arguments of the command line that `arguments` (the
// properties of a JSON object, each name once) stand for: the program's
// name, the path, each option as "--name=value", then "--" and the
// positionals in order. Each value is checked first against what the tree
// records of its argument, as the parser and the command check it (its JSON
// type, choices, the range the command accepts, its format, a field a new
// listing needs), and a text holding U+0000, which no command line can
// carry, is refused: a failure is a message that names the property, and
// the parser takes every line made. A boolean is also taken as the text
// "true" or "false", a price as a JSON number, an integer as a number with
// no fraction ("5.0"). Each option `made_by_server` comes last, with a new
// strong random value.
Result<std::vector<std::string>> command_words(const Tool& tool, const std::vector<Argument>& arguments);

// The property every tool has besides its command's: a jq program applied
// to the command's value. No command knows it.
inline constexpr std::string_view kJqProperty = "jq";

// A call's arguments parted: the command's, for `command_words`, and the
// `jq` program when one was given (null stands for none).
struct PartedArguments {
    std::vector<Argument> command;
    std::optional<std::string> jq;
};
// Fails with the message of a usage error when `jq` is not a text or holds
// U+0000.
Result<PartedArguments> parted_arguments(const std::vector<Argument>& arguments);

}  // namespace talvirune
