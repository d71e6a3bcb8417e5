// The command line read in process: how option texts become typed values.
#include "args.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "test_support.hpp"

namespace talvirune {
namespace {

using testing::parse_command;

// The parsed value of an integer text, or nothing when the parser refused it
// (the refusal's text then holds `refusal`).
struct IntegerCase {
    std::string text;
    std::optional<std::uint64_t> value;
    const char* refusal = "";
};

std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

void expect_reading(const Result<Command>& parsed, const IntegerCase& c,
                    std::uint64_t (*read)(const Command&)) {
    if (c.value) {
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().json().dump();
        EXPECT_EQ(read(*parsed), *c.value) << c.text;
    } else {
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_NE(parsed.error().json().dump().find(c.refusal), std::string::npos)
            << c.text << ": " << parsed.error().json().dump();
    }
}

TEST(IntegerReading, ThirtyTwoBitKindIsSignedDecimalWithinRange) {
    const IntegerCase cases[] = {
        {"0", 0},
        {"7", 7},
        {"010", 10},
        {"08", 8},
        {"019", 19},
        {"-0", 0},
        {"4294967295", 4294967295},
        {"0004294967295", 4294967295},
        {"-1", std::nullopt, "0 to 4294967295"},
        {"4294967296", std::nullopt, "0 to 4294967295"},
        {"5000000000", std::nullopt, "0 to 4294967295"},
        {"99999999999999999999", std::nullopt, "0 to 4294967295"},
        {"+5", std::nullopt, "not a decimal integer"},
        {" 5", std::nullopt, "not a decimal integer"},
        {"5 ", std::nullopt, "not a decimal integer"},
        {"0x10", std::nullopt, "not a decimal integer"},
        {"1e3", std::nullopt, "not a decimal integer"},
        {"", std::nullopt, "not a decimal integer"},
        {"-", std::nullopt, "not a decimal integer"},
        {"abc", std::nullopt, "not a decimal integer"},
    };
    for (const IntegerCase& c : cases) {
        expect_reading(
            parse_command("messages list --limit " + quoted(c.text)), c, [](const Command& command) {
                return std::uint64_t{std::get<MessageList>(std::get<MessagesCommand>(command)).page.limit};
            });
    }
}

TEST(IntegerReading, SixtyFourBitKindIsUnsignedDecimal) {
    const IntegerCase cases[] = {
        {"0", 0},
        {"010", 10},
        {"18446744073709551615", 18446744073709551615U},
        {"00018446744073709551615", 18446744073709551615U},
        {"18446744073709551616", std::nullopt, "0 to 18446744073709551615"},
        {"-1", std::nullopt, "not a decimal integer"},
        {"-0", std::nullopt, "not a decimal integer"},
        {"+5", std::nullopt, "not a decimal integer"},
        {" 5", std::nullopt, "not a decimal integer"},
        {"5 ", std::nullopt, "not a decimal integer"},
        {"0x10", std::nullopt, "not a decimal integer"},
        {"1e3", std::nullopt, "not a decimal integer"},
        {"", std::nullopt, "not a decimal integer"},
        {"12a", std::nullopt, "not a decimal integer"},
    };
    for (const IntegerCase& c : cases) {
        expect_reading(parse_command("messages delete " + quoted(c.text)), c, [](const Command& command) {
            return std::get<MessageDelete>(std::get<MessagesCommand>(command)).id;
        });
    }
}

TEST(IntegerReading, EveryIntegerOptionReadsInDecimal) {
    const auto order = parse_command("images order s 010 --order 010");
    ASSERT_TRUE(order);
    const auto& image = std::get<ImageOrder>(std::get<ImagesCommand>(*order));
    EXPECT_EQ(image.id, 10U);
    EXPECT_EQ(image.order, 10U);

    const auto surface = parse_command("listings update s --surface 010");
    ASSERT_TRUE(surface);
    EXPECT_EQ(std::get<ListingUpdate>(std::get<ListingsCommand>(*surface)).fields.surface, 10U);
}

}  // namespace
}  // namespace talvirune
