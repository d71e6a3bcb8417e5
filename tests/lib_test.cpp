#include "lib.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace talvirune {
namespace {

struct RenderCase {
    const char* name;
    Json value;
    const char* printed;
};

TEST(Render, PrintsTheOutputFormat) {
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

TEST(Render, RefusesInvalidUtf8WithTheEncoderDescription) {
    const auto text = render(Json("\xff"));
    ASSERT_FALSE(text);
    const std::string detail = testing::detail(text);
    EXPECT_NE(detail.find("invalid UTF-8"), std::string::npos) << detail;
}

TEST(CliError, JsonForm) {
    EXPECT_EQ(CliError::message("Aucun \"jeton\"").json(), Json::parse(R"({"detail":"Aucun \"jeton\""})"));
    const Json body = Json::parse(R"([1,{"b":2}])");
    EXPECT_EQ(CliError::api(404, body).json(), body);
    const auto from_system = CliError::from_system(std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(from_system.json().at("detail"), "Permission denied (errno 13)");
}

struct Utf8Case {
    const char* name;
    std::string text;
    bool valid;
    std::string lossy;
};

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
