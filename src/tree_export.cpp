// The parser's CLI11 tree exported as a `CommandDescription`, with the facts
// its declarations recorded beside it.
#include "tree_export.hpp"

namespace talvirune {
namespace {

// Reads what CLI11 keeps of the option itself, then lays over it what `notes` recorded under that
// option's address, so the notes must point into the very tree being exported.
ArgumentDescription describe_argument(const CLI::Option& option, const TreeNotes& notes) {
    ArgumentDescription described;
    if (option.get_positional()) {
        described.names.push_back(option.get_name());
    }
    // CLI11 keeps these names without their dashes, so "o" is given back as "-o" and, below,
    // "output" as "--output".
    for (const std::string& name : option.get_snames()) {
        described.names.push_back("-" + name);
    }
    for (const std::string& name : option.get_lnames()) {
        described.names.push_back("--" + name);
    }
    if (option.get_type_size() > 0) {
        // The help shows a validator's description after the value name:
        // "STATUS:{active,archived,all}".
        const std::string type_name = option.get_type_name();
        // With no colon, `find` gives `npos` and the whole type name is kept.
        described.value_name = type_name.substr(0, type_name.find(':'));
    }
    // An option with no note keeps these defaults: kind `None`, no choices, a range of 0 to 0.
    DeclaredValue declared;
    if (const auto found = notes.values.find(&option); found != notes.values.end()) {
        declared = found->second;
    }
    // A flag takes no items, so its kind stays the default whatever its note says.
    if (option.get_items_expected_max() > 0) {
        described.kind = declared.kind;
    }
    described.choices = declared.choices;
    described.minimum = declared.minimum;
    described.maximum = declared.maximum;
    described.accepted = declared.accepted;
    described.integer_default = declared.integer_default;
    described.needed = declared.needed;
    described.format = declared.format;
    described.tool_help = declared.tool_help;
    described.made_by_server = declared.made_by_server;
    described.help = option.get_description();
    described.default_value = option.get_default_str();
    described.required = option.get_required();
    described.repeatable = option.get_expected_max() > 1;
    return described;
}

// Goes down the tree depth first, each call building its command whole, subcommands included,
// before its parent stores it.
CommandDescription describe_command(const CLI::App& app, const std::vector<std::string>& path,
                                    const TreeNotes& notes, bool under_admin_only) {
    CommandDescription described;
    described.path = path;
    described.description = app.get_description();
    described.admin_only = under_admin_only || notes.admin_only.count(&app) > 0;
    if (const auto examples = notes.examples.find(&app); examples != notes.examples.end()) {
        described.examples = examples->second;
    }
    if (const auto tool = notes.tools.find(&app); tool != notes.tools.end()) {
        described.tool = tool->second;
    }
    described.requires_subcommand = app.get_require_subcommand_min() > 0;
    // Both lists keep CLI11's order of declaration, which for positionals is the order they are
    // typed in.
    for (const CLI::Option* option : app.get_options()) {
        (option->get_positional() ? described.positionals : described.options)
            .push_back(describe_argument(*option, notes));
    }
    // The empty filter matters: it gives every subcommand defined, while the call without an
    // argument gives only those met in a parse.
    for (const CLI::App* subcommand : app.get_subcommands({})) {
        // A fresh copy for each subcommand, so that siblings do not pile up: {"listings"} gives
        // {"listings", "list"}, and the next starts from {"listings"} again.
        std::vector<std::string> subpath = path;
        subpath.push_back(subcommand->get_name());
        // Hands down this command's own `admin_only`, not the one received, so a mark on one
        // command reaches all those below it.
        described.subcommands.push_back(describe_command(*subcommand, subpath, notes, described.admin_only));
    }
    return described;
}

}  // namespace

CommandDescription describe_tree(const CLI::App& root, const TreeNotes& notes) {
    // The root's path is empty, so the program's name begins no command's path.
    return describe_command(root, {}, notes, false);
}

}  // namespace talvirune
