#include "token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace talvirune {
namespace {

constexpr const char* kNoToken =
    "Aucun jeton. Lance une fois : talvirune login --email EMAIL --password MOT_DE_PASSE";
constexpr const char* kEmptyToken = "Le fichier de jeton est vide. Relance talvirune login.";

// Closes the descriptor it owns.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    // Closes now, reporting the error that a deferred write may surface here.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    // Only a regular file is read: a FIFO would block the run, a device
    // could feed it without end. O_NONBLOCK keeps the open itself from waiting.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat status {};
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t read = ::read(file.get(), buffer, sizeof buffer);
        if (read == 0) {
            return content;
        }
        if (read < 0 && errno != EINTR) {
            return std::nullopt;
        }
        if (read > 0) {
            content.append(buffer, static_cast<size_t>(read));
        }
    }
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0 && errno != EINTR) {
            return false;
        }
        if (written > 0) {
            data.remove_prefix(static_cast<size_t>(written));
        }
    }
    return true;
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

// Writes `token` to a new private file beside `target`, then renames it over
// `target`, so that readers see the old token or the new one, never a part.
Status replace_file(const std::filesystem::path& target, std::string_view token) {
    const SignalBlock no_ending_signal;
    std::string temporary = (target.parent_path() / ".token.XXXXXX").native();
    FileDescriptor file(::mkstemp(temporary.data()));
    if (file.get() < 0) {
        return CliError::from_errno(errno);
    }
    const bool written = ::fchmod(file.get(), 0600) == 0 && write_all(file.get(), token) &&
                         ::fsync(file.get()) == 0 && file.close() &&
                         ::rename(temporary.c_str(), target.c_str()) == 0;
    if (!written) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        return CliError::from_errno(saved);
    }
    return Done{};
}

// `HOME` joined with ".config"; fails when `HOME` is not set.
Result<std::filesystem::path> home_config() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) {
        return CliError::message("La variable HOME est introuvable.");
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
    const auto content = read_whole_file(path_);
    if (!content || !is_utf8(*content)) {
        return CliError::message(kNoToken);
    }
    const std::string_view token = trim_unicode_space(*content);
    if (token.empty()) {
        return CliError::message(kEmptyToken);
    }
    return std::string(token);
}

Status TokenStore::save(std::string_view token) const {
    const std::filesystem::path folder = path_.parent_path();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        return CliError::from_system(error);
    }
    if (::chmod(folder.c_str(), 0700) != 0) {
        return CliError::from_errno(errno);
    }
    return replace_file(path_, token);
}

Status TokenStore::clear() const {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
        return CliError::from_errno(errno);
    }
    return Done{};
}

}  // namespace talvirune
