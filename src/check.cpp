// The checks of dates, date-times, durations and prices that the commands
// and the tools make of option texts.
#include "check.hpp"

#include <algorithm>
#include <string>

#include "messages.hpp"
#include "text.hpp"

namespace talvirune::check {
namespace {

bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), is_digit);
}

// The two digits of `text` at `at`, which must be digits.
int two_digits(std::string_view text, size_t at) {
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_valid_date(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return false;
    }
    if (!all_digits(text.substr(0, 4)) || !all_digits(text.substr(5, 2)) || !all_digits(text.substr(8, 2))) {
        return false;
    }
    const int month = two_digits(text, 5);
    const int day = two_digits(text, 8);
    return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

}  // namespace

Status iso_date(std::string_view text) {
    if (!is_valid_date(text)) {
        return CliError::message(std::string(texts::kBadDate));
    }
    return Done{};
}

Status iso_datetime(std::string_view text) {
    const bool valid =
        text.size() >= 10 && is_valid_date(text.substr(0, 10)) && (text.size() == 10 || text[10] == 'T');
    if (!valid) {
        return CliError::message(std::string(texts::kBadDatetime));
    }
    return Done{};
}

Result<Json> price(std::string_view text) {
    // The JSON parser reads the number; it would also accept white space
    // around it, which a price must not have, and any other JSON value.
    // It also stops at a NUL byte as at the end of the text.
    const bool may_be_number = !text.empty() && (text.front() == '-' || is_digit(text.front())) &&
                               text.find('\0') == std::string_view::npos;
    if (!may_be_number || is_json_space(text.back())) {
        return CliError::message(std::string(texts::kBadPrice));
    }
    Json value;
    try {
        value = Json::parse(text);
    } catch (const Json::exception&) {
        return CliError::message(std::string(texts::kBadPrice));
    }
    if (!value.is_number()) {
        return CliError::message(std::string(texts::kBadPrice));
    }
    // "-0" reads as the integer 0; minus zero is a double.
    if (value.is_number_integer() && value.get<std::int64_t>() == 0 && text.front() == '-') {
        return Json(-0.0);
    }
    return value;
}

Status since(std::string_view text) {
    const bool valid = text.size() >= 2 &&
                       std::string_view("mhd").find(text.back()) != std::string_view::npos &&
                       all_digits(text.substr(0, text.size() - 1));
    if (!valid) {
        return CliError::message(std::string(texts::kBadSince));
    }
    return Done{};
}

}  // namespace talvirune::check
