// An error's JSON form and its text in the output format, whole and in
// pieces, as the command line and the server show it.
#include "error_text.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <system_error>

#include "document.hpp"

namespace talvirune {
namespace {

TEST(CliError, JsonForm) {
    EXPECT_EQ(error_json(CliError::message("Aucun \"jeton\"")),
              Json::parse(R"({"detail":"Aucun \"jeton\""})"));
    const Json body = Json::parse(R"([1,{"b":2}])");
    EXPECT_EQ(error_json(CliError::api(404, std::make_shared<const Document>(*Document::from(body)))), body);
    const auto from_system = CliError::from_system(std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(error_json(from_system).at("detail"), "Permission denied (errno 13)");
}

// The text is the same whole and in pieces; a message that is not UTF-8
// gives way to the fixed stand-in rather than to no text at all.
TEST(CliError, TextInTheOutputFormat) {
    const Json body = Json::parse(R"({"b":[1,2],"a":"é"})");
    struct Case {
        const char* name;
        CliError error;
        std::string wanted;
    };
    const Case cases[] = {
        {"message", CliError::message("Aucun jeton."), "{\n  \"detail\": \"Aucun jeton.\"\n}\n"},
        {"message not UTF-8", CliError::transport("octet \xff perdu"),
         "{\n  \"detail\": \"invalid UTF-8 in the error\"\n}\n"},
        {"refused reply", CliError::api(422, std::make_shared<const Document>(*Document::from(body))),
         "{\n  \"a\": \"é\",\n  \"b\": [\n    1,\n    2\n  ]\n}\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_text(c.error), c.wanted) << c.name;
        std::string pieces;
        render_error(c.error, [&](std::string_view piece) { pieces += piece; });
        EXPECT_EQ(pieces, c.wanted) << c.name;
    }
}

}  // namespace
}  // namespace talvirune
