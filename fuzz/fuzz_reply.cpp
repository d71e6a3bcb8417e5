// The reply rule: a status and body bytes in, a value or a refusal out, then
// printed. Nothing may crash. The JSON library is the reference: a body it
// reads (after invalid UTF-8 is replaced, within 128 levels, without a NUL)
// gives the value it reads, printed as its own serializer prints it but for
// the digits of doubles, which are the fewest that read back to the same
// value; any other body comes back whole as "detail".
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "api.hpp"
#include "require.hpp"
#include "text.hpp"

namespace {

using talvirune::Json;

using fuzzing::require;

// Levels of arrays and objects in `value`, itself included.
int depth(const Json& value) {
    int deepest = 0;
    if (value.is_structured()) {
        for (const Json& element : value) {
            deepest = std::max(deepest, depth(element));
        }
        ++deepest;
    }
    return deepest;
}

// What the reply rule makes of `text`, by the JSON library alone.
Json expected_value(bool success, const std::string& text) {
    if (success && talvirune::trim_unicode_space(text).empty()) {
        return talvirune::ok_value();
    }
    // The library would stop at a NUL and take what came before it.
    if (text.find('\0') == std::string::npos && Json::accept(text)) {
        Json value = Json::parse(text);
        if (depth(value) <= 128) {
            return value;
        }
    }
    return Json{{"detail", text}};
}

// A printed JSON text with each number replaced by "#", and the numbers.
struct Skeleton {
    std::string text;
    std::vector<std::string> numbers;
};

Skeleton skeleton(const std::string& printed) {
    Skeleton out;
    bool in_string = false;
    for (std::size_t at = 0; at < printed.size(); ++at) {
        const char c = printed[at];
        if (!in_string && (c == '-' || std::isdigit(static_cast<unsigned char>(c)) != 0)) {
            const std::size_t end = printed.find_first_not_of("-+.eE0123456789", at);
            out.numbers.push_back(printed.substr(at, end - at));
            out.text += '#';
            at = end - 1;
            continue;
        }
        out.text += c;
        if (in_string && c == '\\') {
            out.text += printed[++at];
        } else if (c == '"') {
            in_string = !in_string;
        }
    }
    return out;
}

// The significant digits of a printed double: no sign, point or exponent,
// no leading zeros, no zeros at the end.
std::string significant_digits(std::string_view number) {
    std::string digits;
    for (const char c : number.substr(0, number.find_first_of("eE"))) {
        if (std::isdigit(static_cast<unsigned char>(c)) != 0 && (c != '0' || !digits.empty())) {
            digits += c;
        }
    }
    digits.erase(digits.find_last_not_of('0') + 1);
    return digits;
}

// Whether `ours` is the reference's number `theirs`: an integer digit for
// digit, a double the same value in no more digits than any form that reads
// back to it.
bool same_number(const std::string& ours, const std::string& theirs) {
    if (theirs.find_first_of(".eE") == std::string::npos) {
        return ours == theirs;
    }
    const double value = std::strtod(theirs.c_str(), nullptr);
    const double read = std::strtod(ours.c_str(), nullptr);
    if (read != value || std::signbit(read) != std::signbit(value) || ours.size() > theirs.size()) {
        return false;
    }
    const std::size_t count = significant_digits(ours).size();
    if (count <= 1) {
        return true;
    }
    // One digit fewer, rounded to nearest, must not read back.
    std::array<char, 64> fewer{};
    std::snprintf(fewer.data(), fewer.size(), "%.*e", static_cast<int>(count) - 2, value);
    return std::strtod(fewer.data(), nullptr) != value;
}

// Whether `ours` is laid out as the reference, numbers as `same_number`.
bool same_text(const std::string& ours, const std::string& theirs) {
    const Skeleton left = skeleton(ours);
    const Skeleton right = skeleton(theirs);
    if (left.text != right.text || left.numbers.size() != right.numbers.size()) {
        return false;
    }
    for (std::size_t i = 0; i < left.numbers.size(); ++i) {
        if (!same_number(left.numbers[i], right.numbers[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    // Any three-digit status, the odd ones included.
    const long status = (data[0] << 8 | data[1]) % 1000;
    const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);

    const auto result = talvirune::interpret_reply(status, body);
    const bool success = status >= 200 && status <= 299;
    require(result.ok() == success);
    const auto* refusal = result ? nullptr : std::get_if<talvirune::CliError::Api>(&result.error().kind());
    require(result || (refusal != nullptr && refusal->http_status == status));
    const talvirune::Document& value = result ? *result : *refusal->body;
    const Json expected = expected_value(success, talvirune::lossy_utf8(body));
    require(value.to_json() == expected);
    require(same_text(talvirune::render(value), expected.dump(2) + "\n"));
    return 0;
}
