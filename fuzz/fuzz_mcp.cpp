// One line of the MCP protocol through the server, whose calls go to an
// origin that refuses every connection. Nothing may crash, and the reply,
// when there is one, is one JSON-RPC response on one line, or a non-empty
// array of them for a batch: the request's id or null, and either a result
// or an error with a code. The server is kept from input to input, so an
// `initialize` of 2025-03-26 opens batches to the inputs that follow.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "mcp.hpp"
#include "require.hpp"
#include "text.hpp"

namespace {

using talvirune::Json;

using fuzzing::require;

talvirune::mcp::Dispatcher& server() {
    static talvirune::mcp::Dispatcher shared([]() -> talvirune::Result<talvirune::Context> {
        static const std::filesystem::path folder = [] {
            std::string name =
                (std::filesystem::temp_directory_path() / "talvirune-fuzz-mcp.XXXXXX").native();
            require(::mkdtemp(name.data()) != nullptr);
            return std::filesystem::path(name);
        }();
        // Port 1 on loopback refuses at once; no token file: most calls
        // stop before any request.
        return talvirune::Context{"http://127.0.0.1:1", talvirune::TokenStore(folder / "talvirune" / "token"),
                                  std::chrono::seconds(2)};
    });
    return shared;
}

void require_response(const Json& message) {
    require(message.is_object() && message["jsonrpc"] == "2.0" && message.contains("id"));
    const Json& id = message["id"];
    require(id.is_null() || id.is_string() || id.is_number_integer());
    require(message.contains("result") != message.contains("error"));
    if (message.contains("error")) {
        require(message["error"]["code"].is_number_integer() && message["error"]["message"].is_string());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    if (line.find('\n') != std::string_view::npos) {
        return 0;  // the server is given lines without their line feed
    }
    const auto reply = server().reply(line);
    if (!reply) {
        return 0;
    }
    require(reply->find('\n') == std::string::npos);
    require(talvirune::is_utf8(*reply));
    const Json parsed = Json::parse(*reply, nullptr, false);
    require(!parsed.is_array() || !parsed.empty());
    for (const Json& message : parsed.is_array() ? parsed : Json::array({parsed})) {
        require_response(message);
    }
    return 0;
}
