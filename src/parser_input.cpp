// The walk of the arguments that mends `--x=` and `--` words before CLI11
// reads them.
#include "parser_input.hpp"

#include <string_view>

#include "text.hpp"

namespace talvirune {
namespace {

// The option of `command` that `word` names ("--city" or "--city=..."),
// when it takes a value.
const CLI::Option* value_option(const CLI::App& command, const std::string& word) {
    std::string name;
    std::string value;
    if (!CLI::detail::split_long(word, name, value)) {
        return nullptr;
    }
    const CLI::Option* option = command.get_option_no_throw("--" + name);
    return option != nullptr && option->get_type_size() > 0 ? option : nullptr;
}

// Whether CLI11 reads `word` as an option rather than an argument: "-5" is
// an argument unless `command` has an option of that name.
bool reads_as_option(const CLI::App& command, const std::string& word) {
    std::string name;
    std::string rest;
    if (CLI::detail::split_long(word, name, rest)) {
        return true;
    }
    return CLI::detail::split_short(word, name, rest) &&
           (!is_digit(name[0]) || command.get_option_no_throw("-" + name) != nullptr);
}

const CLI::App* subcommand_named(const CLI::App& command, const std::string& word) {
    for (const CLI::App* candidate : command.get_subcommands({})) {
        if (candidate->check_name(word)) {
            return candidate;
        }
    }
    return nullptr;
}

// Whether `command`, given `received` arguments, still needs one. Only then
// does CLI11 keep `--` and the words after it for `command`; otherwise it
// hands them to the parent command, which names itself in the error.
bool needs_argument(const CLI::App& command, std::size_t received) {
    std::size_t needed = 0;
    for (const CLI::Option* option : command.get_options()) {
        if (option->get_positional()) {
            needed += static_cast<std::size_t>(option->get_items_expected_min());
        }
    }
    return received < needed;
}

}  // namespace

// CLI11 reads `--city=` as no value and takes the next word instead, takes
// any next word as a value ("--limit" included), and gives the arguments
// after `--` to a parent command. So the line is walked through the command
// tree first, as CLI11 will walk it: a value written with "=" becomes a word
// of its own, empty or not; the line ends after an option whose next word
// begins with "--", so that CLI11 reports the value missing; and an argument
// after `--` that the command cannot take is kept aside to be reported.
ParserInput parser_input(const CLI::App& root, int argc, const char* const* argv) {
    ParserInput input;
    const CLI::App* command = &root;
    std::size_t arguments = 0;  // received by `command`
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") {
            if (needs_argument(*command, arguments)) {
                input.words.insert(input.words.end(), argv + i, argv + argc);
            } else if (i + 1 < argc) {
                input.extra_argument = extra_argument(command, argv[i + 1]);
            }
            break;
        }
        if (value_option(*command, word) != nullptr) {
            const std::size_t equals = word.find('=');
            input.words.push_back(word.substr(0, equals));
            if (equals != std::string::npos) {
                input.words.push_back(word.substr(equals + 1));
            } else if (i + 1 < argc && std::string_view(argv[i + 1]).starts_with("--")) {
                break;
            } else if (i + 1 < argc) {
                input.words.emplace_back(argv[++i]);
            }
            continue;
        }
        input.words.push_back(word);
        if (reads_as_option(*command, word)) {
            continue;
        }
        if (const CLI::App* chosen = subcommand_named(*command, word)) {
            command = chosen;
            arguments = 0;
        } else {
            ++arguments;
        }
    }
    return input;
}

}  // namespace talvirune
