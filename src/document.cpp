// The reply document: a reply's text checked and read into compact nodes
// (RapidJSON), its members looked up, and its text written in the output
// format or the compact one, whole or a piece at a time.
#include "document.hpp"

// RapidJSON's SSE2 scans read whole aligned 16-byte blocks, past the end
// of a text but never past its page: the address and thread sanitizers
// would report them, so sanitized builds scan byte by byte.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TALVIRUNE_SANITIZED_MEMORY
#endif
#endif
#if defined(__SSE2__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && \
    !defined(TALVIRUNE_SANITIZED_MEMORY)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/reader.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <type_traits>
#include <variant>

#include "lib.hpp"
#include "text.hpp"

namespace talvirune {
namespace {

// Deeper replies are treated as text: printing and copying recurse.
constexpr int kMaxReplyDepth = 128;
constexpr int kAnyDepth = std::numeric_limits<int>::max();
// A node keeps an offset and a length in 32 bits.
constexpr std::size_t kMaxDocumentBytes = std::numeric_limits<std::uint32_t>::max();
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// Printed text is written in pieces of about this size.
constexpr std::size_t kPrintChunkBytes = std::size_t{64} * 1024;

// A number token read as the JSON library reads one: an integer that fits
// 64 bits keeps its kind (unsigned unless negative), anything else is a
// double.
using Number = std::variant<std::uint64_t, std::int64_t, double>;

template <typename Integer>
std::optional<Integer> whole_integer(std::string_view token) {
    Integer value = 0;
    const char* end = token.data() + token.size();
    const auto [stop, error] = std::from_chars(token.data(), end, value);
    if (error != std::errc() || stop != end) {
        return std::nullopt;
    }
    return value;
}

// strtod reads a NUL-terminated copy of the token, made in `copy`: a caller
// that must not allocate gives one with room for its longest token.
Number read_number(std::string_view token, std::string& copy) {
    if (token.find_first_of(".eE") == std::string_view::npos) {
        if (token.front() != '-') {
            if (const auto value = whole_integer<std::uint64_t>(token)) {
                return *value;
            }
        } else if (const auto value = whole_integer<std::int64_t>(token)) {
            return *value;
        }
    }
    // strtod as the JSON library: correctly rounded, and a value too small
    // for a double becomes zero instead of an error. No locale is set.
    copy.assign(token);
    return std::strtod(copy.c_str(), nullptr);
}

// Where a double's decimal point may stand before exponent notation takes
// over: "0.0001" but "1e-05", "100000000000000.0" but "1e+15".
constexpr int kMinPlainExponent = -4;
constexpr int kMaxPlainExponent = std::numeric_limits<double>::digits10;

// Writes the exponent `exponent` as "e", its sign and at least two digits.
char* write_exponent(char* at, int exponent) {
    *at++ = 'e';
    *at++ = exponent < 0 ? '-' : '+';
    const auto magnitude = static_cast<unsigned>(exponent < 0 ? -exponent : exponent);
    if (magnitude < 10) {
        *at++ = '0';
    }
    return std::to_chars(at, at + 3, magnitude).ptr;
}

// The fewest significant digits that read back to a positive finite double
// (the standard library's shortest conversion), and the power of ten of the
// first of them.
struct Digits {
    std::array<char, 24> text{};
    std::ptrdiff_t count = 0;
    int exponent = 0;
};

Digits shortest_digits(double value) {
    // "d.ddde+xx", or "de+xx" for a single digit.
    std::array<char, 32> scientific{};
    const char* const end =
        std::to_chars(scientific.begin(), scientific.end(), value, std::chars_format::scientific).ptr;
    const std::string_view text(scientific.data(), static_cast<std::size_t>(end - scientific.data()));
    const std::size_t mark = text.find('e');
    Digits digits;
    digits.text[0] = text[0];
    const std::string_view rest = mark > 1 ? text.substr(2, mark - 2) : std::string_view();
    digits.count = static_cast<std::ptrdiff_t>(1 + rest.copy(digits.text.data() + 1, rest.size()));
    const std::string_view power = text.substr(mark + (text[mark + 1] == '+' ? 2 : 1));
    std::from_chars(power.data(), power.data() + power.size(), digits.exponent);
    return digits;
}

// Writes the finite `value` at `at` in its shortest digits, laid out as JSON
// texts usually show doubles: a whole value keeps ".0" (1000.0), very large
// or small magnitudes take an exponent (1e+300, 1.5e-07). Needs room for 32
// characters; allocates nothing. Returns the end of what was written.
char* write_double(char* at, double value) {
    if (std::signbit(value)) {
        *at++ = '-';
        value = -value;
    }
    if (value == 0) {
        return std::copy_n("0.0", 3, at);
    }
    const Digits digits = shortest_digits(value);
    const char* const first = digits.text.data();
    const char* const last = first + digits.count;
    // The decimal point stands after `point` digits.
    const std::ptrdiff_t point = digits.exponent + 1;
    if (digits.count <= point && point <= kMaxPlainExponent) {
        at = std::fill_n(std::copy(first, last, at), point - digits.count, '0');
        return std::copy_n(".0", 2, at);
    }
    if (0 < point && point <= kMaxPlainExponent) {
        at = std::copy(first, first + point, at);
        *at++ = '.';
        return std::copy(first + point, last, at);
    }
    if (kMinPlainExponent < point && point <= 0) {
        at = std::fill_n(std::copy_n("0.", 2, at), -point, '0');
        return std::copy(first, last, at);
    }
    *at++ = *first;
    if (digits.count > 1) {
        *at++ = '.';
        at = std::copy(first + 1, last, at);
    }
    return write_exponent(at, digits.exponent);
}

// RapidJSON's stack grows by realloc and writes through the result without
// a check: here a failure is thrown, as every other allocation's is, and the
// stack keeps its block to free. The stack calls only these two.
class CheckedAllocator {
public:
    static void* Realloc(void* block, std::size_t /*old_size*/, std::size_t size) {
        // realloc may free a block resized to nothing and return null.
        void* resized = std::realloc(block, std::max<std::size_t>(size, 1));
        if (resized == nullptr) {
            throw std::bad_alloc();
        }
        return resized;
    }
    static void Free(void* block) { std::free(block); }
};

using Reader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, CheckedAllocator>;
constexpr unsigned kCheckFlags = rapidjson::kParseNumbersAsStringsFlag;
constexpr unsigned kBuildFlags = kCheckFlags | rapidjson::kParseInsituFlag;

const char* skip_digits(const char* at) {
    while (is_digit(*at)) {
        ++at;
    }
    return at;
}

// The end of the JSON number at `at`, in a text that ends with a NUL, or
// nullptr when none starts there.
const char* number_end(const char* at) {
    at += *at == '-' ? 1 : 0;
    if (*at == '0') {
        ++at;
    } else if (is_digit(*at)) {
        at = skip_digits(at);
    } else {
        return nullptr;
    }
    if (*at == '.') {
        if (!is_digit(at[1])) {
            return nullptr;
        }
        at = skip_digits(at + 1);
    }
    if (*at == 'e' || *at == 'E') {
        ++at;
        at += *at == '+' || *at == '-' ? 1 : 0;
        if (!is_digit(*at)) {
            return nullptr;
        }
        at = skip_digits(at);
    }
    return at;
}

// Reads the number at `source`'s position as its text, where it stands, and
// hands it to `handler`, which applies the JSON library's rule. RapidJSON's
// own reading refuses an exponent past a double's range even on a zero
// ("0e400"), which the library reads as 0.0. On failure the position is
// left at the number.
template <typename Stream, typename Handler>
rapidjson::ParseErrorCode take_number(Stream& source, Handler& handler) {
    const char* const start = source.src_;
    const char* const end = number_end(start);
    if (end == nullptr) {
        return rapidjson::kParseErrorValueInvalid;
    }
    const auto length = static_cast<rapidjson::SizeType>(end - start);
    if (!handler.RawNumber(start, length, false)) {
        return rapidjson::kParseErrorTermination;
    }
    source.src_ += length;
    return rapidjson::kParseErrorNone;
}

// First pass over a text: whether it holds a value a document can keep,
// and how many nodes that takes. It changes nothing, so that a refused text
// is still whole for the caller.
class Checker : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Checker> {
public:
    explicit Checker(int max_depth) : max_depth_(max_depth) {}

