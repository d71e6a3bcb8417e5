// The token file: where it lies, read only when its folder and itself are
// the user's own, written whole through a private temporary file, and
// removed.
#include "token.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fd_io.hpp"
#include "messages.hpp"
#include "text.hpp"
#include "unique_fd.hpp"

namespace talvirune {
namespace {

// A token is a few hundred bytes: a larger file is not one.
constexpr std::size_t kMaxTokenBytes = std::size_t{64} * 1024;

enum class Entry { Folder, File };

CliError refused(Entry entry, std::string_view why, const std::filesystem::path& path) {
    const auto pattern = entry == Entry::Folder ? texts::kTokenFolderRefused : texts::kTokenFileRefused;
    return CliError::message(texts::fill(pattern, {why, lossy_utf8(path.native())}));
}

// An entry opened by `open_owned`; when it could not be opened, `fd` is -1
// and `error` says why.
struct OwnEntry {
    UniqueFd fd;
    int error = 0;
    mode_t mode = 0;
};

// Opens `name` in the folder `at` without following a link, and refuses it
// unless it is owned by the user.
Result<OwnEntry> open_owned(int at, const char* name, int flags, Entry entry,
                            const std::filesystem::path& shown) {
    UniqueFd fd(::openat(at, name, flags | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (fd.get() < 0) {
        const int error = errno;
        if (::fstatat(at, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
            return refused(entry, texts::kIsSymlink, shown);
        }
        return OwnEntry{std::move(fd), error};
    }
    if (::fstat(fd.get(), &status) != 0) {
        return CliError::from_errno(errno);
    }
    if (status.st_uid != ::geteuid()) {
        return refused(entry, texts::kOtherOwner, shown);
    }
    return OwnEntry{std::move(fd), 0, status.st_mode};
}

// `open_owned`, refusing also an entry writable by others, so that no other
// user can swap the token or plant one.
Result<OwnEntry> open_own(int at, const char* name, int flags, Entry entry,
                          const std::filesystem::path& shown) {
    TRY_ASSIGN(OwnEntry opened, open_owned(at, name, flags, entry, shown));
    if (opened.fd.get() >= 0 && (opened.mode & (S_IWGRP | S_IWOTH)) != 0) {
        return refused(entry, texts::kWritableByOthers, shown);
    }
    return opened;
}

Result<OwnEntry> open_folder(const std::filesystem::path& folder) {
    return open_own(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY, Entry::Folder, folder);
}

// Reads up to `kMaxTokenBytes` and one byte more, which tells a larger file.
std::optional<std::string> read_bounded(int fd) {
    std::string content;
    char buffer[4096];
    while (content.size() <= kMaxTokenBytes) {
        const std::ptrdiff_t read = read_some(fd, buffer, sizeof buffer);
        if (read == 0) {
            return content;
        }
        if (read < 0) {
            return std::nullopt;
        }
        content.append(buffer, static_cast<size_t>(read));
    }
    return content;
}

// The content of the token file at `path`, none when there is no file to
// read. Only a regular file is read: a FIFO would block the run, a device
// could feed it without end. O_NONBLOCK keeps the open itself from waiting.
Result<std::optional<std::string>> read_token_file(const std::filesystem::path& path) {
    TRY_ASSIGN(const OwnEntry folder, open_folder(path.parent_path()));
    if (folder.fd.get() < 0) {
        return std::optional<std::string>();
    }
    TRY_ASSIGN(const OwnEntry file,
               open_own(folder.fd.get(), path.filename().c_str(), O_RDONLY | O_NONBLOCK, Entry::File, path));
    struct stat status {};
    if (file.fd.get() < 0 || ::fstat(file.fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::optional<std::string>();
    }
    auto content = read_bounded(file.fd.get());
    if (content && content->size() > kMaxTokenBytes) {
        return refused(Entry::File, texts::kTokenTooLarge, path);
    }
    return content;
}

// The token a file holds: its content without surrounding white space.
std::optional<std::string_view> token_in(const std::optional<std::string>& content) {
    if (!content || !is_utf8(*content)) {
        return std::nullopt;
    }
    return trim_unicode_space(*content);
}

// The temporary files of a save: this prefix, then eight random letters or
// digits.
constexpr std::string_view kTemporaryPrefix = ".token.";
constexpr std::size_t kRandomLetters = 8;

Result<std::string> temporary_name() {
    auto letters = random_alphanumerics(kRandomLetters);
    if (!letters) {
        return CliError::from_errno(errno);
    }
    return std::string(kTemporaryPrefix) + *letters;
}

bool is_temporary_name(std::string_view name) {
    return name.size() == kTemporaryPrefix.size() + kRandomLetters && name.starts_with(kTemporaryPrefix) &&
           name.find_first_not_of(kAlphanumerics, kTemporaryPrefix.size()) == std::string_view::npos;
}

// Every save holds its temporary file locked for as long as the file may
// have a name, and the lock goes with the process, killed or not: a
// temporary file nobody holds is what a killed save left. False when a
// cleaning took the file between its creation and the lock, leaving it no
// name.
Result<bool> lock_own_temporary(int file) {
    struct stat status {};
    if (::flock(file, LOCK_EX) != 0 || ::fstat(file, &status) != 0) {
        return CliError::from_errno(errno);
    }
    return status.st_nlink > 0;
}

// Creates a file of a name no other has in `folder`, for this user alone,
// and locks it.
Result<std::pair<UniqueFd, std::string>> create_temporary(int folder) {
    for (;;) {
        TRY_ASSIGN(std::string name, temporary_name());
        UniqueFd file(
            ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.get() < 0 && errno != EEXIST) {
            return CliError::from_errno(errno);
        }
        if (file.get() >= 0) {
            TRY_ASSIGN(const bool named, lock_own_temporary(file.get()));
            if (named) {
                return std::pair{std::move(file), std::move(name)};
            }
        }
    }
}

// A file in `folder` that has no name, for this user alone, locked as a
// temporary file is before it gets one; none where the file system or the
// kernel has no such files.
Result<std::optional<UniqueFd>> create_unnamed(int folder) {
    UniqueFd file(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (file.get() < 0) {
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
            return std::optional<UniqueFd>();
        }
        return CliError::from_errno(errno);
    }
    if (::flock(file.get(), LOCK_EX) != 0) {
        return CliError::from_errno(errno);
    }
    return std::optional<UniqueFd>(std::move(file));
}

// Gives the unnamed file `self` (its /proc/self/fd path) the name `name`
// in `folder`; the error number when that fails (EEXIST: linkat replaces
// nothing).
int link_unnamed(const std::string& self, int folder, const char* name) {
    return ::linkat(AT_FDCWD, self.c_str(), folder, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// Gives the unnamed file `self` a temporary name of its own in `folder`.
Result<std::string> link_temporary(const std::string& self, int folder) {
    for (;;) {
        TRY_ASSIGN(std::string name, temporary_name());
        const int error = link_unnamed(self, folder, name.c_str());
        if (error == 0) {
            return name;
        }
        if (error != EEXIST) {
            return CliError::from_errno(error);
        }
    }
}

// Removes from `folder` the file `name` when it is a regular file that no
// save holds: a token's copy that was never revoked. Anything else of that
// name is left as it is.
Status remove_if_left(int folder, const char* name) {
    struct stat status {};
    if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) {
        return Done{};
    }
    const UniqueFd file(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    const bool left = file.get() >= 0 && ::flock(file.get(), LOCK_EX | LOCK_NB) == 0;
    if (left && ::unlinkat(folder, name, 0) != 0 && errno != ENOENT) {
        return CliError::from_errno(errno);
    }
    return Done{};
}

struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};
using Directory = std::unique_ptr<DIR, DirectoryCloser>;

Result<Directory> list_folder(int folder) {
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
        return CliError::from_errno(errno);
    }
    Directory directory(::fdopendir(listing));
    if (!directory) {
        const int error = errno;
        ::close(listing);
        return CliError::from_errno(error);
    }
    return directory;
}

Status remove_temporaries(int folder) {
    TRY_ASSIGN(const Directory directory, list_folder(folder));
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(directory.get());
        if (entry == nullptr) {
            return errno == 0 ? Status(Done{}) : CliError::from_errno(errno);
        }
        if (is_temporary_name(entry->d_name)) {
            TRY(remove_if_left(folder, entry->d_name));
        }
    }
}

// Holds back the signals that usually end a run (Ctrl-C, kill, a closed
// terminal) while it lives, so that none can stop the run between creating
// the temporary file and renaming it: that would leave a live token behind
// that nothing removes. A signal that arrived meanwhile is delivered when the
// block ends.
class SignalBlock {
public:
    SignalBlock() {
        sigset_t ending;
        sigemptyset(&ending);
        for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
            sigaddset(&ending, signal);
        }
        ::sigprocmask(SIG_BLOCK, &ending, &previous_);
    }
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;
    ~SignalBlock() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_{};
};

// Makes the file `fd` the user's alone and writes `token` to it, down to the
// disk.
Status write_private(int fd, std::string_view token) {
    if (::fchmod(fd, 0600) != 0 || !write_all(fd, token) || ::fsync(fd) != 0) {
        return CliError::from_errno(errno);
    }
    return Done{};
}

// Renames the temporary file `temporary` of `folder` over `name`, or
// removes it when that fails.
Status rename_over(int folder, const std::string& temporary, const char* name) {
    if (::renameat(folder, temporary.c_str(), folder, name) != 0) {
        const int saved = errno;
        ::unlinkat(folder, temporary.c_str(), 0);
        return CliError::from_errno(saved);
    }
    return Done{};
}

// Writes `token` to a new private file in `folder`, then renames it over
// the token file `name`, so that readers see the old token or the new one,
// never a part. The temporary name is there from the start.
Status replace_through_name(int folder, const char* name, std::string_view token) {
    TRY_ASSIGN(auto temporary, create_temporary(folder));
    auto& [file, temporary_name] = temporary;
    if (auto written = write_private(file.get(), token); !written) {
        ::unlinkat(folder, temporary_name.c_str(), 0);
        return written;
    }
    return rename_over(folder, temporary_name, name);
}

// Writes `token` to a private file of `folder` that has no name yet, so
// that a run killed meanwhile, even by SIGKILL, leaves no copy behind, then
// links it in as `name`. linkat replaces nothing: over an old token file
// the new one gets a temporary name for the instant of a rename, and
// readers see the old token or the new one, never a part. Without unnamed
// files (or without /proc to link one through), the temporary name is
// there from the start.
Status replace_file(int folder, const char* name, std::string_view token) {
    const SignalBlock no_ending_signal;
    TRY_ASSIGN(const std::optional<UniqueFd> unnamed, create_unnamed(folder));
    if (!unnamed) {
        return replace_through_name(folder, name, token);
    }
    TRY(write_private(unnamed->get(), token));
    const std::string self = "/proc/self/fd/" + std::to_string(unnamed->get());
    const int error = link_unnamed(self, folder, name);
    if (error == ENOENT) {
        return replace_through_name(folder, name, token);
    }
    if (error != EEXIST) {
        return error == 0 ? Status(Done{}) : CliError::from_errno(error);
    }
    TRY_ASSIGN(const std::string temporary, link_temporary(self, folder));
    return rename_over(folder, temporary, name);
}

// The existing token folder, opened for saving. A link or a folder of
// another user is refused; one of the user's own is narrowed to 0700, so
// that from now on nobody else can change what it holds.
Result<UniqueFd> narrowed_folder(const std::filesystem::path& folder) {
    TRY_ASSIGN(OwnEntry opened,
               open_owned(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY, Entry::Folder, folder));
    if (opened.fd.get() < 0) {
        return CliError::from_errno(opened.error);
    }
    if (::fchmod(opened.fd.get(), 0700) != 0) {
        return CliError::from_errno(errno);
    }
    return std::move(opened.fd);
}

// The token folder, created when missing, then as `narrowed_folder`.
Result<UniqueFd> saving_folder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder.parent_path(), error);
    if (error) {
        return CliError::from_system(error);
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return CliError::from_errno(errno);
    }
    return narrowed_folder(folder);
}

// Whether the missing `folder` could be made: its nearest existing ancestor
// is a folder this user may write to. Nothing is created.
Status can_create(const std::filesystem::path& folder) {
    std::filesystem::path existing = folder.parent_path();
    struct stat status {};
    while (!existing.empty() && ::stat(existing.c_str(), &status) != 0) {
        if (errno != ENOENT) {
            return CliError::from_errno(errno);
        }
        existing = existing.parent_path();
    }
    if (!existing.empty() && !S_ISDIR(status.st_mode)) {
        return CliError::from_errno(ENOTDIR);
    }
    const char* at = existing.empty() ? "." : existing.c_str();
    if (::faccessat(AT_FDCWD, at, W_OK | X_OK, AT_EACCESS) != 0) {
        return CliError::from_errno(errno);
    }
    return Done{};
}

// What would stop the rename that saves the token, found before there is a
// token to lose: a folder in its place. Any other old file is replaced
// whole, never followed, when the token is saved.
Status check_token_entry(int folder, const char* name) {
    struct stat status {};
    if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? Status(Done{}) : CliError::from_errno(errno);
    }
    if (S_ISDIR(status.st_mode)) {
        return CliError::from_errno(EISDIR);
    }
    return Done{};
}

// Deletes the token file at `path`; a missing file or folder is fine.
Status remove_token_file(const std::filesystem::path& path) {
    TRY_ASSIGN(const OwnEntry folder, open_folder(path.parent_path()));
    if (folder.fd.get() < 0) {
        return folder.error == ENOENT ? Status(Done{}) : CliError::from_errno(folder.error);
    }
    if (::unlinkat(folder.fd.get(), path.filename().c_str(), 0) != 0 && errno != ENOENT) {
        return CliError::from_errno(errno);
    }
    return Done{};
}

// `HOME` joined with ".config"; fails when `HOME` is not set.
Result<std::filesystem::path> home_config() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) {
        return CliError::message(std::string(texts::kNoHome));
    }
    return std::filesystem::path(home) / ".config";
}

}  // namespace

