// The value checks against a direct reading of their formats: any bytes in,
// acceptance exactly when the format holds, and on refusal only the one
// fixed message of the check.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "check.hpp"
#include "error_text.hpp"
#include "require.hpp"

namespace {

using talvirune::Json;
using talvirune::Status;

using fuzzing::require;

// Compares against ASCII directly, so the locale has no say and a byte above 0x7F is never a
// digit.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// True for an empty text as well, so a caller that needs at least one digit must check the length
// itself.
bool digits(std::string_view text) {
    for (const char c : text) {
        if (!is_digit(c)) {
            return false;
        }
    }
    return true;
}

// Needs two characters already known to be digits: "07" gives 0 * 10 + 7 = 7.
int two_digits(std::string_view text) {
    return (text[0] - '0') * 10 + (text[1] - '0');
}

// The length is tested first so that the fixed positions read after it exist. The day is held to
// 1..31 whatever the month, so 2026-02-31 passes and 2026-13-01 does not.
bool date_format(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !digits(text.substr(0, 4)) ||
        !digits(text.substr(5, 2)) || !digits(text.substr(8, 2))) {
        return false;
    }
    const int month = two_digits(text.substr(5, 2));
    const int day = two_digits(text.substr(8, 2));
    return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// Skips the digits of `text` from `at`; returns how many there were.
size_t skip_digits(std::string_view text, size_t& at) {
    const size_t start = at;
    while (at < text.size() && is_digit(text[at])) {
        ++at;
    }
    return at - start;
}

// The number grammar of RFC 8259, nothing around it.
bool number_grammar(std::string_view text) {
    size_t at = 0;
    if (at < text.size() && text[at] == '-') {
        ++at;
    }
    // A leading zero stands alone: for "012" the scan stops at the 1 and the final length test
    // refuses it.
    if (at < text.size() && text[at] == '0') {
        ++at;
    } else if (at >= text.size() || text[at] < '1' || text[at] > '9' || skip_digits(text, at) == 0) {
        return false;
    }
    if (at < text.size() && text[at] == '.') {
        ++at;
        if (skip_digits(text, at) == 0) {
            return false;
        }
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
            ++at;
        }
        if (skip_digits(text, at) == 0) {
            return false;
        }
    }
    return at == text.size();
}

// Compares the whole error object, so an extra key fails as surely as a different message.
void require_outcome(const Status& status, bool accepted, const char* message) {
    require(status.ok() == accepted);
    if (!status) {
        require(error_json(status.error()) == Json{{"detail", message}});
    }
}

void check_price(std::string_view text) {
    const auto result = talvirune::check::price(text);
    // strtod needs a terminating NUL, which a view of the fuzzer's bytes does not promise.
    const std::string owned(text);
    const bool grammar = number_grammar(text);
    // The grammar goes first because strtod alone also takes leading spaces, hexadecimal and
    // "inf". A text such as 1e999 fits the grammar but reads as infinity, so it must be refused.
    const double reading = grammar ? std::strtod(owned.c_str(), nullptr) : 0.0;
    require(result.ok() == (grammar && std::isfinite(reading)));
    if (!result) {
        require(error_json(result.error()) == Json{{"detail", "Nombre attendu. Exemple : 1200.50."}});
        return;
    }
    const char* end = owned.data() + owned.size();
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    // from_chars stops at the first character it cannot use: "12.5" ends at the point, so it is
    // not whole, and an integer out of range sets ec.
    const auto whole = [end](std::from_chars_result read) {
        return read.ptr == end && read.ec == std::errc();
    };
    // An accepted price matched the grammar, so it is not empty and front() is valid.
    if (text.front() != '-' && whole(std::from_chars(owned.data(), end, unsigned_value))) {
        require(result->is_number_unsigned() && result->get<std::uint64_t>() == unsigned_value);
    } else if (text != "-0" && whole(std::from_chars(owned.data(), end, signed_value))) {
        require(result->is_number_integer() && !result->is_number_unsigned() &&
                result->get<std::int64_t>() == signed_value);
    } else {
        // Fractions, exponents, integers beyond 64 bits and minus zero.
        require(result->is_number_float());
        const double value = result->get<double>();
        // Compares the bytes because == would take -0.0 and 0.0 as equal.
        require(std::memcmp(&value, &reading, sizeof value) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    namespace check = talvirune::check;

    require_outcome(check::iso_date(text), date_format(text),
                    "Format attendu : YYYY-MM-DD. Exemple : 2026-10-01.");
    // Nothing after the T is looked at, so "2026-09-01Tx" counts as accepted.
    const bool datetime =
        text.size() >= 10 && date_format(text.substr(0, 10)) && (text.size() == 10 || text[10] == 'T');
    require_outcome(check::iso_datetime(text), datetime, "Format attendu : 2026-09-01T00:00:00+02:00.");
    // Two characters at least leave one digit before the unit: "7d" passes, "d" does not.
    const bool duration = text.size() >= 2 &&
                          std::string_view("mhd").find(text.back()) != std::string_view::npos &&
                          digits(text.substr(0, text.size() - 1));
    require_outcome(check::since(text), duration, "Format attendu : 30m, 12h ou 7d.");
    check_price(text);
    return 0;
}
