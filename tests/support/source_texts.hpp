// The program's own files read as text, for the tests that keep the guide
// and the README true to the program.
#pragma once

#include <string>

namespace talvirune::support {

// The file at `relative` under the source tree.
std::string read_source(const std::string& relative);

}  // namespace talvirune::support
