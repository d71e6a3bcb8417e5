/*
 * Reads files of the source tree as text and takes the declared message strings out of one header
 * with regular expressions. The strict matches are then counted against a looser pattern, so that
 * a declaration the strict one skips fails the calling test.
 */
#include "source_texts.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <iterator>
#include <regex>

#include "test_support.hpp"

namespace talvirune::support {

std::string read_source(const std::string& relative) {
    return read_file(std::filesystem::path(TALVIRUNE_SOURCE_DIR) / relative);
}

std::vector<DeclaredText> declared_texts() {
    const std::string header = read_source("src/messages.hpp");
    // `inline constexpr Message kName = "..." "...";`, its literals joined.
    static const std::regex declaration(
        R"re(inline constexpr (Message|Piece) (k\w+) =((?:\s*"[^"\\]*")+);)re");
    // Run over the captured literals alone: `"ab" "cd"` gives ab, then cd, joined below to abcd as
    // the compiler would.
    static const std::regex literal(R"re("([^"\\]*)")re");
    std::vector<DeclaredText> texts;
    for (auto it = std::sregex_iterator(header.begin(), header.end(), declaration);
         it != std::sregex_iterator(); ++it) {
        const std::string literals = (*it)[3];
        std::string text;
        for (auto piece = std::sregex_iterator(literals.begin(), literals.end(), literal);
             piece != std::sregex_iterator(); ++piece) {
            text += (*piece)[1];
        }
        texts.push_back({(*it)[1] == "Message", (*it)[2], text});
    }
    static const std::regex any_declaration(R"(inline constexpr )");
    const auto declared = static_cast<std::size_t>(std::distance(
        std::sregex_iterator(header.begin(), header.end(), any_declaration), std::sregex_iterator()));
    // A declaration the strict pattern cannot match is skipped without a sign; only the difference
    // in counts shows it.
    EXPECT_EQ(texts.size(), declared) << "a declaration of src/messages.hpp is neither a Message nor a Piece";
    return texts;
}

}  // namespace talvirune::support
