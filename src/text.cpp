// Text helpers: UTF-8 checks and repairs, Unicode white space, ASCII case,
// durations, JSON string escapes, French lists, the nearest words and
// random letters.
#include "text.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <optional>

namespace talvirune {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `text`, or the
// length of its longest ill-formed prefix (at least 1) as a negative number.
int utf8_sequence(std::string_view text) {
    // Reads the first byte unchecked, so `text` must not be empty; the callers loop only while
    // bytes remain.
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) {
        return 1;
    }
    int length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could only begin overlong forms, and
    // 0xF5 and up would pass U+10FFFF: all of them fall through to -1.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // The second byte's range is narrowed for two leads: after 0xE0, anything under 0xA0 would
        // be an overlong form, and after 0xED, anything over 0x9F would be a surrogate (U+D800 to
        // U+DFFF).
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // In the same way, 0xF0 needs 0x90 or more to reach U+10000, and 0xF4 stops at 0x8F, which
        // ends at U+10FFFF.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return -1;
    }
    for (int i = 1; i < length; ++i) {
        if (static_cast<size_t>(i) >= text.size()) {
            return -i;
        }
        const auto byte = static_cast<unsigned char>(text[static_cast<size_t>(i)]);
        if (byte < low || byte > high) {
            // The byte at `i` is not part of the bad prefix, since it may begin a sequence of its
            // own: E2 82 41 gives -2, and 41 is then read as "A".
            return -i;
        }
        // Only the second byte has a narrowed range; later ones take the full 0x80 to 0xBF.
        low = 0x80;
        high = 0xBF;
    }
    return length;
}

// The code point of the well-formed sequence of `length` bytes at `text`.
char32_t decode(std::string_view text, int length) {
    // Indexed by the sequence length, so a negative length must be ruled out before the call. E2
    // 80 89 gives 0x02, then 0x80, then 0x2009.
    static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t point = static_cast<unsigned char>(text[0]) & kLeadMask[length];
    for (int i = 1; i < length; ++i) {
        point = (point << 6U) | (static_cast<unsigned char>(text[static_cast<size_t>(i)]) & 0x3FU);
    }
    return point;
}

bool is_unicode_space(char32_t point) {
    return (point >= 0x09 && point <= 0x0D) || point == 0x20 || point == 0x85 || point == 0xA0 ||
           point == 0x1680 || (point >= 0x2000 && point <= 0x200A) || point == 0x2028 || point == 0x2029 ||
           point == 0x202F || point == 0x205F || point == 0x3000;
}

// Edits from `a` to `b`, a swap of two neighbours counting as one ("lsit" → "list").
std::size_t edit_distance(const std::string& a, const std::string& b) {
    // `d[i][j]` is the distance between the first `i` bytes of `a` and the first `j` of `b`. It
    // counts bytes, not characters: "é" to "e" is two edits.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            // For "lsit" and "list" this holds at i = 3, j = 3: `d[1][1] + 1` gives 1, where two
            // changes would give 2. A swapped pair is not edited again, so "ca" to "abc" costs 3.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

bool is_utf8(std::string_view text) {
    while (!text.empty()) {
        const int length = utf8_sequence(text);
        if (length < 0) {
            return false;
        }
        text.remove_prefix(static_cast<size_t>(length));
    }
    return true;
}

std::string lossy_utf8(std::string_view text) {
    std::string out;
    // A first guess only: a single bad byte becomes the three of U+FFFD, so the result can outgrow
    // it.
    out.reserve(text.size());
    while (!text.empty()) {
        const int length = utf8_sequence(text);
        if (length > 0) {
            out.append(text.substr(0, static_cast<size_t>(length)));
            text.remove_prefix(static_cast<size_t>(length));
        } else {
            out.append("\xEF\xBF\xBD");
            text.remove_prefix(static_cast<size_t>(-length));
        }
    }
    return out;
}

std::string lossy_utf8_excerpt(std::string_view text, std::size_t most) {
    if (text.size() <= most) {
        return lossy_utf8(text);
    }
    std::size_t cut = most;
    // Cut before a character, not inside one.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) {
        --cut;
    }
    return lossy_utf8(text.substr(0, cut)) + "…";
}

bool is_blank(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const int length = utf8_sequence(text.substr(at));
        // The sign is tested first, as `decode` cannot take a negative length. An ill-formed
        // sequence counts as something other than space.
        if (length < 0 || !is_unicode_space(decode(text.substr(at), length))) {
            return false;
        }
        at += static_cast<std::size_t>(length);
    }
    return true;
}

