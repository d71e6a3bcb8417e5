/*
 * Tests the checks for dates, date-times, durations and prices given as text. The first test runs
 * a table of validators, where a refusal must carry the validator's one fixed message whatever is
 * wrong with the text. The price tests cover a check that returns a value, the JSON number itself,
 * whose kind and printed form matter as much as its acceptance.
 */
#include "check.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace talvirune {
namespace {

using support::detail;

// A row pairs one validator with texts it must accept and texts it must refuse; a single message
// serves all the refusals of a row.
struct CheckCase {
    Status (*check)(std::string_view);
    const char* message;
    std::vector<std::string> accepted;
    std::vector<std::string> refused;
};

TEST(Check, AcceptsAndRefusesWithItsOneMessage) {
    // Dates are held to their shape and to the ranges of month and day, so 2026-02-31 passes while
    // 2026-13-01 does not. A duration may have more digits than a 64-bit integer holds.
    const CheckCase cases[] = {
        {check::iso_date,
         "Format attendu : YYYY-MM-DD. Exemple : 2026-10-01.",
         {"2026-10-01", "2026-02-31", "0000-01-01", "9999-12-31"},
         {"2026-00-10", "2026-13-01", "2026-10-00", "2026-10-32", "2026-1-01", "2026/10/01", " 2026-10-01",
          "2026-10-01 ", "+026-10-01", "", "2026-10-0a", "２026-10-01", "2026-10-01T00:00"}},
        {check::iso_datetime,
         "Format attendu : 2026-09-01T00:00:00+02:00.",
         {"2026-09-01", "2026-09-01T", "2026-09-01T00:00:00+02:00", "2026-09-01Tanything",
          "2026-02-31T99:99"},
         {"2026-09-01 00:00:00", "2026-09-01t00:00", "2026-13-01T00:00:00Z", "", "2026-09-0", "2026-09-011"}},
        {check::since,
         "Format attendu : 30m, 12h ou 7d.",
         {"30m", "12h", "7d", "0m", "007d", "123456789012345678901234567890d"},
         {"30", "m", "d", "30M", "30s", "1w", "-1d", "1.5h", "30 m", "", " 7d", "7d "}},
    };
    for (const auto& c : cases) {
        for (const auto& text : c.accepted) {
            EXPECT_TRUE(c.check(text)) << text;
        }
        for (const auto& text : c.refused) {
            EXPECT_EQ(detail(c.check(text)), c.message) << text;
        }
    }
}

TEST(Check, PriceKeepsTheJsonNumberKind) {
    struct PriceCase {
        const char* text;
        Json::value_t kind;
        const char* printed;
    };
    // 18446744073709551615 is the largest unsigned 64-bit integer and stays whole; one more
    // becomes a double. "-0" must be a double, since an integer has no negative zero.
    const PriceCase cases[] = {
        {"1200.50", Json::value_t::number_float, "1200.5"},
        {"1200", Json::value_t::number_unsigned, "1200"},
        {"-5", Json::value_t::number_integer, "-5"},
        {"0", Json::value_t::number_unsigned, "0"},
        {"-0", Json::value_t::number_float, "-0.0"},
        {"1E+2", Json::value_t::number_float, "100.0"},
        {"1e3", Json::value_t::number_float, "1000.0"},
        {"18446744073709551615", Json::value_t::number_unsigned, "18446744073709551615"},
        {"18446744073709551616", Json::value_t::number_float, "1.8446744073709552e+19"},
        {"-9223372036854775808", Json::value_t::number_integer, "-9223372036854775808"},
    };
    for (const auto& c : cases) {
        const auto number = check::price(c.text);
        // ASSERT stops the test here, because the next lines dereference the result.
        ASSERT_TRUE(number) << c.text;
        EXPECT_EQ(number->type(), c.kind) << c.text;
        EXPECT_EQ(number->dump(), c.printed) << c.text;
    }
}

TEST(Check, PriceRefusesAnythingButOneJsonNumber) {
    using namespace std::string_literals;
    // The s suffix keeps the full length: "9\0"s has two characters, where a plain literal would
    // end at the NUL and test the valid price 9.
    for (const std::string& text :
         {"1,50"s, "+12"s, ".5"s, "5."s, "01"s, "1e400"s, "-1e400"s, "12 "s, " 12"s, ""s, "-"s, "1e"s, "1e+"s,
          "NaN"s, "inf"s, "0x10"s, "[1]"s, "\"1\""s, "1 2"s, "1_000"s, "１２"s,
          // The JSON parser stops at a NUL as at the end of the text; a
          // price must still be the whole text.
          "9\0"s, "12\0abc"s, "1.5\0 "s}) {
        const auto number = check::price(text);
        ASSERT_FALSE(number) << text;
        EXPECT_EQ(detail(number), "Nombre attendu. Exemple : 1200.50.") << text;
    }
}

}  // namespace
}  // namespace talvirune
