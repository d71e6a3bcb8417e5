// The server of `talvirune-mcp`: the commands served as tools to an agent
// host over JSON-RPC 2.0, one message per line on standard input and output.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "lib.hpp"
#include "tools.hpp"

namespace talvirune::mcp {

// The longest line read; a longer one is refused whole.
inline constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20U;
// The deepest nesting of arrays and objects a line may have.
inline constexpr int kMaxDepth = 64;
// The protocol versions served, latest first.
inline const std::vector<std::string> kProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                           "2024-11-05"};

// The JSON-RPC error codes.
enum ErrorCode : int {
    kParseError = -32700,
    kInvalidRequest = -32600,
    kMethodNotFound = -32601,
    kInvalidParams = -32602,
    kInternalError = -32603,
};

// Where each call takes its context from: the production one, read afresh
// at every call so that a login made meanwhile counts.
using ContextSource = std::function<Result<Context>()>;

class Server {
public:
    explicit Server(ContextSource context_source = Context::production);

    // The reply line (no line feed) to the message `line`, or nothing for a
    // notification, a response or a blank line.
    std::optional<std::string> reply(std::string_view line) const;

    // The reply to a line longer than `kMaxLineBytes`.
    static std::string too_long_reply();

private:
    Json answer(const Json& id, const Json& message) const;
    Json call_tool(const Json& id, const Json& params) const;
    // The result of `tools/call` for the tool `tool` with `arguments`.
    Json tool_result(const Tool& tool, const Json& arguments) const;

    ContextSource context_source_;
    std::vector<Tool> tools_;
    Json tool_list_;
};

// Serves the lines read from the file descriptor `input` until its end,
// writing each reply and a line feed to `output`. Returns when the input
// ends or `output` can no longer be written.
void serve(const Server& server, int input, std::FILE* output);

}  // namespace talvirune::mcp
