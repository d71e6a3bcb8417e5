#include "upload_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "messages.hpp"
#include "text.hpp"

namespace talvirune {
namespace {

namespace fs = std::filesystem;

// Enough for the longest signature below, WebP's.
constexpr std::size_t kHeadBytes = 12;

CliError refusal(CliError::Fault fault, std::string_view pattern, const fs::path& path) {
    std::string text = texts::fill(pattern, {lossy_utf8(path.native())});
    return fault == CliError::Fault::Usage ? CliError::usage(std::move(text))
                                           : CliError::message(std::move(text));
}

// The size of the open file `fd`, which must be a regular file: a folder
// would be sent as an empty part, a FIFO or a device read without end.
Result<std::int64_t> regular_size(int fd, const fs::path& path, CliError::Fault fault) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        return CliError::from_errno(errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return refusal(fault, texts::kMissingFile, path);
    }
    return std::int64_t{status.st_size};
}

Result<UniqueFd> read_anywhere(const fs::path& path) {
    // Not a check of what is read, which fstat makes below, but a device
    // named by mistake is not even opened.
    std::error_code error;
    if (!fs::is_regular_file(path, error)) {
        return refusal(CliError::Fault::Local, texts::kMissingFile, path);
    }
    // O_NONBLOCK: a path swapped for a FIFO since the check must not block
    // the open.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        return CliError::from_errno(errno);
    }
    return fd;
}

// Whether `file`, with every link resolved, is one of `folders` or lies
// below one, each resolved now: component by component, so that "/a/bc"
// is not below "/a/b".
bool lies_inside(const fs::path& file, const std::vector<fs::path>& folders) {
    return std::any_of(folders.begin(), folders.end(), [&](const fs::path& folder) {
        std::error_code error;
        const fs::path resolved = fs::canonical(folder, error);
        return !error && std::mismatch(resolved.begin(), resolved.end(), file.begin(), file.end()).first ==
                             resolved.end();
    });
}

// The link through which the kernel names the file open as `fd`.
std::string descriptor_link(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// Where the file open as `fd` lies, every link resolved.
Result<fs::path> real_path(int fd) {
    std::error_code error;
    fs::path path = fs::read_symlink(descriptor_link(fd), error);
    if (error) {
        return CliError::from_system(error);
    }
    return path;
}

// Said to be missing only when the folder `path` names lies below the
// folders and holds no such entry, not even a broken link: elsewhere, a
// caller must not learn what exists.
CliError unopened(const fs::path& path, const std::vector<fs::path>& folders) {
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const UniqueFd folder(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    bool missing = false;
    if (folder.get() >= 0) {
        const auto real = real_path(folder.get());
        struct stat entry {};
        missing = real && lies_inside(*real, folders) &&
                  ::fstatat(folder.get(), path.filename().c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 &&
                  errno == ENOENT;
    }
    return refusal(CliError::Fault::Usage, missing ? texts::kMissingFile : texts::kOutsideFolders, path);
}

bool is_image(std::string_view head) {
    const auto holds = [&](std::size_t offset, std::string_view bytes) {
        return head.size() >= offset && head.substr(offset).starts_with(bytes);
    };
    return holds(0, "\xFF\xD8\xFF") || holds(0, "\x89PNG\r\n\x1A\n") || holds(0, "GIF87a") ||
           holds(0, "GIF89a") || (holds(0, "RIFF") && holds(8, "WEBP"));
}

Status check_image(int fd, const fs::path& path) {
    std::array<char, kHeadBytes> head{};
    const ssize_t read = ::pread(fd, head.data(), head.size(), 0);
    if (read < 0) {
        return CliError::from_errno(errno);
    }
    if (!is_image(std::string_view(head.data(), static_cast<std::size_t>(read)))) {
        return refusal(CliError::Fault::Usage, texts::kNotAnImage, path);
    }
    return Done{};
}

// The file is looked up once, as a bare reference (O_PATH): no driver's
// open, no FIFO's, for anything outside the folders. Where it lies and what
// it is are asked of that reference, and the file read is the one it holds,
// reopened through it, never through `path`, which may point elsewhere by
// now.
Result<UniqueFd> read_inside(const fs::path& path, const std::vector<fs::path>& folders) {
    const UniqueFd found(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (found.get() < 0) {
        return unopened(path, folders);
    }
    TRY_ASSIGN(const fs::path real, real_path(found.get()));
    if (!lies_inside(real, folders)) {
        return refusal(CliError::Fault::Usage, texts::kOutsideFolders, path);
    }
    TRY(regular_size(found.get(), path, CliError::Fault::Usage));
    UniqueFd fd(::open(descriptor_link(found.get()).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        return CliError::from_errno(errno);
    }
    TRY(check_image(fd.get(), path));
    return fd;
}

}  // namespace

Result<UploadFile> UploadFile::open(const fs::path& path,
                                    const std::optional<std::vector<fs::path>>& folders) {
    TRY_ASSIGN(UniqueFd fd, folders ? read_inside(path, *folders) : read_anywhere(path));
    TRY_ASSIGN(const std::int64_t size,
               regular_size(fd.get(), path, folders ? CliError::Fault::Usage : CliError::Fault::Local));
    // Read in blocking mode: it is a regular file.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return CliError::from_errno(errno);
    }
    return UploadFile(std::move(fd), size, path);
}

UploadFile::UploadFile(UniqueFd fd, std::int64_t size, fs::path path)
    : fd_(std::move(fd)), size_(size), path_(std::move(path)) {}

}  // namespace talvirune
