// The JSON-RPC 2.0 wire of `talvirune-mcp`, one message per line: a line
// read into the members the methods use, the checks every line passes
// first (its length, its depth), a batch split into its members and its
// replies gathered, the ids, and the reply lines written around a result
// or an error. Knows no method.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document.hpp"

namespace talvirune::mcp {

// The longest line read; a longer one is refused whole.
inline constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20U;
// The deepest nesting of arrays and objects a line may have.
inline constexpr int kMaxDepth = 64;

// The JSON-RPC error codes.
enum class ErrorCode : std::int16_t {
    ParseError = -32700,
    InvalidRequest = -32600,
    MethodNotFound = -32601,
    InvalidParams = -32602,
    InternalError = -32603,
};

// The id of a reply to a message whose own id is unknown or invalid.
inline constexpr std::string_view kNullId = "null";

// What is kept of a message.
// A scalar is kept as it is; an array or an object only by its kind, as an
// empty one. Nothing else of the line is copied: a line's cost stays near
// its size whatever it holds.
struct Request {
    bool is_object = false;
    std::optional<Json> id;
    std::optional<Json> version;
    std::optional<Json> method;
    std::optional<Json> params;
    bool has_result = false;
    bool has_error = false;
    // Of `params`, when it is an object.
    std::optional<Json> name;
    std::optional<Json> protocol_version;
    std::optional<Json> arguments;
    std::optional<Json> cursor;
    std::optional<Json> request_id;  // the call a cancellation stops
    // Of `params`: in `_meta`, the token of progress notifications; in
    // `capabilities`, whether the client has roots.
    std::optional<Json> progress_token;
    std::optional<Json> roots_capability;
    // Of `arguments`, when it is an object: each property as it is kept.
    struct Argument {
        std::string name;
        Json value;
    };
    std::vector<Argument> argument_list;
    // Of `result`, a response's: whether it lists roots, and their `uri`s.
    bool lists_roots = false;
    std::vector<Json> root_uris;
};

// Reads the message `line` into `request` as the JSON library parses it
// (the same grammar, UTF-8 and number checks), keeping only the members
// that the methods use: the envelope; in `params` its name, protocol
// version, arguments, cursor, cancelled request, progress token and roots
// capability; the arguments themselves; in a response's `result` the uri
// of each root. Of equal keys the last counts. False when `line` is not
// JSON.
bool read_request(std::string_view line, Request& request);

// Whether arrays and objects in `line` nest deeper than `kMaxDepth`,
// brackets inside strings aside.
bool nests_too_deep(std::string_view line);
// Whether `line` holds only JSON's blanks.
bool is_blank_line(std::string_view line);
// Whether `line` is a batch, if JSON: an array.
bool is_batch(std::string_view line);
// Calls `each` with the text of each member of `batch`, a valid JSON array,
// blanks around it trimmed: each is read as a line of its own, so that no
// tree of values is built for the whole batch. Returns how many there were.
std::size_t for_each_member(std::string_view batch, const std::function<void(std::string_view)>& each);

// Protocol versions, as JSON-RPC's `id`, are strings or integers.
bool is_valid_id(const Json& id);
// The id to answer `request` with: its own when it has a valid one, as
// JSON text; else "null".
std::string id_text(const Request& request);

// One line of output: no raw line feed can appear in it, and text that is
// not UTF-8 is replaced rather than refused. For the server's own small values.
std::string line_of(const Json& message);

// Counts the bytes of a reply line, or appends them to the line: the same
// steps size a line, then write it into a string reserved once, so that a
// large one is never copied as it grows.
class LineWriter {
public:
    explicit LineWriter(std::string* line = nullptr) : line_(line) {}

    std::size_t size() const { return size_; }

