// The bottom layer every module uses: the error type, the result type, the
// output format and the UTF-8 helpers. It depends on no other module.
#pragma once

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

namespace talvirune {

using Json = nlohmann::json;

template <typename T>
class Result;

// A JSON value held compactly, for replies that can be large: the text it
// was read from, its strings decoded where they stand, and one 12-byte node
// per value (`Json` spends a heap block per string and per container).
class Document {
public:
    // The value of the JSON text `text`, which must be UTF-8, after a byte
    // order mark if there is one. On success the document takes the text
    // over and `text` is left empty; `text` is left unchanged when it is not
    // one JSON value (a NUL or a number past a double's range included),
    // nests deeper than 128 levels or is 4 GiB long.
    static std::optional<Document> parse(std::string& text);
    // The object {`key`: `value`}, holding `value` without a copy. Both are
    // UTF-8, together under 4 GiB.
    static Document object_with(std::string_view key, std::string value);
    // `value` as a document; fails on a string that is not UTF-8.
    static Result<Document> from(const Json& value);

    Json to_json() const;

private:
    friend class DocumentBuilder;
    friend class DocumentPrinter;
    enum class Kind : std::uint8_t { Null, False, True, Number, String, Array, Object };
    // A number or a string: where its text starts and its length. An array
    // or an object: the index of the node after its last one; its elements,
    // or its keys and values in turn, follow it.
    struct Node {
        std::uint32_t at;
        std::uint32_t length;
        Kind kind;
    };

    Document() = default;
    static std::optional<Document> read(std::string& text, int max_depth);
    Kind kind(std::uint32_t index) const;
    std::string_view text(std::uint32_t index) const;
    // The index of the node after the value at `index`.
    std::uint32_t end(std::uint32_t index) const;
    Json json_at(std::uint32_t index) const;

    std::string text_;
    std::vector<Node> nodes_;
};

// The program's single error. `Message` is every locally detected problem
// and prints as {"detail": text}; `Api` is a refused service reply and
// prints as the value of its body.
class CliError {
public:
    struct Message {
        std::string text;
        // Whether the exchange with the service failed (no reply, or a reply
        // cut short), rather than something found before or after it.
        bool transport = false;
    };
    // Who refused: the service at its own origin, or another origin that a
    // redirect led to.
    enum class Source { Service, Elsewhere };
    struct Api {
        std::uint16_t http_status;
        Document body;
        Source source = Source::Service;
    };

    static CliError message(std::string text);
    // A `Message` about an exchange with the service that failed.
    static CliError transport(std::string text);
    static CliError api(std::uint16_t http_status, Document body, Source source = Source::Service);
    // The system's own description of `code`, with its number, nothing else.
    static CliError from_system(std::error_code code);
    // The same for a C library error number such as `errno`.
    static CliError from_errno(int number);

    const std::variant<Message, Api>& kind() const { return kind_; }
    // The JSON form printed for this error.
    Json json() const;
    // Prints `json()` on standard output and ends the process with status 1.
    [[noreturn]] void exit() const;

private:
    explicit CliError(std::variant<Message, Api> kind) : kind_(std::move(kind)) {}
    std::variant<Message, Api> kind_;
};

// Either a value or the `CliError` that prevented it.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(CliError error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& operator*() { return std::get<0>(state_); }
    const T& operator*() const { return std::get<0>(state_); }
    T* operator->() { return &std::get<0>(state_); }
    const T* operator->() const { return &std::get<0>(state_); }
    CliError& error() { return std::get<1>(state_); }
    const CliError& error() const { return std::get<1>(state_); }

private:
    std::variant<T, CliError> state_;
};

// Success without a value.
struct Done {};
using Status = Result<Done>;

// One-line propagation of a failed `Result` out of the calling function,
// whose own result type takes a `CliError`:
//   TRY(store.save(token));                      // a Status, or any Result
//   TRY_ASSIGN(auto client, authed(context));    // declares `client`
#define TALVIRUNE_CONCAT_(a, b) a##b
#define TALVIRUNE_CONCAT(a, b) TALVIRUNE_CONCAT_(a, b)
#define TALVIRUNE_TRY_NAME TALVIRUNE_CONCAT(try_result_, __LINE__)

#define TRY(expression)                                      \
    do {                                                     \
        if (auto try_result_ = (expression); !try_result_) { \
            return std::move(try_result_.error());           \
        }                                                    \
    } while (false)

// `target` is a declaration or an assignable expression: it cannot be
// parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TRY_ASSIGN(target, expression)                \
    auto TALVIRUNE_TRY_NAME = (expression);           \
    if (!TALVIRUNE_TRY_NAME) {                        \
        return std::move(TALVIRUNE_TRY_NAME.error()); \
    }                                                 \
    target = std::move(*TALVIRUNE_TRY_NAME)
// NOLINTEND(bugprone-macro-parentheses)

// The object {"ok": true}.
Json ok_value();

// `value` in the output format: two-space indent, keys sorted by their
// bytes (the last of equal keys kept), non-ASCII raw, one trailing line feed.
std::string render(const Document& value);
// The same for a `Json` value; fails only on text that is not UTF-8.
Result<std::string> render(const Json& value);
// Writes `render(value)` to `stream` as it is formed, a piece at a time,
// with `write_out`: the whole text is never held.
void print(std::FILE* stream, const Document& value);

// True when `text` is well-formed UTF-8.
bool is_utf8(std::string_view text);
// `text` with each ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);
// `text` without leading and trailing Unicode white space. `text` must be UTF-8.
std::string_view trim_unicode_space(std::string_view text);
// Whether `text` is only Unicode white space, or empty. `text` must be UTF-8.
bool is_blank(std::string_view text);

// Writes all of `text` to descriptor `fd`, waiting while a non-blocking one
// is full; false when a write fails.
[[nodiscard]] bool write_all(int fd, std::string_view text);
// Writes `text` to `stream` after what it holds. When that fails the output
// is lost: the run ends with status 1 and a line on standard error.
void write_out(std::FILE* stream, std::string_view text);
// Closes standard output, the last step of a run that succeeded: a failure
// there (a write error the system reports only now) ends the run as in
// `write_out`.
void close_out();
// Opens /dev/null, in the direction that makes every use fail, on each of
// descriptors 0, 1 and 2 that is closed: a file the run opens later must
// not take the place of standard output and receive the result.
void hold_standard_descriptors();
// Ends the run after memory ran out: the one JSON object {"detail":
// "Mémoire insuffisante."} on standard output, status 1, nothing allocated.
[[noreturn]] void exit_out_of_memory();

}  // namespace talvirune
