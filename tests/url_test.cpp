// The encodings of a URL's path segment and query: which bytes stay, how
// the others are written, in what order the pairs go.
#include "url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace talvirune {
namespace {

// A slash in the text must come out as %2F, so that one value can't turn into two path segments.
// The é row expects the bytes C3 A9, so this source has to stay saved as UTF-8.
TEST(Url, PathSegmentKeepsOnlyUnreservedBytes) {
    const struct {
        const char* name;
        // A std::string because the last row holds a NUL: built with an explicit length of 3, it
        // keeps all three bytes, where a C string would end before the first.
        std::string text;
        const char* segment;
    } cases[] = {
        {"empty", "", ""},
        {"unreserved kept", "Az09-._~", "Az09-._~"},
        {"delimiters encoded", "a/b?c#d%e&f=g+h*", "a%2Fb%3Fc%23d%25e%26f%3Dg%2Bh%2A"},
        {"space encoded, never a plus", "a b", "a%20b"},
        {"dot segments stay dots", "..", ".."},
        {"UTF-8 by bytes, upper-case digits", "é", "%C3%A9"},
        {"every byte, NUL and 0xFF too", std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_segment(c.text), c.segment) << c.name;
    }
}

// The rules differ from those for a path segment: here a space becomes +, * stays and ~ becomes
// %7E.
TEST(Url, QueryStringFormEncodesThePairsInOrder) {
    const struct {
        const char* name;
        // Must keep insertion order and duplicate names, or the b, a, b row fails.
        QueryPairs query;
        const char* text;
    } cases[] = {
        {"no pairs, no question mark", {}, ""},
        {"one pair", {{"limit", "10"}}, "?limit=10"},
        {"pairs in order, repeats kept", {{"b", "1"}, {"a", "2"}, {"b", "3"}}, "?b=1&a=2&b=3"},
        {"empty name and value", {{"", ""}}, "?="},
        {"space as plus, delimiters encoded", {{"q", "a b&c=d"}}, "?q=a+b%26c%3Dd"},
        {"star kept, tilde and plus encoded", {{"x", "*-._~+/"}}, "?x=*-._%7E%2B%2F"},
        {"names encoded as values are", {{"a b=", "é"}}, "?a+b%3D=%C3%A9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(query_string(c.query), c.text) << c.name;
    }
}

}  // namespace
}  // namespace talvirune
