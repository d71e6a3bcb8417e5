// The help and usage texts of the command line, in French: the help
// formatter, usage errors and the suggestions they make. Built on CLI11, so
// included only by the modules that read a command line with it: the
// parser's (args, parser_input) and talvirune-mcp's options (mcp_options).
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib.hpp"

namespace talvirune {

// What went wrong on the command line, and for which command.
struct UsageProblem {
    const CLI::App* command;
    std::string what;
    // A line that helps put it right, or nothing.
    std::string hint;
};

// The formatter every command's help is written with: set on the top-level
// command before any subcommand exists, each copies it.
std::shared_ptr<CLI::Formatter> help_formatter();

// The full help of `app`, as `--help` prints it.
std::string help_of(const CLI::App* app);

// A word as typed, made printable: it may be any bytes.
std::string in_guillemets(const std::string& word);

// "Vouliez-vous dire « a » ?" for the candidates close to `word`, or nothing.
std::string did_you_mean(const std::string& word, const std::vector<std::string>& candidates);

// `word` names no subcommand of `group`, typed on the line of `app`.
UsageProblem unknown_command(const CLI::App* app, const CLI::App* group, const std::string& word);

// `app` has no room for the argument `word`.
UsageProblem extra_argument(const CLI::App* app, const std::string& word);

// The usage error text of `problem`, with status 2.
ParseExit usage_exit(const UsageProblem& problem);

// What to print for `error`, thrown while parsing the line into the tree
// below `root`: the help or version asked for, or the usage error that
// explains it best. `set_aside` is an argument after `--` that was kept from
// the parser, reported when no other word is wrong before it.
ParseExit usage_error(const CLI::App& root, const CLI::ParseError& error,
                      const std::optional<UsageProblem>& set_aside);

}  // namespace talvirune
