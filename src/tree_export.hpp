// The export of the CLI11 tree the program parses with to plain data
// (`CommandDescription`), with the facts its declarations record beside it. Built
// on CLI11, so included only by the module that holds the parser (args) and
// the help formatter (usage), which writes the tree's usage line.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "command_tree.hpp"

namespace talvirune {

// What an option's declaration says of its value that CLI11 does not keep.
struct DeclaredValue {
    ValueKind kind = ValueKind::None;
    std::vector<std::string> choices;  // of an enumerated option, in help order
    std::uint64_t minimum = 0;         // what the parser reads an integer within
    std::uint64_t maximum = 0;
    IntegerRange accepted;  // what the command accepts of an integer
    std::optional<std::uint64_t> integer_default;
    bool needed = false;  // to create: see `ArgumentDescription::needed`
    ValueFormat format = ValueFormat::Any;
    std::string tool_help;        // see `ArgumentDescription::tool_help`
    bool made_by_server = false;  // see `ArgumentDescription::made_by_server`
};

// What the command definitions record beside the CLI11 tree.
struct TreeNotes {
    std::map<const CLI::App*, std::vector<std::string>> examples;
    std::map<const CLI::Option*, DeclaredValue> values;
    std::map<const CLI::App*, ToolFacts> tools;  // the commands served as tools
    // The commands only an admin may run, with every one under them.
    std::set<const CLI::App*> admin_only;
};

// `root` and every command below it, with what `notes` records of them.
CommandDescription describe_tree(const CLI::App& root, const TreeNotes& notes);

}  // namespace talvirune
