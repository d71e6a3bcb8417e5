// `fill`, which puts a message's variable parts in its holes.
#include "messages.hpp"

#include <cstddef>

namespace talvirune::texts {

// Copies the pattern left to right in one pass, swapping a part in at each hole; parts beyond the
// last hole are dropped.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> parts) {
    constexpr std::string_view kHole = "{}";
    std::string text;
    std::size_t from = 0;
    for (const std::string_view part : parts) {
        // Only the pattern is searched, so a "{}" inside a part stays as text.
        const std::size_t hole = pattern.find(kHole, from);
        if (hole == std::string_view::npos) {
            break;
        }
        text.append(pattern.substr(from, hole - from)).append(part);
        from = hole + kHole.size();
    }
    text.append(pattern.substr(from));
    return text;
}

}  // namespace talvirune::texts
