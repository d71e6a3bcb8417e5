// Writes talvirune.1, talvirune-mcp.1, talvirune.bash, _talvirune and talvirune.fish into the
// folder given, from the command tree the program parses with.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <variant>

#include "docgen.hpp"

namespace {

// The parser's answer to `arguments`: a command, or the text it ends the run with.
std::variant<talvirune::Cli, talvirune::ParseExit> parse(const std::vector<std::string>& arguments) {
    const std::vector<const char*> argv = talvirune::argv_of(arguments);
    return talvirune::Cli::try_parse(static_cast<int>(argv.size()), argv.data());
}

// Every example of the help, which the manual page shows too, must parse:
// none can go stale.
bool examples_parse(const talvirune::CommandDescription& tree) {
    bool all = true;
    for (const talvirune::CommandDescription* command : talvirune::docgen::every_command(tree)) {
        for (const std::string& example : command->examples) {
            const auto parsed = parse(talvirune::docgen::program_words(example));
            if (const auto* exit = std::get_if<talvirune::ParseExit>(&parsed)) {
                std::cerr << "talvirune_docgen: this example does not parse: " << example << "\n"
                          << exit->text;
                all = false;
            }
        }
    }
    return all;
}

std::string version_line() {
    const auto parsed = parse({"talvirune", "--version"});
    std::string line = std::get<talvirune::ParseExit>(parsed).text;
    while (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    return line;
}

bool write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        std::cerr << "talvirune_docgen: cannot write " << path << "\n";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: talvirune_docgen OUTPUT_FOLDER\n";
        return 2;
    }
    const talvirune::CommandDescription tree = talvirune::command_tree();
    if (!examples_parse(tree)) {
        return 1;
    }
    const std::filesystem::path folder = argv[1];
    namespace docgen = talvirune::docgen;
    const bool written = write(folder / "talvirune.1", docgen::man_page(tree, version_line())) &&
                         write(folder / "talvirune-mcp.1", docgen::mcp_man_page(tree, version_line())) &&
                         write(folder / "talvirune.bash", docgen::bash_completion(tree)) &&
                         write(folder / "_talvirune", docgen::zsh_completion(tree)) &&
                         write(folder / "talvirune.fish", docgen::fish_completion(tree));
    return written ? 0 : 1;
}
