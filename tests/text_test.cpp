/*
 * Checks the UTF-8 helpers against tables of literal byte strings: which are well formed, what
 * their ill-formed parts turn into, and what is trimmed from both ends.
 */
#include "text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace talvirune {
namespace {

struct Utf8Case {
    const char* name;
    std::string text;
    bool valid;
    std::string lossy;
};

// One U+FFFD replaces the longest piece that could still have begun a character: E2 82 before `z`
// gives one, but ED A0 80 gives three, because A0 cannot follow ED.
TEST(Utf8, ValidatesAndReplacesIllFormedSequences) {
    const Utf8Case cases[] = {
        {"ascii", "abc", true, "abc"},
        {"accents and euro", "é€𝄞", true, "é€𝄞"},
        {"lone continuation", "a\x80z", false, "a\uFFFDz"},
        {"truncated three-byte", "\xE2\x82z", false, "\uFFFDz"},
        {"overlong", "\xC0\xAF", false, "\uFFFD\uFFFD"},
        {"surrogate", "\xED\xA0\x80", false, "\uFFFD\uFFFD\uFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"cut at the end", "ok\xF0\x9F", false, "ok\uFFFD"},
        {"NUL is valid", std::string("a\0b", 3), true, std::string("a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_utf8(c.text), c.valid) << c.name;
        EXPECT_EQ(lossy_utf8(c.text), c.lossy) << c.name;
    }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
    // A lone C2 stays, although it is also the first byte of U+00A0.
    const std::pair<std::string, std::string> cases[] = {
        {"  tok\n", "tok"},         {"\t\r\ntok en\u00A0\u3000", "tok en"}, {"\u2003", ""}, {"", ""},
        {"\u200Btok", "\u200Btok"},  // zero width space is not white space
        {"tok\xC2", "tok\xC2"},
    };
    for (const auto& [text, trimmed] : cases) {
        EXPECT_EQ(trim_unicode_space(text), trimmed) << text;
    }
}

}  // namespace
}  // namespace talvirune
