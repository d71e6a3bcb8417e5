// The error type and the result type every module returns, and `TRY` to
// pass a failure on. The bottom of the program: it knows no other module but
// the messages. A refused reply's document is held, never looked into.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace talvirune {

class Document;

// The program's single error. `Message` is every locally detected problem
// and prints as {"detail": text}; `Api` is a refused service reply and
// prints as the value of its body.
class CliError {
public:
    // Where a `Message` failure lies.
    enum class Fault : std::uint8_t {
        // Something found before or after the exchange with the service.
        Local,
        // The exchange itself: no reply, or a reply cut short.
        Transport,
        // The caller's request, which the command refuses; nothing was sent.
        Usage,
    };
    struct Message {
        std::string text;
        Fault fault = Fault::Local;
    };
    // Who refused: the service at its own origin, or another origin that a
    // redirect led to.
    enum class Source { Service, Elsewhere };
    struct Api {
        std::uint16_t http_status;
        std::shared_ptr<const Document> body;  // never null
        Source source = Source::Service;
    };

    static CliError message(std::string text);
    // A `Message` about an exchange with the service that failed.
    static CliError transport(std::string text);
    // A `Message` refusing what the caller asked for, before anything is sent.
    static CliError usage(std::string text);
    // `body` must not be null.
    static CliError api(std::uint16_t http_status, std::shared_ptr<const Document> body,
                        Source source = Source::Service);
    // The system's own description of `code`, with its number, nothing else.
    static CliError from_system(std::error_code code);
    // The same for a C library error number such as `errno`.
    static CliError from_errno(int number);

    const std::variant<Message, Api>& kind() const { return kind_; }

private:
    explicit CliError(std::variant<Message, Api> kind) : kind_(std::move(kind)) {}
    std::variant<Message, Api> kind_;
};

// Either a value or the error (a `CliError` unless said) that prevented it.
template <typename T, typename E = CliError>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& operator*() { return std::get<0>(state_); }
    const T& operator*() const { return std::get<0>(state_); }
    T* operator->() { return &std::get<0>(state_); }
    const T* operator->() const { return &std::get<0>(state_); }
    E& error() { return std::get<1>(state_); }
    const E& error() const { return std::get<1>(state_); }

private:
    std::variant<T, E> state_;
};

// What the parser prints when it ends the run itself: help and version on
// standard output with status 0, usage errors on standard error with status 2.
struct ParseExit {
    int status;
    std::string text;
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

}  // namespace talvirune
