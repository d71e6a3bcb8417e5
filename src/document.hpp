// The reply document: a JSON value read from a reply's text and held
// compactly, and its text in the output format. On the JSON libraries,
// `text` and `lib` (for the errors of `from`, `render(const Json&)` and
// `render_compact`); it writes nowhere: `output` prints it.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "lib.hpp"

namespace talvirune {

class Document;

// Takes each piece of a text made a piece at a time, in order.
using PieceSink = std::function<void(std::string_view piece)>;

// `value` in the output format: two-space indent, keys sorted by their
// bytes (the last of equal keys kept), non-ASCII raw, integers exact and
// doubles in the fewest digits that read back to them, one trailing line
// feed.
std::string render(const Document& value);
// The same for a `Json` value; fails only on text that is not UTF-8.
Result<std::string> render(const Json& value);
// `value` as compact JSON text, as a request body carries it: no white
// space, keys sorted by their bytes, numbers written as `render` writes
// them. Fails only on text that is not UTF-8.
Result<std::string> render_compact(const Json& value);
// The same for a document, which holds UTF-8 only.
std::string render_compact(const Document& value);
// Hands `render(value)` to `sink` as it is formed, a piece at a time: the
// whole text is never held, and all the memory printing needs is taken
// before the first piece.
void render_in_pieces(const Document& value, const PieceSink& sink);

// The object {"ok": true}.
Json ok_value();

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

    // The text of the string member `key` of the object this document
    // holds, the last of equal keys; none when this is not an object or its
    // member `key` is missing or not a string.
    std::optional<std::string_view> string_member(std::string_view key) const;
    // The object of the members `keys` of the object `whole` holds, each
    // copied whatever its kind (the last of equal keys) and null when
    // missing, all null when `whole` is not an object. Takes `whole`'s text
    // over instead of copying it.
    static Document members_of(Document whole, std::initializer_list<std::string_view> keys);

    // The reader's second pass, defined and used with the document alone: the
    // reader's hooks, outside the class, name it.
    class Builder;

private:
    friend std::string render(const Document& value);
    friend Result<std::string> render_compact(const Json& value);
    friend std::string render_compact(const Document& value);
    friend void render_in_pieces(const Document& value, const PieceSink& sink);
    // Defined with the document.
    class Printer;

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
    static Node node(Kind kind, std::size_t at = 0, std::size_t length = 0);
    Kind kind(std::uint32_t index) const;
    std::string_view text(std::uint32_t index) const;
    // The index of the node after the value at `index`.
    std::uint32_t end(std::uint32_t index) const;
    Json json_at(std::uint32_t index) const;
    // The index of the value of the member `key` of the object at the root.
    std::optional<std::uint32_t> member(std::string_view key) const;

    std::string text_;
    std::vector<Node> nodes_;
};

}  // namespace talvirune
