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
    // symbolic link, owned by the user. Reading and clearing also refuse
    // them when others may write to them, and a file past 64 KiB; saving
    // narrows the folder and replaces the file instead. Each refusal comes
    // with a message that names the entry.

    // The stored token without surrounding white space; a file past 64 KiB
    // is refused.
    Result<std::string> load() const;
    // Makes sure that `save` can keep a token, before one is asked for. As
    // `save`, refuses a folder that is not the user's own and narrows one
    // that is to 0700; fails where the folder cannot be written or a folder
    // stands in place of the file. A missing folder is not created: the
    // nearest existing one must be writable. The old file is left as it is.
    Status prepare_save() const;
    // Replaces the stored token. A missing folder is created; the folder gets
    // mode 0700, the file 0600, and the file is replaced whole: it is never
    // partly written nor, even for an instant, readable by others. An old
    // file of any kind, a link included, is replaced, never followed. A run
    // killed while it saves leaves at most a temporary file that
    // `remove_leftovers` removes, and none at all when there was no token
    // file yet and the file system has unnamed files.
    Status save(std::string_view token) const;
    // Deletes the file; a missing file is fine. A file that `load` refuses
    // is refused here too, and left in place: the token it may hold was
    // never revoked.
    Status clear() const;
    // Deletes the file only while it still holds `token`: a sign-in that
    // replaced it meanwhile keeps its new token.
    Status clear_if_holds(std::string_view token) const;
    // Removes from the folder the temporary files (".token." and eight
    // letters or digits) of saves that were killed midway, each a copy of a
    // token: regular files of that name that no running save holds. The
    // folder is checked as `load` checks it; one that is missing or cannot
    // be opened holds none to remove.
    Status remove_leftovers() const;

private:
    std::filesystem::path path_;
};

}  // namespace talvirune
