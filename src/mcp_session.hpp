// Serving a stream: the lines of a host read from one descriptor, each
// answered by the dispatcher, the calls run on threads of their own so that a
// slow one holds nothing else up, and every line written whole.
#pragma once

#include <cstdio>

#include "mcp.hpp"

namespace talvirune::mcp {

// Serves the lines read from the file descriptor `input` until its end,
// waiting for more when it is non-blocking, and writes each reply and a
// line feed to `output`, whole, in the order they are ready: up to
// `kCallsAtOnce` calls run at once while the lines after them are answered.
// At the end of the input the calls still running are finished and
// answered. Returns 0 then, or the error number of the write to `output`
// that failed: nothing more is read, and the calls running are stopped.
int serve(Dispatcher& dispatcher, int input, std::FILE* output);

}  // namespace talvirune::mcp
