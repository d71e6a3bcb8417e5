// The usage line of a command, made from its description in the tree, for
// the help and the manual page to write each in its style.
#include "command_tree.hpp"

namespace talvirune {
namespace {

// `word` in brackets when `optional`. Appended piece by piece: GCC 12 at -O3
// reports a false -Wrestrict on "literal" + std::string temporaries.
void append_word(std::string& line, const std::string& word, bool optional) {
    line += ' ';
    if (optional) {
        line += '[';
    }
    line += word;
    if (optional) {
        line += ']';
    }
}

}  // namespace

std::string usage_line(const CommandDescription& command, const std::string& name, const UsageStyle& style) {
    std::string line = style.command(name);
    for (const ArgumentDescription& positional : command.positionals) {
        std::string value = style.value(positional.value_name);
        if (positional.repeatable) {
            // Joined before the brackets go on, so an optional repeatable `SLUG` reads
            // `[SLUG...]`.
            value += "...";
        }
        append_word(line, value, !positional.required);
    }
    // Options not required only set this flag, so several still give one bracketed word; with
    // `help_counts` false, a command whose sole option is `--help` gets none.
    bool has_optional = false;
    for (const ArgumentDescription& option : command.options) {
        if (option.required) {
            append_word(line, style.option(option), false);
            append_word(line, style.value(option.value_name), false);
        } else if (style.help_counts || !is_help_flag(option)) {
            has_optional = true;
        }
    }
    if (has_optional) {
        append_word(line, style.options, true);
    }
    if (!command.subcommands.empty()) {
        // Bracketed when the parser accepts the command without a subcommand.
        append_word(line, style.subcommand, !command.requires_subcommand);
    }
    return line;
}

}  // namespace talvirune
