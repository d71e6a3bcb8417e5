#include "source_texts.hpp"

#include <algorithm>
#include <filesystem>
#include <regex>

#include "test_support.hpp"

namespace talvirune::testing {
namespace {

const std::filesystem::path kSourceDir = TALVIRUNE_SOURCE_DIR;

// The modules of talvirune-mcp: what they say is the server's, described in
// its own section of the guide.
bool is_server_module(const std::filesystem::path& file) {
    const std::string name = file.stem();
    return name == "mcp" || name == "mcp_main" || name == "tools";
}

// The code of each module of the command line that makes a `CliError`, by
// file name.
std::vector<std::string> message_modules() {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(kSourceDir / "src")) {
        if (entry.path().extension() == ".cpp" && !is_server_module(entry.path())) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> modules;
    for (const auto& file : files) {
        std::string code = read_file(file);
        if (code.find("CliError") != std::string::npos) {
            modules.push_back(std::move(code));
        }
    }
    return modules;
}

}  // namespace

std::string read_source(const std::string& relative) {
    return read_file(kSourceDir / relative);
}

std::string message_code() {
    std::string code;
    for (const std::string& module : message_modules()) {
        code += module;
    }
    return code;
}

std::vector<std::string> message_literals() {
    static const std::regex literal(R"re("((?:[^"\\]|\\.)*)")re");
    static const std::regex http_header(R"(^[A-Za-z-]+: .*)");
    std::vector<std::string> found;
    for (const std::string& module : message_modules()) {
        for (const std::string& line : lines_of(module)) {
            const auto code = line.substr(0, line.find("//"));
            for (auto it = std::sregex_iterator(code.begin(), code.end(), literal);
                 it != std::sregex_iterator(); ++it) {
                const std::string text = (*it)[1];
                const bool has_words = std::regex_search(text, std::regex("[A-Za-z]{2}"));
                // A text opening with "{" is the frame of a JSON object, not a message.
                if (text.find(' ') != std::string::npos && has_words && text.front() != '{' &&
                    !std::regex_match(text, http_header)) {
                    found.push_back(text);
                }
            }
        }
    }
    return found;
}

}  // namespace talvirune::testing
