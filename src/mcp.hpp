// The server of `talvirune-mcp`: the commands served as tools to an agent
// host over JSON-RPC 2.0, one message per line on standard input and output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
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
// The one version whose sessions take batches: a JSON array of messages
// on one line, answered with the array of the replies.
inline constexpr std::string_view kBatchVersion = "2025-03-26";

// The JSON-RPC error codes.
enum ErrorCode : int {
    kParseError = -32700,
    kInvalidRequest = -32600,
    kMethodNotFound = -32601,
    kInvalidParams = -32602,
    kInternalError = -32603,
};

// What the server keeps of a message, and a call's result before it is
// written; both defined with the server.
struct Request;
struct CallResult;

// Where each call takes its context from: the production one, read afresh
// at every call so that a login made meanwhile counts.
using ContextSource = std::function<Result<Context>()>;

class Server {
public:
    // Serves every tool of the command tree.
    explicit Server(ContextSource context_source = Context::production);
    // Serves `tools` alone, the operator's choice.
    Server(ContextSource context_source, std::vector<Tool> tools);

    // The reply line (no line feed) to the message `line`, or nothing for a
    // notification, a response, a blank line or a batch of those. An
    // `initialize` answered sets the session's protocol version, which
    // decides whether a batch is taken.
    std::optional<std::string> reply(std::string_view line);

    // The reply to a line longer than `kMaxLineBytes`.
    static std::string too_long_reply();

private:
    // Where a message stands: alone on its line, or a member of a batch.
    enum class Place : std::uint8_t { Alone, InBatch };

    std::optional<std::string> batch_reply(std::string_view line);
    std::optional<std::string> message_reply(std::string_view line, Place place);
    // The reply line to the request `request`, whose id is written `id`.
    std::string answer(const std::string& id, const Request& request);
    std::string call_tool(const std::string& id, const Request& request) const;
    // The result of `tools/call` for the tool `tool` with `arguments`.
    CallResult tool_result(const Tool& tool, const std::vector<Argument>& arguments) const;

    ContextSource context_source_;
    // Kept between calls, so that a call after the first pays no handshake.
    std::shared_ptr<ConnectionPool> connections_;
    std::vector<Tool> tools_;
    // The results of `tools/list` and, for each of `kProtocolVersions`, of
    // `initialize`, written once.
    std::string tool_list_;
    std::vector<std::string> initialize_results_;
    // The protocol version of the last `initialize` answered; empty before.
    std::string_view negotiated_;
};

// Serves the lines read from the file descriptor `input` until its end,
// waiting for more when it is non-blocking, and writes each reply and a
// line feed to `output`. Returns 0 when the input ends, or the error number
// of the write to `output` that failed: nothing more is read then.
int serve(Server& server, int input, std::FILE* output);

}  // namespace talvirune::mcp
