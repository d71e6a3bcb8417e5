// Runs one command: from the process arguments to the printed result, through
// the command's request to the service.
#pragma once

#include "lib.hpp"

namespace talvirune {

// Runs one command from the process arguments to its printed result.
// Help, version and usage errors end the process from here (status 0 or 2).
Status run(int argc, const char* const* argv);

}  // namespace talvirune
