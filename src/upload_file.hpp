// The file an upload sends, opened once: what was checked of it is what is
// read, whatever its path points to meanwhile; the folders it may lie in;
// the name and media type its part is sent with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib.hpp"
#include "unique_fd.hpp"

namespace talvirune {

// A folder an upload may read from, as it was when it was named: what
// allows is that very folder, by its device and inode, not its path, so that
// a link or another folder put at the path later allows nothing, while the
// folder moved elsewhere still does. It is held open (without reading) for
// as long as it allows, so that its inode number cannot be given to another
// file meanwhile; the file system that holds it cannot be unmounted then.
class AllowedFolder {
public:
    // The folder that `path` names now, every link resolved, or nothing when
    // it names none.
    static std::optional<AllowedFolder> named(const std::filesystem::path& path);

    // Where it was when named, every link resolved: what descriptions show.
    const std::filesystem::path& path() const { return path_; }
    // The name the upload's part gives the file: its path's last part, or
    // "image.jpg" when that is empty or not UTF-8.
    std::string part_name() const;
    // Its media type, guessed from the extension (in any case);
    // "application/octet-stream" for one not known.
    std::string media_type() const;
    bool is(std::uint64_t device, std::uint64_t inode) const { return device == device_ && inode == inode_; }

private:
    AllowedFolder(std::shared_ptr<const UniqueFd> held, std::filesystem::path path, std::uint64_t device,
                  std::uint64_t inode);

    std::shared_ptr<const UniqueFd> held_;
    std::filesystem::path path_;
    std::uint64_t device_;
    std::uint64_t inode_;
};

class UploadFile {
public:
    // `path` opened for reading. Without `folders`, as the command line
    // takes it: any regular file, "Fichier introuvable" for anything else
    // and the system's error when it cannot be read. With them, for a
    // caller who may not read everything: the file must lie, every link
    // resolved, in one of `folders` or below it (none allows nothing) and
    // begin as a JPEG, PNG, GIF or WebP image; anything else fails as
    // `CliError::Fault::Usage`, and nothing outside them is opened.
    static Result<UploadFile> open(const std::filesystem::path& path,
                                   const std::optional<std::vector<AllowedFolder>>& folders);

    int fd() const { return fd_.get(); }
    // Its size at opening: what an upload announces.
    std::int64_t size() const { return size_; }
    // As given: what names the upload's part and its messages.
    const std::filesystem::path& path() const { return path_; }
    // The name the upload's part gives the file: its path's last part, or
    // "image.jpg" when that is empty or not UTF-8.
    std::string part_name() const;
    // Its media type, guessed from the extension (in any case);
    // "application/octet-stream" for one not known.
    std::string media_type() const;

private:
    UploadFile(UniqueFd fd, std::int64_t size, std::filesystem::path path);

    UniqueFd fd_;
    std::int64_t size_;
    std::filesystem::path path_;
};

}  // namespace talvirune
