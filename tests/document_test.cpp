/*
 * Tests how JSON is printed, from two sources: values built in memory, and reply texts that
 * Document::parse turns into a document. Both go through render and must give one format, with
 * two-space indents, keys sorted by byte and the shortest digits for doubles. Further tests check
 * that a refused text is left unchanged, that printing to a stream gives what render returns, and
 * that invalid UTF-8 is an error and not output.
 */
#include "document.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "output.hpp"
#include "test_support.hpp"

namespace talvirune {
namespace {

// The name labels a failure; the printed text includes the final line break.
struct RenderCase {
    const char* name;
    Json value;
    const char* printed;
};

TEST(Render, PrintsTheOutputFormat) {
    // Sorting by byte puts Z (0x5A) before a (0x61), and é last because its first UTF-8 byte is
    // 0xC3. A double with a whole value keeps its ".0", which tells it from an integer. JSON has
    // no infinity, so that value prints as null.
    const RenderCase cases[] = {
        {"ok value", ok_value(), "{\n  \"ok\": true\n}\n"},
        {"keys sorted by byte", Json::parse(R"({"b":1,"a":2,"é":3,"Z":4})"),
         "{\n  \"Z\": 4,\n  \"a\": 2,\n  \"b\": 1,\n  \"é\": 3\n}\n"},
        {"empty containers", Json::parse(R"({"a":{},"b":[]})"), "{\n  \"a\": {},\n  \"b\": []\n}\n"},
        {"nested array", Json::parse(R"([1,[2]])"), "[\n  1,\n  [\n    2\n  ]\n]\n"},
        {"escapes", Json("q\" b\\ n\n t\t \x01 \x1f / é"), "\"q\\\" b\\\\ n\\n t\\t \\u0001 \\u001f / é\"\n"},
        {"whole double keeps .0", Json(1000.0), "1000.0\n"},
        {"shortest double", Json(1200.5), "1200.5\n"},
        {"large double", Json(1e300), "1e+300\n"},
        {"not finite", Json(std::numeric_limits<double>::infinity()), "null\n"},
        {"unsigned", Json(18446744073709551615ULL), "18446744073709551615\n"},
        {"negative", Json(-5), "-5\n"},
    };
    for (const auto& c : cases) {
        const auto text = render(c.value);
        ASSERT_TRUE(text) << c.name;
        EXPECT_EQ(*text, c.printed) << c.name;
    }
}

// A reply is printed from its own text: each value as the JSON library
// would read and print it.
TEST(Render, PrintsARepliesValue) {
    // Limits are tested from both sides: -9223372036854775808 still fits a signed 64-bit integer
    // and keeps its digits, while the number below it turns into a double. An exponent too large
    // for a double is accepted when the digits are zero, as in 0e400.
    const struct {
        const char* name;
        std::string reply;
        const char* printed;
    } cases[] = {
        {"objects in objects, sorted at each level", R"({"b":{"d":{"f":1,"e":2},"c":3},"a":[{"z":1,"y":2}]})",
         "{\n  \"a\": [\n    {\n      \"y\": 2,\n      \"z\": 1\n    }\n  ],\n  \"b\": {\n    \"c\": 3,\n"
         "    \"d\": {\n      \"e\": 2,\n      \"f\": 1\n    }\n  }\n}\n"},
        {"of equal keys the last", R"({"a":1,"b":{"x":[1],"x":2},"a":3})",
         "{\n  \"a\": 3,\n  \"b\": {\n    \"x\": 2\n  }\n}\n"},
        {"escapes read and written again", R"(["\u00e9\/\b\f\u0000\u001f\u007f\ud83d\ude00"])",
         "[\n  \"é/\\b\\f\\u0000\\u001f\x7f\xF0\x9F\x98\x80\"\n]\n"},
        {"a key with a NUL after its equal prefix", R"({"a\u0000":1,"a":2})",
         "{\n  \"a\": 2,\n  \"a\\u0000\": 1\n}\n"},
        {"negative zero integer", "-0", "0\n"},
        {"negative zero double", "-0.0", "-0.0\n"},
        {"exponent", "1E2", "100.0\n"},
        {"too small for a double", "1e-400", "0.0\n"},
        {"past 64 bits", "18446744073709551616", "1.8446744073709552e+19\n"},
        {"smallest 64-bit integer", "-9223372036854775808", "-9223372036854775808\n"},
        {"below it", "-9223372036854775809", "-9.223372036854776e+18\n"},
        {"zero with an exponent past a double's", "[0e400,-0.0E+999]", "[\n  0.0,\n  -0.0\n]\n"},
        {"the largest double in full", "17976931348623157" + std::string(292, '0'),
         "1.7976931348623157e+308\n"},
        {"byte order mark", "\xEF\xBB\xBF [true, false, null]", "[\n  true,\n  false,\n  null\n]\n"},
        // The fewest digits that read back to the same double, where a
        // longer form also would.
        {"shortest digits", "[0.1837781348120371,805897.13868792,2.2250738585072014e-308]",
         "[\n  0.1837781348120371,\n  805897.13868792,\n  2.2250738585072014e-308\n]\n"},
        {"digits past those that count", "[0.18377813481203711,0.30000000000000004441]",
         "[\n  0.1837781348120371,\n  0.30000000000000004\n]\n"},
        {"where the exponent starts", "[0.0001,0.00001,1.5e-7,1e14,1e15,123456789012345.6,5e-324]",
         "[\n  0.0001,\n  1e-05,\n  1.5e-07,\n  100000000000000.0,\n  1e+15,\n  123456789012345.6,\n"
         "  5e-324\n]\n"},
    };
    for (const auto& c : cases) {
        // Declared before the document, so the text is still there for as long as the document is
        // used.
        std::string text = c.reply;
        const auto document = Document::parse(text);
        ASSERT_TRUE(document) << c.name;
        EXPECT_EQ(render(*document), c.printed) << c.name;
    }
}

// Texts that are not one JSON value within 128 levels stay with the caller,
// whole.
TEST(Render, LeavesTextThatIsNoDocument) {
    // 129 nested arrays are one level past the limit of 128.
    const std::string deep = std::string(129, '[') + std::string(129, ']');
    // The second text begins with a number that is valid by itself, so the refusal comes after
    // part of the text was read. The long number has 310 digits, one more than the largest double.
    // The NUL case passes its length, because a literal alone would end at "[1]".
    const std::string cases[] = {
        "1e400",
        "[0e400," + deep + "]",
        "[\"\\udc00\"]",
        "179769313486231580" + std::string(292, '0'),
        std::string("[1]\0", 4),
        "{} {}",
    };
    for (const std::string& reply : cases) {
        std::string text = reply;
        EXPECT_FALSE(Document::parse(text)) << reply.substr(0, 40);
        // Compares with == inside EXPECT_TRUE so that a failure does not print the long texts.
        EXPECT_TRUE(text == reply) << reply.substr(0, 40);
    }
}

// Printed to a stream in pieces, a document gives the same text as whole.
TEST(Render, PrintsTheSameTextInPieces) {
    // Builds 20000 objects with "b" before "a" and an escape in each, so that sorting and
    // rewriting are both at work throughout the output.
    std::string text = "[";
    for (int i = 0; i < 20000; ++i) {
        text += (i == 0 ? "" : ",") + std::string(R"({"b":"\u00e9\n","a":)") + std::to_string(i) + "}";
    }
    text += "]";
    const auto document = Document::parse(text);
    ASSERT_TRUE(document);
    std::FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    print(stream, *document);
    // After writing, the stream's position is the number of bytes printed, which sizes the buffer
    // for reading them back.
    std::string printed(static_cast<std::size_t>(std::ftell(stream)), '\0');
    // A stream must be repositioned between writing and reading, and the reading has to start at
    // the first byte.
    std::rewind(stream);
    ASSERT_EQ(std::fread(printed.data(), 1, printed.size(), stream), printed.size());
    std::fclose(stream);
    // Makes sure the test has a long text to work on: an object prints as about 40 bytes, some
    // 800000 in all, well past the 262144 required here.
    EXPECT_GT(printed.size(), std::size_t{4} * 64 * 1024);
    EXPECT_TRUE(printed == render(*document));
}

// The byte 0xFF cannot occur in UTF-8. Only part of the description is compared, so the rest of
// its wording is free.
TEST(Render, RefusesInvalidUtf8WithTheEncoderDescription) {
    const auto text = render(Json("\xff"));
    ASSERT_FALSE(text);
    const std::string detail = support::detail(text);
    EXPECT_NE(detail.find("invalid UTF-8"), std::string::npos) << detail;
}

}  // namespace
}  // namespace talvirune
