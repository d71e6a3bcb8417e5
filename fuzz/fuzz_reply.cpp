// The reply rule: a status and body bytes in, a value or a refusal out, then
// printed. Nothing may crash. The JSON library is the reference: a body it
// reads (after invalid UTF-8 is replaced, within 128 levels, without a NUL)
// gives the value it reads, printed byte for byte as its own serializer
// prints it; any other body comes back whole as "detail".
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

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
    require(talvirune::render(value) == expected.dump(2) + "\n");
    return 0;
}