    std::size_t nodes() const { return nodes_; }

    // null, true and false.
    bool Default() {
        ++nodes_;
        return true;
    }
    // A double's range bounds a number, as in the JSON library.
    bool RawNumber(const char* token, rapidjson::SizeType length, bool /*copy*/) {
        ++nodes_;
        std::string copy;
        const Number number = read_number({token, length}, copy);
        const auto* real = std::get_if<double>(&number);
        return real == nullptr || std::isfinite(*real);
    }
    // A lone "\udc00" to "\udfff" escape is decoded to a surrogate, which is
    // not UTF-8; the encoding of every surrogate begins with 0xED.
    bool String(const char* text, rapidjson::SizeType length, bool /*copy*/) {
        ++nodes_;
        const std::string_view decoded(text, length);
        return decoded.find('\xED') == std::string_view::npos || is_utf8(decoded);
    }
    bool Key(const char* text, rapidjson::SizeType length, bool copy) { return String(text, length, copy); }
    bool StartObject() { return open(); }
    bool EndObject(rapidjson::SizeType /*members*/) { return close(); }
    bool StartArray() { return open(); }
    bool EndArray(rapidjson::SizeType /*elements*/) { return close(); }

private:
    bool open() {
        ++nodes_;
        return ++depth_ <= max_depth_;
    }
    bool close() {
        --depth_;
        return true;
    }

