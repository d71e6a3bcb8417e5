// What a fuzz target asserts: a broken promise stops the run where the
// fuzzer sees it, whatever the build's assertions are set to.
#pragma once

#include <cstdlib>

namespace fuzzing {

// Aborts unless `condition` holds.
inline void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace fuzzing
