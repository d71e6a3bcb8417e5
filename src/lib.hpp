// The error type and the result type every module returns, and the writing
// of standard output. An error can hold a refused reply's document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "document.hpp"

namespace talvirune {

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

// Writes all of `text` to descriptor `fd`, waiting while a non-blocking one
// is full; false when a write fails.
[[nodiscard]] bool write_all(int fd, std::string_view text);
// Reads up to `size` bytes from descriptor `fd` into `buffer`, waiting while
// a non-blocking one has none yet: the count read, 0 at the end of the
// input, -1 on an error (with `errno`).
[[nodiscard]] std::ptrdiff_t read_some(int fd, char* buffer, std::size_t size);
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