    int max_depth_;
    int depth_ = 0;
    std::size_t nodes_ = 0;
};

}  // namespace

// Second pass, over a text the first accepted: one node per value, strings
// decoded where they stand.
class Document::Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Document::Builder> {
public:
    Builder(const char* text, std::vector<Node>& nodes) : text_(text), nodes_(nodes) {}

    bool Null() { return add(Kind::Null); }
    bool Bool(bool value) { return add(value ? Kind::True : Kind::False); }
    bool RawNumber(const char* token, rapidjson::SizeType length, bool /*copy*/) {
        return add(Kind::Number, token, length);
    }
    bool String(const char* text, rapidjson::SizeType length, bool /*copy*/) {
        return add(Kind::String, text, length);
    }
    bool Key(const char* text, rapidjson::SizeType length, bool copy) { return String(text, length, copy); }
    bool StartObject() { return open(Kind::Object); }
    bool EndObject(rapidjson::SizeType /*members*/) { return close(); }
    bool StartArray() { return open(Kind::Array); }
    bool EndArray(rapidjson::SizeType /*elements*/) { return close(); }

private:
    bool add(Kind kind, const char* text = nullptr, std::size_t length = 0) {
        nodes_.push_back(
            Document::node(kind, text == nullptr ? 0 : static_cast<std::size_t>(text - text_), length));
        return true;
    }
    bool open(Kind kind) {
        open_.push_back(nodes_.size());
        return add(kind);
    }
    bool close() {
        nodes_[open_.back()].at = static_cast<std::uint32_t>(nodes_.size());
        open_.pop_back();
        return true;
    }

    const char* text_;
    std::vector<Node>& nodes_;
    std::vector<std::size_t> open_;
};

}  // namespace talvirune

// Both passes read numbers with take_number instead of RapidJSON's own
// reading: specialisations of its member for this program's handlers.
template <>
template <>
void talvirune::Reader::ParseNumber<talvirune::kCheckFlags>(rapidjson::StringStream& is,
                                                            talvirune::Checker& handler) {
    if (const auto code = talvirune::take_number(is, handler); code != rapidjson::kParseErrorNone) {
        SetParseError(code, is.Tell());
    }
}

