// `Json`, the tree of values the programs build themselves (schemas,
// request bodies, errors) and read small texts into: nlohmann's, named
// here once so that a module needing only the type needs nothing else.
#pragma once

#include <nlohmann/json.hpp>

namespace talvirune {

using Json = nlohmann::json;

}  // namespace talvirune
