// Text helpers: UTF-8 checks and repairs, Unicode white space, ASCII digits
// and case, durations, JSON strings, French lists and the nearest words.
// It depends on no other module.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvirune {

// True when `text` is well-formed UTF-8.
bool is_utf8(std::string_view text);
// `text` with each ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);
// `lossy_utf8` of the first `most` bytes of `text` or so, cut before a
// character and ended with "…" when anything was left out: a name echoed
// back in a message, which its sender may have made of any size.
std::string lossy_utf8_excerpt(std::string_view text, std::size_t most);
// `text` without leading and trailing Unicode white space. `text` must be UTF-8.
std::string_view trim_unicode_space(std::string_view text);
// Whether `text` is only Unicode white space, or empty. `text` must be UTF-8.
bool is_blank(std::string_view text);
// Whether `c` is an ASCII digit, whatever the locale.
constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
// `words` with `separator` between each and the next; none is put while
// what is joined so far is empty.
std::string joined(const std::vector<std::string>& words, std::string_view separator = " ");
// "a", "a et b", "a, b et c": `last` before the last item.
std::string joined_french(const std::vector<std::string>& items, std::string_view last = " et ");
// The candidates `word` most likely stands for, the command line's rule for
// its suggestions: the nearest ones within a slip of the keyboard (about
// one edit per three letters, case aside), or the one it abbreviates.
std::vector<std::string> closest_words(const std::string& word, const std::vector<std::string>& candidates);
// `text` with ASCII letters in lower case; other bytes unchanged.
// The letters and digits of ASCII.
inline constexpr std::string_view kAlphanumerics =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// `count` characters of `kAlphanumerics`, each as likely, from the system's
// random source; none when it fails (with `errno`).
std::optional<std::string> random_alphanumerics(std::size_t count);
std::string ascii_lower(std::string_view text);
// A time limit as the messages name it: "60 s", or "300 ms" for one that
// is no whole number of seconds.
std::string duration_text(std::chrono::milliseconds limit);

// The escape a JSON string needs for `byte`, the quotation mark, the
// backslash or a control character (by name when it has one, else \u00xx),
// written into `room`; empty for any other byte, written as it is.
std::string_view json_escape(unsigned char byte, std::array<char, 6>& room);

// Hands `put` the pieces of `text` escaped as the inside of a JSON string,
// quotes excluded, with the escapes of `json_escape`; nothing is allocated.
// Text cut between two characters gives, piece after piece, the same escapes.
template <typename Put>
void put_json_string_content(std::string_view text, Put&& put) {
    std::array<char, 6> room{};
    std::size_t plain = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') {
            continue;
        }
        put(text.substr(plain, at - plain));
        put(json_escape(byte, room));
        plain = at + 1;
    }
    put(text.substr(plain));
}

// Hands `put` the pieces of `text` written as a JSON string, quotes
// included, with the escapes of `json_escape`; nothing is allocated.
template <typename Put>
void put_json_string(std::string_view text, Put&& put) {
    put(std::string_view("\""));
    put_json_string_content(text, put);
    put(std::string_view("\""));
}

}  // namespace talvirune
