/*
 * Turns the tree of command descriptions into a table of tools with JSON schemas, and turns a tool
 * call back into the words of a command line. The table is built by walking the tree; a selection
 * then narrows it, and a lookup by name finds the tool to call. Schema and call share one function
 * for property names, so what a schema announces is exactly what a call is matched against. Errors
 * come back as results carrying a message.
 */
#include "tools.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "messages.hpp"
#include "text.hpp"

namespace talvirune {
namespace {

Json property_schema(const ArgumentDescription& argument) {
    Json schema{{"description", argument.help}};
    switch (argument.kind) {
    case ValueKind::Integer:
        schema["type"] = "integer";
        schema["minimum"] = argument.minimum;
        schema["maximum"] = argument.maximum;
        if (argument.integer_default) {
            schema["default"] = *argument.integer_default;
        }
        break;
    case ValueKind::Choice:
        schema["type"] = "string";
        schema["enum"] = argument.choices;
        break;
    case ValueKind::Path:
        schema["type"] = "string";
        // Replaces the plain help text set above, since a caller may run on another machine than
        // the one that opens the file.
        schema["description"] = argument.help + ". Chemin d'un fichier local, lu sur la machine du serveur";
        break;
    case ValueKind::Text:
    case ValueKind::None:
        schema["type"] = "string";
        break;
    }
    return schema;
}

Json annotations(const ToolHints& hints) {
    return Json{{"openWorldHint", true},
                {"readOnlyHint", hints.read_only},
                {"destructiveHint", hints.destructive},
                {"idempotentHint", hints.idempotent}};
}

// `command.tool` must be set, as it is dereferenced here; `collect` checks it before calling.
Tool make_tool(const CommandDescription& command) {
    std::string name = joined(command.path, "_");
    // Path words and dashes both end up as underscores: {"a", "b-c"} becomes "a_b_c". Two paths
    // that differ only in this way would share one name.
    std::replace(name.begin(), name.end(), '-', '_');
    // Positionals come first and in their declared order, which `command_words` relies on when it
    // lines them up after "--".
    Tool tool{name, command.path, command.positionals, *command.tool, Json()};
    for (const ArgumentDescription& option : command.options) {
        // An option without a value gets no property, so a call that names it is refused as an
        // unknown argument.
        if (option.kind != ValueKind::None) {
            tool.arguments.push_back(option);
        }
    }
    Json properties = Json::object();
    Json required = Json::array();
    for (const ArgumentDescription& argument : tool.arguments) {
        properties[property_name(argument)] = property_schema(argument);
        if (argument.required) {
            required.push_back(property_name(argument));
        }
    }
    Json schema{{"type", "object"}, {"properties", properties}, {"additionalProperties", false}};
    // The key is left out altogether when no argument is required.
    if (!required.empty()) {
        schema["required"] = required;
    }
    tool.definition = Json{{"name", tool.name},
                           {"title", "talvirune " + joined(command.path, " ")},
                           {"description", command.description},
                           {"inputSchema", schema},
                           {"annotations", annotations(*command.tool)}};
    return tool;
}

// Adds a command before its subcommands, so the table follows the order of the tree. The descent
// goes on whether or not the command is itself a tool.
void collect(const CommandDescription& command, std::vector<Tool>& tools) {
    if (command.tool) {
        tools.push_back(make_tool(command));
    }
    for (const CommandDescription& subcommand : command.subcommands) {
        collect(subcommand, tools);
    }
}

// The default covers null, along with the library's kinds that JSON text cannot produce.
std::string_view json_type_name(const Json& value) {
    switch (value.type()) {
    case Json::value_t::string:
        return texts::kJsonText;
    case Json::value_t::boolean:
        return texts::kJsonBoolean;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        return texts::kJsonNumber;
    case Json::value_t::array:
        return texts::kJsonArray;
    case Json::value_t::object:
        return texts::kJsonObject;
    default:
        return texts::kJsonNull;
    }
}

// The word for `value` given as `argument`, or why it is the wrong type.
Result<std::string> argument_word(const ArgumentDescription& argument, const std::string& name,
                                  const Json& value) {
    if (argument.kind == ValueKind::Integer) {
        // True for signed and unsigned integers alike, but not for floats: 5 gives the word "5",
        // while 5.0 is refused, as is the string "5".
        if (value.is_number_integer()) {
            return value.dump();
        }
        return CliError::message(texts::fill(texts::kIntegerExpected, {name, json_type_name(value)}));
    }
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        // The word would end there: the rest would be lost without a word.
        if (text.find('\0') != std::string::npos) {
            return CliError::message("« " + name + " » : un texte ne peut pas contenir le caractère U+0000.");
        }
        return text;
    }
    return CliError::message(texts::fill(texts::kTextExpected, {name, json_type_name(value)}));
}

}  // namespace