std::string_view trim_unicode_space(std::string_view text) {
    // One forward pass finds both ends, since UTF-8 is decoded from its lead bytes: `start` stays
    // at the first character that is not space, `end` moves past each later one. " a b " gives 1
    // and 4; a blank text leaves both at 0, an empty view.
    size_t start = 0;
    size_t end = 0;
    bool seen_other = false;
    for (size_t at = 0; at < text.size();) {
        const int length = utf8_sequence(text.substr(at));
        const auto step = static_cast<size_t>(length < 0 ? -length : length);
        if (length < 0 || !is_unicode_space(decode(text.substr(at), length))) {
            start = seen_other ? start : at;
            seen_other = true;
            end = at + step;
        }
        at += step;
    }
    return text.substr(start, end - start);
}

// A byte past the last whole round of the alphabet is drawn again, so that
// each character is as likely.
std::optional<std::string> random_alphanumerics(std::size_t count) {
    // With 62 characters this is 4 * 62 = 248. Were 248 to 255 kept, the first eight characters
    // would have five bytes each and the others four.
    constexpr unsigned kTaken = 256 / kAlphanumerics.size() * kAlphanumerics.size();
    std::string letters;
    std::array<unsigned char, 64> bytes{};
    while (letters.size() < count) {
        const ssize_t got = ::getrandom(bytes.data(), bytes.size(), 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        // Bytes left over once `count` is reached are dropped; rejected ones make the outer loop
        // draw again.
        for (std::size_t at = 0; at < static_cast<std::size_t>(got) && letters.size() < count; ++at) {
            if (bytes.at(at) < kTaken) {
                letters += kAlphanumerics[bytes.at(at) % kAlphanumerics.size()];
            }
        }
    }
    return letters;
}

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    // Each byte maps to one byte, so the length is kept, which the length gap in `closest_words`
    // relies on.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return lower;
}

std::string duration_text(std::chrono::milliseconds limit) {
    const auto count = limit.count();
    // 60000 gives "60 s", 1500 gives "1500 ms".
    return count % 1000 == 0 ? std::to_string(count / 1000) + " s" : std::to_string(count) + " ms";
}

std::string_view json_escape(unsigned char byte, std::array<char, 6>& room) {
    // Pairs: the raw byte, then the character that follows the backslash in its escape.
    static constexpr std::string_view kNamed = "\"\"\\\\\bb\ff\nn\rr\tt";
    for (std::size_t i = 0; i < kNamed.size(); i += 2) {
        if (kNamed[i] == static_cast<char>(byte)) {
            room = {'\\', kNamed[i + 1]};
            return {room.data(), 2};
        }
    }
    if (byte >= 0x20) {
        return {};
    }
    static constexpr std::string_view kHex = "0123456789abcdef";
    room = {'\\', 'u', '0', '0', kHex[byte >> 4U], kHex[byte & 0xFU]};
    return {room.data(), room.size()};
}

std::string joined(const std::vector<std::string>& words, std::string_view separator) {
    std::string text;
    for (const std::string& word : words) {
        if (!text.empty()) {
            text += separator;
        }
        text += word;
    }
    return text;
}

std::string joined_french(const std::vector<std::string>& items, std::string_view last) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            // Chosen by position, so empty items keep their separators, unlike in `joined`.
            text += i + 1 == items.size() ? last : ", ";
        }
        text += items[i];
    }
    return text;
}

std::vector<std::string> closest_words(const std::string& word, const std::vector<std::string>& candidates) {
    const std::string typed = ascii_lower(word);
    if (typed.size() < 2) {
        return {};  // one letter is close to too many names to mean any
    }
    // Two to four letters allow one edit, five to seven allow two, eight allow three.
    const std::size_t allowed = std::max<std::size_t>(1, (typed.size() + 1) / 3);
    // Starting at `allowed` keeps out anything farther; after that it only shrinks.
    std::size_t best = allowed;
    std::vector<std::string> found;
    for (const std::string& candidate : candidates) {
        // The length gap is a floor of the distance: a long word costs nothing.
        const std::size_t gap = typed.size() > candidate.size() ? typed.size() - candidate.size()
                                                                : candidate.size() - typed.size();
        std::size_t distance = gap > allowed ? gap : edit_distance(typed, ascii_lower(candidate));
        // An abbreviation counts as one edit at most, however long the candidate: "ver" is 4 from
        // "version" but ranks as 1. An exact match keeps its 0 and still wins.
        if (typed.size() >= 3 && candidate.rfind(typed, 0) == 0) {
            distance = std::min<std::size_t>(distance, 1);
        }
        // A nearer candidate empties the list, then passes the next test and is added itself; ties
        // stay in the order of `candidates`.
        if (distance < best) {
            best = distance;
            found.clear();
        }
        if (distance == best) {
            found.push_back(candidate);
        }
    }
    return found;
}

}  // namespace talvirune
