// The command line: any argument vector through the parser and, when it
// parses, through dispatch against an origin that refuses every connection.
// Nothing may crash, and whatever the run ends with can be printed.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "args.hpp"
#include "commands.hpp"
#include "error_text.hpp"
#include "require.hpp"
#include "text.hpp"

namespace {

using talvirune::Json;

using fuzzing::require;

const talvirune::Context& context() {
    static const talvirune::Context shared = [] {
        std::string folder = (std::filesystem::temp_directory_path() / "talvirune-fuzz.XXXXXX").native();
        require(::mkdtemp(folder.data()) != nullptr);
        // Port 1 on loopback refuses at once: every request fails fast and
        // nothing leaves the machine.
        return talvirune::Context{
            "http://127.0.0.1:1",
            talvirune::TokenStore(std::filesystem::path(folder) / "talvirune" / "token"),
            std::chrono::seconds(2)};
    }();
    return shared;
}

// A token for the signed-in branches; `logout` deletes it, so every run
// writes it again.
void restore_token(const talvirune::TokenStore& store) {
    std::filesystem::create_directories(store.path().parent_path());
    std::ofstream(store.path(), std::ios::binary | std::ios::trunc) << "tok";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    // NUL-separated arguments after the program name.
    std::vector<std::string> words{"talvirune"};
    std::string current;
    for (size_t at = 0; at < size && words.size() < 64; ++at) {
        if (data[at] == 0) {
            words.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[at]);
        }
    }
    if (!current.empty() && words.size() < 64) {
        words.push_back(current);
    }
    std::vector<const char*> argv = talvirune::argv_of(words);
    argv.push_back(nullptr);

    auto parsed = talvirune::Cli::try_parse(static_cast<int>(words.size()), argv.data());
    if (const auto* parser_exit = std::get_if<talvirune::ParseExit>(&parsed)) {
        require(parser_exit->status == 0 || parser_exit->status == 2);
        require(!parser_exit->text.empty());
        return 0;
    }
    restore_token(context().store);
    const auto result = talvirune::dispatch(std::move(std::get<talvirune::Cli>(parsed).command), context());
    if (result) {
        require(talvirune::is_utf8(talvirune::render(*result)));
    } else {
        require(talvirune::render(error_json(result.error())).ok());
    }
    return 0;
}
