/*
 * Checks the JSON form of a CliError from three sources: a plain message is wrapped in a detail
 * object, a service reply keeps its own body whatever its shape, and a system error gives its text
 * plus errno.
 */
#include "lib.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <system_error>

#include "document.hpp"
#include "output.hpp"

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

}  // namespace
}  // namespace talvirune
