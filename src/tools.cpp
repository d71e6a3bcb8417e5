// The tools of talvirune-mcp: each made from a command of the tree with its
// schema, words and hints; the operator's choice of them; and a call's
// arguments checked and turned into its command's words.
#include "tools.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <utility>

#include "check.hpp"
#include "document.hpp"
#include "messages.hpp"
#include "text.hpp"

namespace talvirune {
namespace {

// The instructions of the server say the rest: a tool's schema stays short.
constexpr const char* kJqHelp = "Filtre jq du résultat";

Status price_text(std::string_view text) {
    TRY(check::price(text));
    return Done{};
}

// What a schema says of a text of a format, and the check the command runs
// on it, which the server runs first.
struct FormatFacts {
    // The form the check holds to, as a JSON Schema pattern: where digits
    // go, not the months (1 to 12) and days (1 to 31) it also checks.
    const char* pattern;
    const char* format;  // the JSON Schema format that says the same, or null
    Json examples;
    Status (*check)(std::string_view text);
};

const FormatFacts* format_facts(ValueFormat format) {
    static const FormatFacts kDate{"^[0-9]{4}-[0-9]{2}-[0-9]{2}$", "date", {"2026-10-01"}, check::iso_date};
    // A date alone is one too: no JSON Schema format says that.
    static const FormatFacts kDateTime{"^[0-9]{4}-[0-9]{2}-[0-9]{2}(T|$)",
                                       nullptr,
                                       {"2026-09-01T00:00:00+02:00", "2026-09-01"},
                                       check::iso_datetime};
    static const FormatFacts kDuration{"^[0-9]+[mhd]$", nullptr, {"30m", "12h", "7d"}, check::since};
    static const FormatFacts kPrice{
        R"(^-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?$)", nullptr, {1200.5, "1200.50"}, price_text};
    switch (format) {
    case ValueFormat::Date:
        return &kDate;
    case ValueFormat::DateTime:
        return &kDateTime;
    case ValueFormat::Duration:
        return &kDuration;
    case ValueFormat::Price:
        return &kPrice;
    case ValueFormat::Any:
        break;
    }
    return nullptr;
}

bool is_option_character(char c) {
    return (c >= 'a' && c <= 'z') || is_digit(c) || c == '-';
}

// `text` with each option of `arguments` that it names ("--end-date")
// written as the property that stands for it ("end_date"): a model knows
// no options.
std::string in_property_words(std::string text, const std::vector<ArgumentDescription>& arguments) {
    for (const ArgumentDescription& argument : arguments) {
        const std::string& option = argument.names.back();
        if (option.rfind("--", 0) != 0) {
            continue;
        }
        const std::string property = property_name(argument);
        std::size_t at = 0;
        while ((at = text.find(option, at)) != std::string::npos) {
            const std::size_t end = at + option.size();
            if (end < text.size() && is_option_character(text[end])) {
                at = end;  // a longer option's name
            } else {
                text.replace(at, option.size(), property);
                at += property.size();
            }
        }
    }
    return text;
}

Json property_schema(const ArgumentDescription& argument, const std::vector<ArgumentDescription>& arguments) {
    std::string description = argument.tool_help.empty() ? argument.help : argument.tool_help;
    Json schema = Json::object();
    switch (argument.kind) {
    case ValueKind::Integer:
        schema["type"] = "integer";
        schema["minimum"] = argument.accepted.minimum;
        schema["maximum"] = argument.accepted.maximum;
        if (argument.integer_default) {
            schema["default"] = *argument.integer_default;
        }
        break;
    case ValueKind::Boolean:
        schema["type"] = "boolean";
        break;
    case ValueKind::Choice:
        schema["type"] = "string";
        schema["enum"] = argument.choices;
        break;
    case ValueKind::Path:
        schema["type"] = "string";
        description += ". Chemin d'un fichier local, lu sur la machine du serveur";
        break;
    case ValueKind::Text:
    case ValueKind::None:
        schema["type"] = "string";
        break;
    }
    if (const FormatFacts* facts = format_facts(argument.format)) {
        schema["pattern"] = facts->pattern;
        if (facts->format != nullptr) {
            schema["format"] = facts->format;
        }
        schema["examples"] = facts->examples;
    }
    // A number, or its text as the command line takes it: one type per
    // branch, as single-type schema dialects read them.
    if (argument.format == ValueFormat::Price) {
        Json text{{"type", "string"}, {"pattern", schema["pattern"]}};
        schema.erase("type");
        schema.erase("pattern");
        schema["anyOf"] = Json::array({Json{{"type", "number"}}, std::move(text)});
    }
    // The command takes an empty text as missing.
    if (argument.needed) {
        schema["minLength"] = 1;
    }
    schema["description"] = in_property_words(description, arguments);
    return schema;
}

Json annotations(const ToolFacts& facts) {
    return Json{{"title", facts.title},
                {"openWorldHint", true},
                {"readOnlyHint", facts.hints.read_only},
                {"destructiveHint", facts.hints.destructive},
                {"idempotentHint", facts.hints.idempotent}};
}

// What the command does, who may run it and what a success holds, in the
// tool's words.
std::string tool_description(const CommandDescription& command,
                             const std::vector<ArgumentDescription>& arguments) {
    const ToolFacts& facts = *command.tool;
    std::string text = facts.description.empty() ? command.description : facts.description;
    // A group's notice is in its help, not in the help of each of its commands.
    const bool says_admin_only = text.ends_with(kAdminOnly);
    text += '.';
    if (command.admin_only && !says_admin_only) {
        text += ' ';
        text += kAdminOnly;
        text += '.';
    }
    text += " Renvoie " + facts.result + '.';
    return in_property_words(text, arguments);
}

Tool make_tool(const CommandDescription& command) {
    std::string name = joined(command.path, "_");
    std::replace(name.begin(), name.end(), '-', '_');
    Tool tool{name, command.path, command.positionals, {}, command.tool->hints, Json()};
    for (const ArgumentDescription& option : command.options) {
        if (option.made_by_server) {
            tool.made_by_server.push_back(option.names.back());
        } else if (option.kind != ValueKind::None) {
            tool.arguments.push_back(option);
        }
    }
    Json properties = Json::object();
    Json required = Json::array();
    for (const ArgumentDescription& argument : tool.arguments) {
        properties[property_name(argument)] = property_schema(argument, tool.arguments);
        if (argument.required || argument.needed) {
            required.push_back(property_name(argument));
        }
    }
    properties[kJqProperty] = Json{{"type", "string"}, {"description", kJqHelp}};
    Json schema{{"type", "object"}, {"properties", properties}, {"additionalProperties", false}};
    if (!required.empty()) {
        schema["required"] = required;
    }
    tool.definition = Json{{"name", tool.name},
                           {"title", command.tool->title},
                           {"description", tool_description(command, tool.arguments)},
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

CliError refusal(std::string_view pattern, std::initializer_list<std::string_view> parts) {
    return CliError::message(texts::fill(pattern, parts));
}

// The digits of `value`, an integer within `range`. A number written with
// a fraction of zero ("5.0") is one too, as JSON Schema counts it.
Result<std::string> integer_word(const IntegerRange& range, const std::string& name, const Json& value) {
    const std::string least = std::to_string(range.minimum);
    const std::string greatest = std::to_string(range.maximum);
    const CliError out_of_range = refusal(texts::kOutOfRange, {name, least, greatest});
    std::uint64_t number = 0;
    if (value.is_number_unsigned()) {
        number = value.get<std::uint64_t>();
    } else if (value.is_number_integer()) {
        return out_of_range;  // a negative one
    } else if (value.is_number_float()) {
        const double real = value.get<double>();
        if (real != std::trunc(real)) {
            return refusal(texts::kIntegerExpected, {name, least, greatest, value.dump()});
        }
        // 2^64, the first double past every 64-bit integer.
        constexpr double kPastLast = 18446744073709551616.0;
        if (real < 0 || real >= kPastLast) {
            return out_of_range;
        }
        number = static_cast<std::uint64_t>(real);
    } else {
        return refusal(texts::kIntegerExpected, {name, least, greatest, json_type_name(value)});
    }
    if (number < range.minimum || number > range.maximum) {
        return out_of_range;
    }
    return std::to_string(number);
}

// "true" or "false", from a boolean or from that text, which some hosts send.
Result<std::string> boolean_word(const std::string& name, const Json& value) {
    if (value.is_boolean()) {
        return std::string(value.get<bool>() ? "true" : "false");
    }
    if (value == "true" || value == "false") {
        return value.get<std::string>();
    }
    return refusal(texts::kBooleanExpected, {name, json_type_name(value)});
}

// The text of `value`, a string that a command line can carry.
Result<std::string> text_of(const std::string& name, const Json& value) {
    if (!value.is_string()) {
        return refusal(texts::kTextExpected, {name, json_type_name(value)});
    }
    const auto& text = value.get_ref<const std::string&>();
    // The word would end there: the rest would be lost without a word.
    if (text.find('\0') != std::string::npos) {
        return refusal(texts::kNulInText, {name});
    }
    return text;
}

Result<std::string> choice_word(const std::vector<std::string>& choices, const std::string& name,
                                const Json& value) {
    TRY_ASSIGN(std::string text, text_of(name, value));
    if (std::find(choices.begin(), choices.end(), text) == choices.end()) {
        const std::string why = texts::fill(texts::kNotAChoice, {"« " + text + " »", joined(choices, ", ")});
        return refusal(texts::kArgumentRefused, {name, why + "."});
    }
    return text;
}

// The text of `value` for the text `argument`; a price may be a JSON number,
// written in its shortest digits.
Result<std::string> text_word(const ArgumentDescription& argument, const std::string& name,
                              const Json& value) {
    std::string text;
    if (argument.format == ValueFormat::Price && value.is_number()) {
        TRY_ASSIGN(text, render_compact(value));
    } else if (argument.format == ValueFormat::Price && !value.is_string()) {
        return refusal(texts::kNumberExpected, {name, json_type_name(value)});
    } else {
        TRY_ASSIGN(text, text_of(name, value));
    }
    if (argument.needed && text.empty()) {
        return refusal(texts::kArgumentRequired, {name});
    }
    if (const FormatFacts* facts = format_facts(argument.format)) {
        if (const Status checked = facts->check(text); !checked) {
            return refusal(texts::kArgumentRefused,
                           {name, std::get<CliError::Message>(checked.error().kind()).text});
        }
    }
    return text;
}

// The word for `value` given as `argument`, checked as the parser and the
// command would check it, or why it is refused.
Result<std::string> argument_word(const ArgumentDescription& argument, const std::string& name,
                                  const Json& value) {
    switch (argument.kind) {
    case ValueKind::Integer:
        return integer_word(argument.accepted, name, value);
    case ValueKind::Boolean:
        return boolean_word(name, value);
    case ValueKind::Choice:
        return choice_word(argument.choices, name, value);
    case ValueKind::Text:
    case ValueKind::Path:
    case ValueKind::None:
        break;
    }
    return text_word(argument, name, value);
}

Status check_known(const Tool& tool, const std::vector<Argument>& arguments) {
    for (const Argument& given : arguments) {
        const bool known = std::any_of(
            tool.arguments.begin(), tool.arguments.end(),
            [&](const ArgumentDescription& argument) { return property_name(argument) == given.name; });
        if (!known) {
            std::vector<std::string> names;
            for (const ArgumentDescription& argument : tool.arguments) {
                names.push_back(property_name(argument));
            }
            return refusal(texts::kUnknownArgument,
                           {lossy_utf8(given.name),
                            names.empty() ? std::string(texts::kNoArguments) : joined(names, ", ")});
        }
    }
    return Done{};
}

// A new password nobody sees: 32 letters or digits, about 190 bits.
Result<std::string> random_password() {
    auto password = random_alphanumerics(32);
    if (!password) {
        return CliError::from_errno(errno);
    }
    return std::move(*password);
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

Result<PartedArguments> parted_arguments(const std::vector<Argument>& arguments) {
    PartedArguments parted;
    for (const Argument& argument : arguments) {
        if (argument.name != kJqProperty) {
            parted.command.push_back(argument);
        } else if (!argument.value.is_null()) {
            TRY_ASSIGN(parted.jq, text_of(argument.name, argument.value));
        }
    }
    return parted;
}

Result<std::vector<std::string>> command_words(const Tool& tool, const std::vector<Argument>& arguments) {
    TRY(check_known(tool, arguments));
    std::vector<std::string> words{"talvirune"};
    words.insert(words.end(), tool.path.begin(), tool.path.end());
    std::vector<std::string> positionals;
    for (const ArgumentDescription& argument : tool.arguments) {
        const std::string name = property_name(argument);
        const auto given = std::find_if(arguments.begin(), arguments.end(),
                                        [&](const Argument& candidate) { return candidate.name == name; });
        // null stands for an argument not given, as hosts often send it.
        if (given == arguments.end() || given->value.is_null()) {
            if (argument.required || argument.needed) {
                return refusal(texts::kArgumentRequired, {name});
            }
            continue;
        }
        TRY_ASSIGN(std::string word, argument_word(argument, name, given->value));
        if (argument.names.front().rfind("--", 0) == 0) {
            words.push_back(argument.names.back() + "=" + word);
        } else {
            positionals.push_back(std::move(word));
        }
    }
    for (const std::string& option : tool.made_by_server) {
        TRY_ASSIGN(const std::string value, random_password());
        words.push_back(option + '=');
        words.back() += value;
    }
    if (!positionals.empty()) {
        // After "--" a positional is an argument whatever it looks like.
        words.emplace_back("--");
        words.insert(words.end(), std::make_move_iterator(positionals.begin()),
                     std::make_move_iterator(positionals.end()));
    }
    return words;
}

}  // namespace talvirune
