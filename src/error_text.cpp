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

std::string error_text(const CliError& error) {
    if (const auto* api = std::get_if<CliError::Api>(&error.kind())) {
        return render(*api->body);
    }
    auto text = render(error_json(error));
    // The stand-in's text is UTF-8: it renders.
    return text ? *std::move(text) : *render(Json{{"detail", texts::kErrorNotUtf8}});
}

void render_error(const CliError& error, const PieceSink& sink) {
    if (const auto* api = std::get_if<CliError::Api>(&error.kind())) {
        render_in_pieces(*api->body, sink);
    } else {
        sink(error_text(error));
    }
}

}  // namespace talvirune
