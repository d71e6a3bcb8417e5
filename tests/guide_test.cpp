// The guide for agents and the README kept true to the program: the command
// lines they show parse, the commands they name exist, and the catalogue of
// messages matches the program's table of messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <regex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "help_text.hpp"
#include "source_texts.hpp"
#include "test_support.hpp"

namespace talvirune {
namespace {

using support::all_commands;
using support::declared_texts;
using support::DeclaredText;
using support::help_of;
using support::lines_of;
using support::parse;
using support::read_source;
using support::section;

// The command lines shown in code blocks, continuation lines joined and a
// leading environment assignment dropped.
std::vector<std::string> command_lines(const std::string& markdown) {
    static const std::regex shown(R"(^ {4}(?:[A-Z_]+=\S+ )?(talvirune .*)$)");
    // What the program prints about a command: "talvirune listings list : ...".
    static const std::regex printed(R"(^ {4}talvirune( [a-z-]+)* : .*)");
    std::vector<std::string> found;
    std::string pending;
    for (const std::string& line : lines_of(markdown)) {
        std::smatch match;
        if (!pending.empty()) {
            pending += ' ';
            pending += line.substr(line.find_first_not_of(' '));
        } else if (std::regex_match(line, match, shown) && !std::regex_match(line, printed)) {
            pending = match[1];
        }
        if (!pending.empty() && pending.back() == '\\') {
            pending.pop_back();
        } else if (!pending.empty()) {
            found.push_back(std::exchange(pending, {}));
        }
    }
    return found;
}

TEST(Guide, EveryCommandLineShownParses) {
    for (const char* document : {"README.md", "docs/agents.md"}) {
        const auto shown = command_lines(read_source(document));
        EXPECT_FALSE(shown.empty()) << document;
        for (const std::string& line : shown) {
            const auto words = support::split_words(line);
            const auto parsed = parse({words.begin() + 1, words.end()});
            EXPECT_TRUE(std::holds_alternative<Cli>(parsed)) << document << ": " << line;
        }
    }
}

// Commands named in backticks in the guide's role table and reply shapes.
TEST(Guide, EveryCommandNamedExistsAndEveryCommandIsDescribed) {
    const std::string guide = read_source("docs/agents.md");
    const auto commands = all_commands();
    const std::regex named(
        R"(`((?:login|logout|me|listings|images|contact|messages|tracking|users)(?: [a-z-]+)?)`)");
    for (auto it = std::sregex_iterator(guide.begin(), guide.end(), named); it != std::sregex_iterator();
         ++it) {
        const std::string command = (*it)[1];
        EXPECT_NE(std::find(commands.begin(), commands.end(), command), commands.end()) << command;
    }
    for (const std::string& command : commands) {
        const bool is_group = !section(help_of(command), "Commandes :").empty();
        if (!command.empty() && !is_group) {
            EXPECT_NE(guide.find("`" + command + "`"), std::string::npos)
                << command << " is not in the guide";
        }
    }
}

// A row of the guide's catalogue: | "message" | when | what next |.
struct CatalogueRow {
    std::string message;
    std::string line;
};

std::vector<CatalogueRow> catalogue(const std::string& guide) {
    static const std::regex row(R"re(^\| "(.*?)" \|.*\|.*\|$)re");
    std::vector<CatalogueRow> rows;
    for (const std::string& line : lines_of(guide)) {
        std::smatch match;
        if (std::regex_match(line, match, row)) {
            rows.push_back({match[1], line});
        }
    }
    return rows;
}

// The pieces of a catalogue text around its "{}" holes, the empty ones left
// out.
std::vector<std::string> fixed_pieces(const std::string& text) {
    std::vector<std::string> pieces;
    std::size_t from = 0;
    for (std::size_t hole = 0; (hole = text.find("{}", from)) != std::string::npos; from = hole + 2) {
        pieces.push_back(text.substr(from, hole - from));
    }
    pieces.push_back(text.substr(from));
    std::erase(pieces, "");
    return pieces;
}

// Whether `row` explains the whole message `text`: its message is the text,
// or the text and the hole of what is written after it.
bool explains(const CatalogueRow& row, const std::string& text) {
    return row.message == text || row.message == text + "{}";
}

TEST(Guide, CatalogueMatchesTheMessagesOfTheProgram) {
    const auto rows = catalogue(read_source("docs/agents.md"));
    ASSERT_FALSE(rows.empty());
    const auto table = declared_texts();
    ASSERT_FALSE(table.empty());
    // Each fixed piece of a row is held in the program's table of messages.
    for (const CatalogueRow& row : rows) {
        for (const std::string& piece : fixed_pieces(row.message)) {
            const bool held = std::any_of(table.begin(), table.end(), [&](const DeclaredText& declared) {
                return declared.text.find(piece) != std::string::npos;
            });
            EXPECT_TRUE(held) << row.message << ": " << piece;
        }
    }
    // Each whole message of the table has its row; each piece is named in
    // the row of the message it completes.
    for (const DeclaredText& declared : table) {
        const bool listed = std::any_of(rows.begin(), rows.end(), [&](const CatalogueRow& row) {
            return declared.whole ? explains(row, declared.text)
                                  : row.line.find(declared.text) != std::string::npos;
        });
        EXPECT_TRUE(listed) << "not in docs/agents.md: " << declared.name << " \"" << declared.text << '"';
    }
}

}  // namespace
}  // namespace talvirune
