#include "text.hpp"

#include <algorithm>
#include <cstddef>

namespace talvirune {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `text`, or the
// length of its longest ill-formed prefix (at least 1) as a negative number.
int utf8_sequence(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) {
        return 1;
    }
    int length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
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
            return -i;
        }
        low = 0x80;
        high = 0xBF;
    }
    return length;
}

// The code point of the well-formed sequence of `length` bytes at `text`.
char32_t decode(std::string_view text, int length) {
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

bool is_blank(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const int length = utf8_sequence(text.substr(at));
        if (length < 0 || !is_unicode_space(decode(text.substr(at), length))) {
            return false;
        }
        at += static_cast<std::size_t>(length);
    }
    return true;
}

std::string_view trim_unicode_space(std::string_view text) {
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

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return lower;
}

std::string duration_text(std::chrono::milliseconds limit) {
    const auto count = limit.count();
    return count % 1000 == 0 ? std::to_string(count / 1000) + " s" : std::to_string(count) + " ms";
}

std::string_view json_escape(unsigned char byte, std::array<char, 6>& room) {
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

}  // namespace talvirune
