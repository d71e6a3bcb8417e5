#include "tree_export.hpp"

namespace talvirune {
namespace {

// The names of the validators of `option`: CLI11 lists them by index only
// and answers an index past the last with an exception.
std::vector<std::string> validator_names(CLI::Option& option) {
    std::vector<std::string> names;
    try {
        for (int index = 0;; ++index) {
            names.push_back(option.get_validator(index)->get_name());
        }
    } catch (const CLI::OptionNotFound&) {
        return names;
    }
}

// The kind of value `option` takes: a path or a choice as declared, else
// text or an integer as its validator says.
void describe_kind(CLI::Option& option, const DeclaredValue& declared, ArgumentSpec& described) {
    if (option.get_items_expected_max() == 0) {
        return;  // a flag
    }
    if (declared.takes_path) {
        described.kind = ValueKind::Path;
        return;
    }
    for (const std::string& name : validator_names(option)) {
        const std::string_view integer_prefix = kIntegerValidator;
        if (name.starts_with(integer_prefix)) {
            described.kind = ValueKind::Integer;
            described.maximum = std::stoull(name.substr(integer_prefix.size()));
        } else if (name == kChoiceValidator) {
            described.kind = ValueKind::Choice;
        } else if (name == kTextValidator) {
            described.kind = ValueKind::Text;
        }
    }
}

ArgumentSpec describe_argument(CLI::Option& option, const TreeNotes& notes) {
    ArgumentSpec described;
    if (option.get_positional()) {
        described.names.push_back(option.get_name());
    }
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
        described.value_name = type_name.substr(0, type_name.find(':'));
    }
    DeclaredValue declared;
    if (const auto found = notes.values.find(&option); found != notes.values.end()) {
        declared = found->second;
    }
    described.choices = declared.choices;
    describe_kind(option, declared, described);
    described.help = option.get_description();
    described.default_value = option.get_default_str();
    described.required = option.get_required();
    described.repeatable = option.get_expected_max() > 1;
    return described;
}

CommandSpec describe_command(CLI::App& app, const std::vector<std::string>& path, const TreeNotes& notes) {
    CommandSpec described;
    described.path = path;
    described.description = app.get_description();
    if (const auto examples = notes.examples.find(&app); examples != notes.examples.end()) {
        described.examples = examples->second;
    }
    described.requires_subcommand = app.get_require_subcommand_min() > 0;
    for (CLI::Option* option : app.get_options()) {
        (option->get_positional() ? described.positionals : described.options)
            .push_back(describe_argument(*option, notes));
    }
    for (CLI::App* subcommand : app.get_subcommands({})) {
        std::vector<std::string> subpath = path;
        subpath.push_back(subcommand->get_name());
        described.subcommands.push_back(describe_command(*subcommand, subpath, notes));
    }
    return described;
}

}  // namespace

CommandSpec describe_tree(CLI::App& root, const TreeNotes& notes) {
    return describe_command(root, {}, notes);
}

}  // namespace talvirune
