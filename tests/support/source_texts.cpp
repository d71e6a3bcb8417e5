/*
 * Resolves a path against the TALVIRUNE_SOURCE_DIR macro and returns that file's bytes unchanged.
 */
#include "source_texts.hpp"

#include <filesystem>

#include "test_support.hpp"

namespace talvirune::support {

std::string read_source(const std::string& relative) {
    return read_file(std::filesystem::path(TALVIRUNE_SOURCE_DIR) / relative);
}

}  // namespace talvirune::support
