// The file an upload sends, opened once: what was checked of it is what is
// read, whatever its path points to meanwhile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "lib.hpp"
#include "unique_fd.hpp"

namespace talvirune {

class UploadFile {
public:
    // `path` opened for reading. Without `folders`, as the command line
    // takes it: any regular file, "Fichier introuvable" for anything else
    // and the system's error when it cannot be read. With them, for a
    // caller who may not read everything: the file must lie, every link
    // resolved, below one of `folders` (resolved now; none allows nothing)
    // and begin as a JPEG, PNG, GIF or WebP image; anything else fails as
    // `CliError::Fault::Usage`, and nothing outside them is opened.
    static Result<UploadFile> open(const std::filesystem::path& path,
                                   const std::optional<std::vector<std::filesystem::path>>& folders);

    int fd() const { return fd_.get(); }
    // Its size at opening: what an upload announces.
    std::int64_t size() const { return size_; }
    // As given: what names the upload's part and its messages.
    const std::filesystem::path& path() const { return path_; }

private:
    UploadFile(UniqueFd fd, std::int64_t size, std::filesystem::path path);

    UniqueFd fd_;
    std::int64_t size_;
    std::filesystem::path path_;
};

}  // namespace talvirune
