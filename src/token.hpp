// The token file that keeps the sign-in between runs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lib.hpp"

namespace talvirune {

// The token file at one path: every operation reads, replaces or deletes
// that very file, whatever its name.
class TokenStore {
public:
    explicit TokenStore(std::filesystem::path path) : path_(std::move(path)) {}

    // talvirune/token under `XDG_CONFIG_HOME` when set and not empty, else
    // under `$HOME/.config`; fails when `HOME` is not set.
    static Result<TokenStore> default_location();

    const std::filesystem::path& path() const { return path_; }

    // The folder and the file must be the user's own, as with ssh: not a
    // symbolic link, owned by the user, writable by nobody else. Each is
    // refused otherwise, with a message that names it.

    // The stored token without surrounding white space; a file past 64 KiB
    // is refused.
    Result<std::string> load() const;
    // Replaces the stored token. A missing folder is created; the folder gets
    // mode 0700, the file 0600, and the file is replaced whole: it is never
    // partly written nor, even for an instant, readable by others.
    Status save(std::string_view token) const;
    // Deletes the file; a missing file is fine.
    Status clear() const;
    // Deletes the file only while it still holds `token`: a sign-in that
    // replaced it meanwhile keeps its new token.
    Status clear_if_holds(std::string_view token) const;

private:
    std::filesystem::path path_;
};

}  // namespace talvirune