    void put(std::string_view piece);
    // `text`, which is UTF-8, as a JSON string.
    void quoted(std::string_view text);
    // `text`, which is UTF-8, as the inside of a JSON string.
    void quoted_content(std::string_view text);

private:
    std::string* line_;
    std::size_t size_ = 0;
};

// Writes a result into a `LineWriter`; called once to size the line, once
// to write it.
using WriteResult = std::function<void(LineWriter&)>;

// The reply line (no line feed) to the request whose id is written `id`:
// its error, or its result as JSON text.
std::string error_line(std::string_view id, ErrorCode code, std::string_view message);
std::string result_line(std::string_view id, std::string_view result);
// The same for the result that `write` writes; nothing when the line, with
// the line feed that ends it, would pass `max_bytes`.
std::optional<std::string> result_line(std::string_view id, const WriteResult& write, std::size_t max_bytes);
// The reply to a line longer than `kMaxLineBytes` whose id is written `id`
// ("null" when it has none).
std::string too_long_reply(std::string_view id);

// Tells, byte by byte, whether the bytes of a JSON text lie inside a string
// (its quotes included) or outside; the state carries from one piece of the
// text to the next.
class JsonStrings {
public:
    bool inside(char c) {
        if (!in_string_) {
            in_string_ = c == '"';
            return in_string_;
        }
        if (escaped_) {
            escaped_ = false;
        } else if (c == '\\') {
            escaped_ = true;
        } else if (c == '"') {
            in_string_ = false;
        }
        return true;
    }

private:
    bool in_string_ = false;
    bool escaped_ = false;
};

// Follows a line too long to be kept, piece by piece, for the one thing its
// reply needs: the value of its top-level "id" member (the last one, as for
// a line read whole), kept while it is short. Nothing else is kept.
class LongLine {
public:
    void take(std::string_view piece);
    // The line's id as JSON text when it is an object with a valid id of at
    // most `kMaxBytes` bytes; "null" otherwise.
    std::string id() const;

    static constexpr std::size_t kMaxBytes = 1024;

private:
    // Where the line's top level stands: before it, at a key, after a key
    // (in "id"'s value, or another's), or past its end.
    enum class Step : std::uint8_t { Start, Key, IdValue, OtherValue, Done };
    void step(char c);
    // Takes `c`, a byte outside strings, when it opens, divides or ends the
    // members of the top level: whether it did.
    bool marks_top_level(char c);
    void end_member();

    JsonStrings strings_;
    int depth_ = 0;
    Step step_ = Step::Start;
    // The text of the current top-level key, and of the last "id"'s value,
    // while they fit; one byte past the bound tells one that did not.
    std::array<char, 16> key_{};
    std::size_t key_size_ = 0;
    std::array<char, kMaxBytes + 1> value_{};
    std::size_t value_size_ = 0;
    bool id_whole_ = false;
};

// The replies to one batch's requests, gathered in their order as they come:
// those given while the batch is read, and each call's when it ends. Shared
// by the reading thread and the calls' threads.
class BatchReplies {
public:
    // For a batch of `members` messages, the most replies it can have.
    explicit BatchReplies(std::size_t members) : replies_(members) {}

    // Keeps the next place for a reply that `fill` gives later.
    std::size_t keep_place();
    // The next place, given `reply` at once.
    void add(std::string reply);
    // Fills `place` with `reply`, or with nothing for a call never
    // answered. Returns the batch's one reply line when this was the last
    // place and the batch was read whole.
    std::optional<std::string> fill(std::size_t place, std::optional<std::string> reply);
    // Says the batch was read whole. Returns its one reply line when every
    // place is filled already.
    std::optional<std::string> close();

private:
    // The array of the replies, once every place is filled and the batch
    // closed; nothing before, nor when no member has a reply.
    std::optional<std::string> whole_when_done();

    std::mutex mutex_;
    std::vector<std::optional<std::string>> replies_;
    std::size_t kept_ = 0;
    std::size_t unfilled_ = 0;
    bool closed_ = false;
};

}  // namespace talvirune::mcp