Result<TokenStore> TokenStore::default_location() {
    std::filesystem::path folder;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && *xdg != '\0') {
        folder = xdg;
    } else {
        TRY_ASSIGN(folder, home_config());
    }
    return TokenStore(folder / "talvirune" / "token");
}

Result<std::string> TokenStore::load() const {
    TRY_ASSIGN(const auto content, read_token_file(path_));
    const auto token = token_in(content);
    if (!token) {
        return CliError::message(std::string(texts::kNoToken));
    }
    if (token->empty()) {
        return CliError::message(std::string(texts::kEmptyToken));
    }
    return std::string(*token);
}

Status TokenStore::prepare_save() const {
    const std::filesystem::path folder = path_.parent_path();
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) {
        return errno == ENOENT ? can_create(folder) : CliError::from_errno(errno);
    }
    TRY_ASSIGN(const UniqueFd opened, narrowed_folder(folder));
    // Also false on a read-only file system, where even root cannot write.
    if (::faccessat(opened.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
        return CliError::from_errno(errno);
    }
    return check_token_entry(opened.get(), path_.filename().c_str());
}

Status TokenStore::save(std::string_view token) const {
    TRY_ASSIGN(const UniqueFd folder, saving_folder(path_.parent_path()));
    return replace_file(folder.get(), path_.filename().c_str(), token);
}

Status TokenStore::remove_leftovers() const {
    TRY_ASSIGN(const OwnEntry folder, open_folder(path_.parent_path()));
    return folder.fd.get() < 0 ? Status(Done{}) : remove_temporaries(folder.fd.get());
}

Status TokenStore::clear() const {
    TRY(read_token_file(path_));
    return remove_token_file(path_);
}

Status TokenStore::clear_if_holds(std::string_view token) const {
    TRY_ASSIGN(const auto content, read_token_file(path_));
    if (token_in(content) != token) {
        return Done{};
    }
    return remove_token_file(path_);
}

}  // namespace talvirune
