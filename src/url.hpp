// The encodings of what a request's URL carries: a path segment and the
// query pairs.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvirune {

// Query pairs, sent in order.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// `text` as one URL path segment: every byte but ASCII letters, digits and
// "-._~" percent-encoded with upper-case hexadecimal digits.
std::string path_segment(std::string_view text);

// "?name=value&..." form-encoded in order (space as "+"); empty without pairs.
std::string query_string(const QueryPairs& query);

}  // namespace talvirune
