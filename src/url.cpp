// The percent-encoding of a path segment and of query pairs.
#include "url.hpp"

namespace talvirune {
namespace {

// Both public functions pass their text through one byte-by-byte encoder, differing only in the
// punctuation kept and in whether a space becomes "+" or "%20".
enum class Space { AsPlus, Encoded };

// Percent-encodes every byte of `text` except ASCII letters, digits and `keep`.
std::string percent_encode(std::string_view text, std::string_view keep, Space space) {
    static constexpr std::string_view kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Plain char may be signed: a byte from 0x80 up would then shift as a negative number and
        // index outside `kHex`. "é" (C3 89) gives "%C3%89".
        const auto byte = static_cast<unsigned char>(c);
        const bool alnum =
            (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
        if (alnum || keep.find(c) != std::string_view::npos) {
            out += c;
        } else if (c == ' ' && space == Space::AsPlus) {
            // A typed "+" is in neither caller's `keep`, so it becomes "%2B" and stays distinct
            // from a space.
            out += '+';
        } else {
            out += '%';
            out += kHex[byte >> 4U];
            out += kHex[byte & 0x0FU];
        }
    }
    return out;
}

}  // namespace

std::string path_segment(std::string_view text) {
    return percent_encode(text, "-._~", Space::Encoded);
}

std::string query_string(const QueryPairs& query) {
    std::string out;
    for (const auto& [name, value] : query) {
        // Empty only before the first pair, as even an empty name and value append "?=".
        out += out.empty() ? '?' : '&';
        out += percent_encode(name, "*-._", Space::AsPlus);
        out += '=';
        out += percent_encode(value, "*-._", Space::AsPlus);
    }
    return out;
}

}  // namespace talvirune
