// Writes talvirune.1, talvirune-mcp.1, talvirune.bash, _talvirune and talvirune.fish into the
// folder given, from the command tree the program parses with.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <variant>

#include "docgen.hpp"

namespace {

using talvirune::docgen::joined;

// Shown in the manual page; each must parse, so none can go stale.
const std::vector<std::vector<std::string>> kExamples = {
    {"talvirune", "login", "--email", "moi@example.fr", "--password", "secret"},
    {"talvirune", "me", "listings", "--limit", "5"},
    {"talvirune", "listings", "list", "--city", "Lyon", "--since", "7d"},
    {"talvirune", "listings", "get", "remplacement-osteopathe-lyon"},
    {"talvirune",       "listings",      "create",      "--category", "locaux",         "--title",
     "Cabinet à louer", "--description", "Deux pièces", "--country",  "france",         "--department",
     "rhone",           "--city",        "Lyon",        "--email",    "moi@example.fr", "--transaction-type",
     "Location",        "--surface",     "40",          "--price",    "1200.50"},
    {"talvirune", "listings", "update", "cabinet-a-louer", "--price", "1100"},
    {"talvirune", "images", "add", "cabinet-a-louer", "--file", "photo.jpg"},
    {"talvirune", "images", "order", "cabinet-a-louer", "12", "--order", "0"},
    {"talvirune", "contact", "send", "--email", "moi@example.fr", "--message", "Bonjour"},
    {"talvirune", "users", "update", "42", "--is-active", "false"},
    {"talvirune", "listings", "help", "create"},
};

// The parser's answer to `arguments`: a command, or the text it ends the run with.
std::variant<talvirune::Cli, talvirune::ParseExit> parse(const std::vector<std::string>& arguments) {
    std::vector<const char*> argv;
    argv.reserve(arguments.size());
    for (const std::string& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    return talvirune::Cli::try_parse(static_cast<int>(argv.size()), argv.data());
}

bool examples_parse() {
    bool all = true;
    for (const auto& example : kExamples) {
        const auto parsed = parse(example);
        const auto* exit = std::get_if<talvirune::ParseExit>(&parsed);
        // `help` ends the run with status 0 and is a valid example too.
        if (exit != nullptr && exit->status != 0) {
            std::cerr << "talvirune_docgen: this example does not parse: " << joined(example) << "\n"
                      << exit->text;
            all = false;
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
    if (!examples_parse()) {
        return 1;
    }
    const std::filesystem::path folder = argv[1];
    const talvirune::CommandSpec tree = talvirune::command_tree();
    namespace docgen = talvirune::docgen;
    const bool written = write(folder / "talvirune.1", docgen::man_page(tree, version_line(), kExamples)) &&
                         write(folder / "talvirune-mcp.1", docgen::mcp_man_page(tree, version_line())) &&
                         write(folder / "talvirune.bash", docgen::bash_completion(tree)) &&
                         write(folder / "_talvirune", docgen::zsh_completion(tree)) &&
                         write(folder / "talvirune.fish", docgen::fish_completion(tree));
    return written ? 0 : 1;
}
