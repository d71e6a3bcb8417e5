// The reply rule: a status and body bytes in, a value or a refusal out, then
// printed. Nothing may crash; the printed text is UTF-8 and reads back as
// the same value; text that is not JSON comes back whole as "detail".
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api.hpp"

namespace {

using talvirune::Json;

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    // Any three-digit status, the odd ones included.
    const long status = (data[0] << 8 | data[1]) % 1000;
    const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

    const auto result = talvirune::interpret_reply(status, body);
    const bool success = status >= 200 && status <= 299;
    require(result.ok() == success);
    const Json value = result ? *result : result.error().json();
    if (!result) {
        const auto* refusal = std::get_if<talvirune::CliError::Api>(&result.error().kind());
        require(refusal != nullptr && refusal->http_status == status);
    }

    const std::string text = talvirune::lossy_utf8(body);
    if (success && talvirune::trim_unicode_space(text).empty()) {
        require(value == talvirune::ok_value());
    } else if (text.find('\0') != std::string::npos || !Json::accept(text)) {
        // The parser alone would stop at a NUL and take what came before it.
        require(value == Json{{"detail", text}});
    }

    const auto printed = talvirune::render(value);
    require(printed.ok());
    require(talvirune::is_utf8(*printed));
    require(Json::parse(*printed) == value);
    return 0;
}
