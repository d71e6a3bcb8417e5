// Text helpers: UTF-8 checks and repairs, Unicode white space, ASCII digits
// and case.
// It depends on no other module.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talvirune {

// True when `text` is well-formed UTF-8.
bool is_utf8(std::string_view text);
// `text` with each ill-formed UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);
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
// `text` with ASCII letters in lower case; other bytes unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace talvirune
