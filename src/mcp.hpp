// The methods of `talvirune-mcp`, the commands served as tools to an agent
// host: the dispatcher that answers each message of the wire by its method
// (initialize, ping, tools/list, tools/call, the client's roots), with the
// session's state, and the running of a tool call and the writing of its
// result.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "jq_filter.hpp"
#include "lib.hpp"
#include "mcp_wire.hpp"
#include "tools.hpp"
#include "upload_file.hpp"

namespace talvirune::mcp {

// How many calls run at once, and how many more may wait for their turn;
// past that a call fails at once.
inline constexpr std::size_t kCallsAtOnce = 4;
inline constexpr std::size_t kCallsWaiting = 16;
// How long the answer to a `roots/list` asked is waited for by what needs
// the client's roots: a call that reads a file, and `tools/list`.
inline constexpr std::chrono::seconds kRootsWait{5};
// The most bytes of a call's text, the compact JSON a model reads, by
// default: about where hosts cut a result (25k tokens).
inline constexpr std::size_t kDefaultMaxResultBytes = 102400;
// The most an operator may choose: the text stands twice in its reply line,
// as text and as `structuredContent`, and escaping it as a JSON string can
// double it, so 3 MiB makes at most 9 MiB, under `kMaxReplyBytes` with room
// for the envelope.
inline constexpr std::size_t kMostMaxResultBytes = std::size_t{3} << 20U;
// The longest reply line to a call, its line feed included. The official
// SDK's stdio client drops the whole session when what it holds of a line
// passes 10 MiB, and it may hold, with the line, up to 64 KiB of the next
// that came in the same read.
inline constexpr std::size_t kMaxReplyBytes = (std::size_t{10} << 20U) - (std::size_t{64} << 10U);

// The protocol versions served, latest first.
inline const std::vector<std::string> kProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                           "2024-11-05"};
// The one version whose sessions take batches: a JSON array of messages
// on one line, answered with the array of the replies.
inline constexpr std::string_view kBatchVersion = "2025-03-26";

// A call's result before it is written; defined with the server.
struct CallResult;

// Where each call takes its context from: the production one, read afresh
// at every call so that a login made meanwhile counts.
using ContextSource = std::function<Result<Context>()>;

// A tool call the server accepted, to be run.
struct Call {
    std::string id;  // the request's id, as written in the reply
    const Tool* tool = nullptr;
    std::vector<Argument> arguments;
    // The token the client asked progress notifications under, as JSON
    // text; empty when it asked none.
    std::string progress_token;
};

// The stream a dispatcher answers on, what it gives besides the reply to
// each line: lines of the server's own to write, and calls run apart so
// that the lines after them are answered meanwhile. Used from the reading
// thread.
class Stream {
public:
    virtual ~Stream() = default;
    // Writes `line`, a request or a notification of the server's, whole.
    virtual void send(std::string line) = 0;
    // Whether a call was started, or why not: nothing runs then.
    enum class Started : std::uint8_t { Yes, IdInUse, Full };
    // Runs `call` apart, the reading thread never waiting; its reply is
    // written when it is done, or, for a call of `batch`, given to its
    // place there. Refused when a call with the same id is still running or
    // waiting, or when as many calls as may wait already do, batches' calls
    // included.
    virtual Started start(Call call, std::shared_ptr<BatchReplies> batch) = 0;
    // The call whose id is written `id` stops, if it is still running, and
    // is never answered; one still waiting leaves its place at once and
    // never starts.
    virtual void cancel(const std::string& id) = 0;
};

// Answers each message by its method, and keeps what the session agreed
// and knows of the client between messages.
class Dispatcher {
public:
    // Serves every tool of the command tree.
    explicit Dispatcher(ContextSource context_source = Context::production);
    // Serves `tools` alone, the operator's choice, reading files in
    // `folders` and the client's roots only, giving no call a text of more
    // than `max_result_bytes`, and running the calls' `jq` programs in
    // helpers of the executable `jq_helper`. Without a helper the server
    // serves all the same: a call with `jq` fails.
    Dispatcher(ContextSource context_source, std::vector<Tool> tools, std::vector<AllowedFolder> folders = {},
               std::size_t max_result_bytes = kDefaultMaxResultBytes,
               Result<std::string> jq_helper = find_jq_helper());

    // The reply line (no line feed) to the message `line`, or nothing for a
    // notification, a response, a blank line or a batch of those. An
    // `initialize` answered sets the session's protocol version, which
    // decides whether a batch is taken. Calls run before it returns.
    std::optional<std::string> reply(std::string_view line) { return reply_within(line, nullptr); }
    // The same, within `stream`: calls are started there and answered by
    // it, and the server may write requests of its own.
    std::optional<std::string> reply(std::string_view line, Stream& stream) {
        return reply_within(line, &stream);
    }

