// Checks of option texts that need a format. Pure: no I/O, no state; any
// input is safe. Each failure carries its one fixed message.
#pragma once

#include <string_view>

#include "json.hpp"
#include "lib.hpp"

namespace talvirune::check {

// YYYY-MM-DD with month 1..12 and day 1..31.
Status iso_date(std::string_view text);
// A valid `iso_date`, alone or followed by "T" and anything.
Status iso_datetime(std::string_view text);
// One RFC 8259 number, nothing around it: unsigned integer, signed integer
// for negatives, double otherwise (fraction, exponent, out of range, -0).
Result<Json> price(std::string_view text);
// Digits followed by one of the units m, h, d.
Status since(std::string_view text);

}  // namespace talvirune::check