std::vector<Tool> tool_table(const CommandDescription& tree) {
    std::vector<Tool> tools;
    collect(tree, tools);
    return tools;
}

// Both lists are checked in full before anything is filtered, so a misspelt name is an error even
// in the excluded list, where it would otherwise exclude nothing unnoticed.
Result<std::vector<Tool>> selected_tools(const std::vector<Tool>& tools, const ToolSelection& selection) {
    std::vector<std::string> names;
    names.reserve(tools.size());
    for (const Tool& tool : tools) {
        names.push_back(tool.name);
    }
    for (const auto* list : {&selection.only, &selection.excluded}) {
        for (const std::string& name : *list) {
            const Tool* tool = find_tool(tools, name);
            if (tool == nullptr) {
                return CliError::message(
                    texts::fill(texts::kUnknownTool, {lossy_utf8(name), joined(names, ", ")}));
            }
            // Named on purpose and left out all the same: the operator means something else.
            if (list == &selection.only && selection.read_only && !tool->hints.read_only) {
                return CliError::message(texts::fill(texts::kToolNotReadOnly, {name}));
            }
        }
    }
    const auto named = [](const std::vector<std::string>& list, const Tool& tool) {
        return std::find(list.begin(), list.end(), tool.name) != list.end();
    };
    std::vector<Tool> kept;
    for (const Tool& tool : tools) {
        // The three conditions must all hold: an empty `only` list lets every tool through, and
        // exclusion wins over a tool named in both lists.
        if ((!selection.read_only || tool.hints.read_only) &&
            (selection.only.empty() || named(selection.only, tool)) && !named(selection.excluded, tool)) {
            kept.push_back(tool);
        }
    }
    // Also reached when `tools` itself is empty and the selection names nothing.
    if (kept.empty()) {
        return CliError::message(std::string(texts::kNoToolLeft));
    }
    return kept;
}

// The pointer leads into `tools`, so it lasts only as long as that vector is neither changed nor
// destroyed.
const Tool* find_tool(const std::vector<Tool>& tools, std::string_view name) {
    const auto found =
        std::find_if(tools.begin(), tools.end(), [&](const Tool& tool) { return tool.name == name; });
    return found == tools.end() ? nullptr : &*found;
}

// Uses the last name, without its leading dashes: "--max-count" becomes "max_count". `names` must
// not be empty.
std::string property_name(const ArgumentDescription& argument) {
    std::string name = argument.names.back();
    name.erase(0, name.find_first_not_of('-'));
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

Result<std::vector<std::string>> command_words(const Tool& tool, const std::vector<Argument>& arguments) {
    // Every given name is checked before a word is built, even one whose value is null.
    for (const Argument& given : arguments) {
        const std::string& key = given.name;
        const bool known =
            std::any_of(tool.arguments.begin(), tool.arguments.end(),
                        [&](const ArgumentDescription& argument) { return property_name(argument) == key; });
        if (!known) {
            std::vector<std::string> names;
            for (const ArgumentDescription& argument : tool.arguments) {
                names.push_back(property_name(argument));
            }
            return CliError::message(texts::fill(
                texts::kUnknownArgument,
                {lossy_utf8(key), names.empty() ? std::string(texts::kNoArguments) : joined(names, ", ")}));
        }
    }
    std::vector<std::string> words{"talvirune"};
    words.insert(words.end(), tool.path.begin(), tool.path.end());
    // Positionals are held back until all options are written, because nothing after "--" is read
    // as an option.
    std::vector<std::string> positionals;
    // The walk follows the tool's arguments, not the caller's, so the order of the words does not
    // depend on the order in the call. If a name is given twice, the first value is used.
    for (const ArgumentDescription& argument : tool.arguments) {
        const std::string name = property_name(argument);
        const auto given = std::find_if(arguments.begin(), arguments.end(),
                                        [&](const Argument& candidate) { return candidate.name == name; });
        // null stands for an argument not given, as hosts often send it.
        if (given == arguments.end() || given->value.is_null()) {
            // A required argument that is absent is passed over too; no error is raised for it
            // here.
            continue;
        }
        TRY_ASSIGN(std::string word, argument_word(argument, name, given->value));
        if (argument.names.front().rfind("--", 0) == 0) {
            // Name and value share one word, so a value that starts with dashes, or is empty,
            // stays attached to its option: "--city=" rather than a bare "--city" that would take
            // the next word.
            words.push_back(argument.names.back() + "=" + word);
        } else {
            positionals.push_back(std::move(word));
        }
    }
    // Without positionals no "--" is written, and the line ends with its last option or the
    // command path.
    if (!positionals.empty()) {
        // After "--" a positional is an argument whatever it looks like.
        words.emplace_back("--");
        words.insert(words.end(), std::make_move_iterator(positionals.begin()),
                     std::make_move_iterator(positionals.end()));
    }
    return words;
}

}  // namespace talvirune