    // The reply line to `call`, run now; `watch` sees its requests and may
    // stop them. Safe to use from several threads at once.
    std::string answer_call(const Call& call, const TransferWatch* watch) const;

    // When the replies held back in a session until the client's roots come
    // are due, if any are held.
    std::optional<std::chrono::steady_clock::time_point> held_replies_due() const;
    // Writes in `stream` the replies held back whose roots came or are due.
    void write_due_replies(Stream& stream);
    // The input of `stream` ended: no roots can come any more, and nothing
    // waits for them.
    void input_ended(Stream& stream);

private:
    std::optional<std::string> reply_within(std::string_view line, Stream* stream);
    std::optional<std::string> batch_reply(std::string_view line, Stream* stream);
    // Of a member of `batch`, when it is one; the reply is then nothing when
    // a call was started, its reply to come in the batch's.
    std::optional<std::string> message_reply(std::string_view line,
                                             const std::shared_ptr<BatchReplies>& batch, Stream* stream);
    // What a notification asks: a call cancelled, roots to ask for again.
    void take_notification(const Request& request, Stream* stream);
    void take_response(const Request& request, Stream* stream);
    // The reply line to the request `request`, whose id is written `id`;
    // nothing when a call was started in `stream`.
    std::optional<std::string> answer(const std::string& id, Request& request,
                                      const std::shared_ptr<BatchReplies>& batch, Stream* stream);
    std::optional<std::string> initialize(const std::string& id, const Request& request);
    // The reply to `tools/list`, or nothing when it is held back in
    // `stream` for the client's roots; a batch's member, not `alone` on its
    // line, is answered at once.
    std::optional<std::string> list_tools(const std::string& id, bool alone, Stream* stream);
    // The result of `tools/list`, the folders allowed named where a tool
    // reads a file.
    std::string tool_list() const;
    std::optional<std::string> call_tool(const std::string& id, Request& request,
                                         const std::shared_ptr<BatchReplies>& batch, Stream* stream) const;
    // The reply line to the call whose id is written `id` of `tool`, which
    // gave `result`: the result itself while its text is within the bound,
    // else what the server says of it.
    std::string bounded_call_line(std::string_view id, const Tool& tool, const CallResult& result) const;
    // The result of `tools/call` for the tool `tool` with `arguments`.
    CallResult tool_result(const Tool& tool, const std::vector<Argument>& arguments,
                           const TransferWatch* watch) const;
    // The value of a call of `tool` that succeeded, through its `jq`
    // program `program`.
    CallResult filtered(const Tool& tool, std::string_view program, const Document& value,
                        const TransferWatch* watch) const;
    // Asks the client for its roots, when it has some to give.
    void ask_roots(Stream* stream);
    // Whether the answer to a `roots/list` asked is awaited and not yet due;
    // with `session_.roots_mutex` held.
    bool roots_awaited() const;
    // The client's roots for a call that reads a file, once any answer
    // awaited came or is due; nothing when `watch` stops the call meanwhile.
    std::optional<std::vector<AllowedFolder>> roots_for(const TransferWatch* watch) const;
    // Writes in `stream` the replies of `tools/list` held back.
    void write_held_lists(Stream& stream);

    ContextSource context_source_;
    // Kept between calls, so that a call after the first pays no handshake.
    std::shared_ptr<ConnectionPool> connections_;
    std::vector<Tool> tools_;
    // Runs the calls' `jq` programs; thread-safe. Why not, when there is no helper.
    Result<std::unique_ptr<JqEngine>> jq_;
    // The operator's folders, as they were when named.
    std::vector<AllowedFolder> folders_;
    std::size_t max_result_bytes_;
    // The results, for each of `kProtocolVersions`, of `initialize`, written
    // once.
    std::vector<std::string> initialize_results_;
    // What the session agreed and what it knows of the client: what
    // `initialize` and the answers to `roots/list` set, and the replies held
    // back for those.
    struct SessionState {
        // The protocol version of the last `initialize` answered; empty before.
        std::string_view version;
        // The rest, the client's roots, the folders it lets the server read
        // an upload's file from, is used by the calls and by batches run
        // apart, so behind a lock.
        mutable std::mutex roots_mutex;
        // Whether the client said it has roots.
        bool client_has_roots = false;
        // The id of the last `roots/list` the server asked, as JSON text,
        // until it is answered; when its answer is due at the latest; and how
        // many it asked.
        std::string roots_request_id;
        std::chrono::steady_clock::time_point roots_due;
        unsigned roots_requests = 0;
        // The folders of the client's last list of roots, as they were when
        // it came.
        std::vector<AllowedFolder> roots;
        // Told when the answer awaited comes, or is no longer awaited.
        mutable std::condition_variable roots_answered;
        // The ids of the `tools/list` requests held back until then.
        std::vector<std::string> lists_held;
    };
    SessionState session_;
};

}  // namespace talvirune::mcp
