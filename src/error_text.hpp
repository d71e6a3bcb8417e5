// An error in the output format, as both programs show it: a refused
// reply's document as it came, any other error as {"detail": text}. It
// writes nowhere (on `document`, `json.hpp`, `lib`, `messages`).
#pragma once

#include <string>

#include "document.hpp"
#include "json.hpp"
#include "lib.hpp"

namespace talvirune {

// The JSON form shown for `error`: {"detail": text} for a `Message`, the
// refused reply's value for an `Api`.
Json error_json(const CliError& error);
// `error_json(error)` in the output format, or {"detail": "invalid UTF-8 in
// the error"} when the message's text is not UTF-8.
std::string error_text(const CliError& error);
// `error_text(error)` in the compact layout, as a model reads it.
std::string compact_error_text(const CliError& error);
// Hands `error_text(error)` to `sink`, a refused reply's document a piece
// at a time as it is formed: it is never held whole.
void render_error(const CliError& error, const PieceSink& sink);

}  // namespace talvirune
