// The command tree as plain data (`CommandSpec`), exported from the CLI11
// tree the program parses with. Built on CLI11, so included only by the
// module that holds the parser (args).
#pragma once

#include <CLI/CLI.hpp>
#include <map>
#include <string>
#include <vector>

#include "args.hpp"

namespace talvirune {

// The validator names that tell the text and integer kinds apart in the
// exported tree. An integer's is followed by its largest value:
// "decimal:4294967295".
inline constexpr const char* kIntegerValidator = "decimal:";
inline constexpr const char* kTextValidator = "utf8";
inline constexpr const char* kChoiceValidator = "one_of";

// What an option's declaration says of its value that CLI11 does not keep.
struct DeclaredValue {
    std::vector<std::string> choices;  // of an enumerated option, in help order
    bool takes_path = false;           // a file name on this machine
};

// What the command definitions record beside the CLI11 tree.
struct TreeNotes {
    std::map<const CLI::App*, std::vector<std::string>> examples;
    std::map<const CLI::Option*, DeclaredValue> values;
};

// `root` and every command below it, with what `notes` records of them.
// Not const: CLI11 lists an option's validators through a mutable option.
CommandSpec describe_tree(CLI::App& root, const TreeNotes& notes);

}  // namespace talvirune