template <>
template <>
void talvirune::Reader::ParseNumber<talvirune::kBuildFlags>(rapidjson::InsituStringStream& is,
                                                            talvirune::Document::Builder& handler) {
    if (const auto code = talvirune::take_number(is, handler); code != rapidjson::kParseErrorNone) {
        SetParseError(code, is.Tell());
    }
}

namespace talvirune {

std::optional<Document> Document::parse(std::string& text) {
    return read(text, kMaxReplyDepth);
}

std::optional<Document> Document::read(std::string& text, int max_depth) {
    // No JSON text holds a raw NUL; the reader would take one for the end.
    if (text.size() > kMaxDocumentBytes || text.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    const std::size_t start = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
    Reader reader;
    Checker checker(max_depth);
    rapidjson::StringStream source(text.c_str() + start);
    if (reader.Parse<kCheckFlags>(source, checker).IsError()) {
        return std::nullopt;
    }
    Document document;
    document.nodes_.reserve(checker.nodes());
    Builder builder(text.data(), document.nodes_);
    rapidjson::InsituStringStream target(text.data() + start);
    // The same grammar over the same text: this pass cannot fail.
    static_cast<void>(reader.Parse<kBuildFlags>(target, builder));
    document.text_ = std::move(text);
    text.clear();
    return document;
}

Document Document::object_with(std::string_view key, std::string value) {
    Document document;
    const std::size_t length = value.size();
    document.text_ = std::move(value);
    document.text_.append(key);
    document.nodes_ = {node(Kind::Object), node(Kind::String, length, key.size()),
                       node(Kind::String, 0, length)};
    // An object's node holds the index after its last one.
    document.nodes_.front().at = static_cast<std::uint32_t>(document.nodes_.size());
    return document;
}

Document::Node Document::node(Kind kind, std::size_t at, std::size_t length) {
    return {static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(length), kind};
}

Result<Document> Document::from(const Json& value) {
    std::string text;
    try {
        text = value.dump();
    } catch (const Json::exception& error) {
        return CliError::message(error.what());
    }
    // The program's own values: their depth is what it built. Only a text
    // past what a node can measure is refused, and no memory holds that.
    auto document = read(text, kAnyDepth);
    if (!document) {
        throw std::bad_alloc();
    }
    return std::move(*document);
}

Document::Kind Document::kind(std::uint32_t index) const {
    return nodes_[index].kind;
}

std::string_view Document::text(std::uint32_t index) const {
    return std::string_view(text_).substr(nodes_[index].at, nodes_[index].length);
}

std::uint32_t Document::end(std::uint32_t index) const {
    const Kind of = kind(index);
    return of == Kind::Array || of == Kind::Object ? nodes_[index].at : index + 1;
}

Json Document::to_json() const {
    return json_at(0);
}

std::optional<std::uint32_t> Document::member(std::string_view key) const {
    if (kind(0) != Kind::Object) {
        return std::nullopt;
    }
    std::optional<std::uint32_t> found;
    for (std::uint32_t at = 1; at < end(0); at = end(at + 1)) {
        if (text(at) == key) {
            found = at + 1;
        }
    }
    return found;
}

std::optional<std::string_view> Document::string_member(std::string_view key) const {
    const auto value = member(key);
    if (!value || kind(*value) != Kind::String) {
        return std::nullopt;
    }
    return text(*value);
}

// The members' nodes are copied with their containers' end indices moved
// to their new places; their texts stay where they stand in `whole`'s text.
Document Document::members_of(Document whole, std::initializer_list<std::string_view> keys) {
    Document picked;
    picked.nodes_.push_back(node(Kind::Object));
    for (const std::string_view key : keys) {
        const auto value = whole.member(key);
        if (!value) {
            picked.nodes_.push_back(node(Kind::String, whole.text_.size(), key.size()));
            whole.text_.append(key);
            picked.nodes_.push_back(node(Kind::Null));
            continue;
        }
        picked.nodes_.push_back(whole.nodes_[*value - 1]);
        const auto start = static_cast<std::uint32_t>(picked.nodes_.size());
        for (std::uint32_t at = *value; at < whole.end(*value); ++at) {
            Node copied = whole.nodes_[at];
            if (copied.kind == Kind::Array || copied.kind == Kind::Object) {
                copied.at = copied.at - *value + start;
            }
            picked.nodes_.push_back(copied);
        }
    }
    picked.nodes_.front().at = static_cast<std::uint32_t>(picked.nodes_.size());
    picked.text_ = std::move(whole.text_);
    return picked;
}

Json Document::json_at(std::uint32_t index) const {
    switch (kind(index)) {
    case Kind::Null:
        return nullptr;
    case Kind::False:
        return false;
    case Kind::True:
        return true;
    case Kind::Number: {
        std::string copy;
        return std::visit([](auto number) { return Json(number); }, read_number(text(index), copy));
    }
    case Kind::String:
        return std::string(text(index));
    case Kind::Array: {
        Json array = Json::array();
        for (std::uint32_t at = index + 1; at < end(index); at = end(at)) {
            array.push_back(json_at(at));
        }
        return array;
    }
    case Kind::Object: {
        Json object = Json::object();
        // Of equal keys, the last is kept.
        for (std::uint32_t at = index + 1; at < end(index); at = end(at + 1)) {
            object[std::string(text(at))] = json_at(at + 1);
        }
        return object;
    }
    }
    return nullptr;
}

// Writes a document in the output format or compact, to a sink in pieces
// or whole into a string. To a sink, everything printing needs (room for the keys
// of the objects open at once, for a piece of output and for a copy of the
// longest number) is reserved before the first byte goes out: memory
// running out cannot cut the text short.
class Document::Printer {
public:
    // Indented: the output format, ending with a line feed. Compact: no white
    // space at all, as a request body.
    enum class Layout { Indented, Compact };

    Printer(const Document& document, const PieceSink* sink, Layout layout = Layout::Indented)
        : document_(document), sink_(sink), layout_(layout) {
        // A key's value follows it: there are fewer keys than half the nodes.
        keys_.reserve(document.nodes_.size() / 2);
        out_.reserve(kPrintChunkBytes);
        number_copy_.reserve(longest_number(document));
    }

    std::string print() {
        value(0, 0);
        if (layout_ == Layout::Indented) {
            put("\n");
        }
        flush();
        return std::move(out_);
    }

private:
    // The room a number's copy for strtod needs: its longest text.
    static std::size_t longest_number(const Document& document) {
        std::size_t longest = 0;
        for (const Node& node : document.nodes_) {
            longest = node.kind == Kind::Number ? std::max<std::size_t>(longest, node.length) : longest;
        }
        return longest;
    }

    void value(std::uint32_t index, std::size_t depth) {
        switch (document_.kind(index)) {
        case Kind::Null:
            put("null");
            break;
        case Kind::False:
            put("false");
            break;
        case Kind::True:
            put("true");
            break;
        case Kind::Number:
            number(document_.text(index));
            break;
        case Kind::String:
            string(document_.text(index));
            break;
        case Kind::Array:
            array(index, depth);
            break;
        case Kind::Object:
            object(index, depth);
            break;
        }
    }

    void array(std::uint32_t index, std::size_t depth) {
        if (index + 1 == document_.end(index)) {
            put("[]");
            return;
        }
        put("[");
        for (std::uint32_t at = index + 1; at < document_.end(index); at = document_.end(at)) {
            next_member(at == index + 1, depth + 1);
            value(at, depth + 1);
        }
        close("]", depth);
    }

    void object(std::uint32_t index, std::size_t depth) {
        if (index + 1 == document_.end(index)) {
            put("{}");
            return;
        }
        // This object's keys go after those of the objects that hold it,
        // and leave with it.
        const std::size_t first = keys_.size();
        for (std::uint32_t at = index + 1; at < document_.end(index); at = document_.end(at + 1)) {
            keys_.push_back(at);
        }
        const auto begin = keys_.begin() + static_cast<std::ptrdiff_t>(first);
        // By key, then by place: the last of equal keys is the one kept.
        std::sort(begin, keys_.end(), [this](std::uint32_t left, std::uint32_t right) {
            const int order = document_.text(left).compare(document_.text(right));
            return order < 0 || (order == 0 && left < right);
        });
        put("{");
        bool opened = false;
        for (std::size_t i = first; i < keys_.size(); ++i) {
            const std::uint32_t key = keys_[i];
            if (i + 1 < keys_.size() && document_.text(key) == document_.text(keys_[i + 1])) {
                continue;
            }
            next_member(!opened, depth + 1);
            opened = true;
            string(document_.text(key));
            put(layout_ == Layout::Indented ? ": " : ":");
            value(key + 1, depth + 1);
        }
        keys_.resize(first);
        close("}", depth);
    }

    // What goes before a member of an array or object at `depth`.
    void next_member(bool first, std::size_t depth) {
        if (layout_ == Layout::Compact) {
            put(first ? "" : ",");
            return;
        }
        put(first ? "\n" : ",\n");
        indent(depth);
    }

    void close(std::string_view bracket, std::size_t depth) {
        if (layout_ == Layout::Indented) {
            put("\n");
            indent(depth);
        }
        put(bracket);
    }

    void indent(std::size_t depth) {
        static constexpr std::string_view kSpaces = "                                ";
        for (std::size_t left = 2 * depth; left > 0;) {
            const std::size_t step = std::min(left, kSpaces.size());
            put(kSpaces.substr(0, step));
            left -= step;
        }
    }

    void number(std::string_view token) {
        std::array<char, 64> digits{};
        char* const first = digits.data();
        char* const last = first + digits.size();
        const char* const written = std::visit(
            [first, last](auto number) {
                if constexpr (std::is_same_v<decltype(number), double>) {
                    return write_double(first, number);
                } else {
                    return std::to_chars(first, last, number).ptr;
                }
            },
            read_number(token, number_copy_));
        put({first, static_cast<std::size_t>(written - first)});
    }

    void string(std::string_view text) {
        put_json_string(text, [this](std::string_view piece) { put(piece); });
    }

    // To a sink, the text never outgrows the room reserved for it: a
    // piece too large for it goes out directly.
    void put(std::string_view piece) {
        if (sink_ != nullptr && out_.size() + piece.size() > out_.capacity()) {
            flush();
            if (piece.size() > out_.capacity()) {
                (*sink_)(piece);
                return;
            }
        }
        out_.append(piece);
    }

    void flush() {
        if (sink_ != nullptr) {
            (*sink_)(out_);
            out_.clear();
        }
    }

    const Document& document_;
    const PieceSink* sink_;
    Layout layout_;
    std::string out_;
    std::vector<std::uint32_t> keys_;
    std::string number_copy_;
};

std::string render(const Document& value) {
    return Document::Printer(value, nullptr).print();
}

Result<std::string> render(const Json& value) {
    TRY_ASSIGN(const Document document, Document::from(value));
    return render(document);
}

Result<std::string> render_compact(const Json& value) {
    TRY_ASSIGN(const Document document, Document::from(value));
    return render_compact(document);
}

std::string render_compact(const Document& value) {
    return Document::Printer(value, nullptr, Document::Printer::Layout::Compact).print();
}

void render_in_pieces(const Document& value, const PieceSink& sink) {
    static_cast<void>(Document::Printer(value, &sink).print());
}

Json ok_value() {
    return Json{{"ok", true}};
}

}  // namespace talvirune
