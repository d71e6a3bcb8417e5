// The error type's constructors, from a message, a refused reply or the
// system's error.
#include "lib.hpp"

#include <string>

#include "messages.hpp"

namespace talvirune {

CliError CliError::message(std::string text) {
    // No fault is named, so the member's default `Fault::Local` applies.
    return CliError(Message{std::move(text)});
}

CliError CliError::transport(std::string text) {
    return CliError(Message{std::move(text), Fault::Transport});
}

CliError CliError::usage(std::string text) {
    return CliError(Message{std::move(text), Fault::Usage});
}

CliError CliError::api(std::uint16_t http_status, std::shared_ptr<const Document> body, Source source) {
    // Only the pointer moves, so `Document` can stay an incomplete type here.
    return CliError(Api{http_status, std::move(body), source});
}

CliError CliError::from_system(std::error_code code) {
    // The result counts as `Fault::Local`, even for a network error; a caller wanting `Transport`
    // must build that itself.
    return message(texts::fill(texts::kSystemError, {code.message(), std::to_string(code.value())}));
}

CliError CliError::from_errno(int number) {
    // On Linux, 2 gives "No such file or directory" and "2".
    return from_system(std::error_code(number, std::system_category()));
}

}  // namespace talvirune
