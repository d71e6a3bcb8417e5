/*
 * Runs the command-line parser on words built in memory and reads its help back as data. The walk
 * starts at the top level and takes the names to descend into from each help text's own command
 * rows, so the list follows the parser. Help comes through exit_of, which needs the parse to end
 * in a ParseExit.
 */
#include "help_text.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace talvirune::support {
namespace {

// Every command of the tree below `path`, the parser's `help` aside.
void collect_commands(const std::string& path, std::vector<std::string>& found) {
    found.push_back(path);
    for (const std::string& row : section(help_of(path), "Commandes :")) {
        // A row without a space is taken whole, because find then gives npos.
        const std::string name = row.substr(0, row.find(' '));
        if (name != "help") {
            collect_commands(path.empty() ? name : path + " " + name, found);
        }
    }
}

}  // namespace

std::variant<Cli, ParseExit> parse(const std::vector<std::string>& words) {
    std::vector<std::string> line{"talvirune"};
    line.insert(line.end(), words.begin(), words.end());
    const std::vector<const char*> argv = argv_of(line);
    return Cli::try_parse(static_cast<int>(argv.size()), argv.data());
}

ParseExit exit_of(std::string_view line) {
    auto parsed = parse(split_words(line));
    if (auto* exit = std::get_if<ParseExit>(&parsed)) {
        return *exit;
    }
    ADD_FAILURE() << line << ": parsed as a command";
    return {};
}

std::string help_of(const std::string& path) {
    const ParseExit exit = exit_of(path + " --help");
    EXPECT_EQ(exit.status, 0) << path;
    return exit.text;
}

std::vector<std::string> section(const std::string& help, const std::string& title) {
    std::vector<std::string> rows;
    bool inside = false;
    for (const std::string& line : lines_of(help)) {
        if (line == title) {
            inside = true;
        } else if (inside && line.starts_with("  ")) {
            // Only two spaces are cut, so deeper indents survive; the first line without them,
            // even an empty one, ends the section.
            rows.push_back(line.substr(2));
        } else if (inside) {
            break;
        }
    }
    return rows;
}

std::vector<std::string> all_commands() {
    std::vector<std::string> commands;
    collect_commands("", commands);
    return commands;
}

}  // namespace talvirune::support
