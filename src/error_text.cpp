// An error in the output format, as both programs show it.
#include "error_text.hpp"

#include <variant>

#include "messages.hpp"

namespace talvirune {

Json error_json(const CliError& error) {
    if (const auto* api = std::get_if<CliError::Api>(&error.kind())) {
        return api->body->to_json();
    }
    return Json{{"detail", std::get<CliError::Message>(error.kind()).text}};
}

namespace {

// `error_json(error)` written by `write`, a printer of the document's
// (`render` or `render_compact`), with the stand-in for a message that is
// not UTF-8.
template <typename Write>
std::string error_text_by(const CliError& error, Write write) {
    if (const auto* api = std::get_if<CliError::Api>(&error.kind())) {
        return write(*api->body);
    }
    auto text = write(error_json(error));
    // The stand-in's text is UTF-8: it renders.
    return text ? *std::move(text) : *write(Json{{"detail", texts::kErrorNotUtf8}});
}

}  // namespace

std::string error_text(const CliError& error) {
    return error_text_by(error, [](const auto& value) { return render(value); });
}

std::string compact_error_text(const CliError& error) {
    return error_text_by(error, [](const auto& value) { return render_compact(value); });
}

void render_error(const CliError& error, const PieceSink& sink) {
    if (const auto* api = std::get_if<CliError::Api>(&error.kind())) {
        render_in_pieces(*api->body, sink);
    } else {
        sink(error_text(error));
    }
}

}  // namespace talvirune
