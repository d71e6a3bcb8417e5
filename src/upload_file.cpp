// The file an upload sends, opened once and checked where a caller may read
// only some folders, and the name and media type of its part.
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

bool is_allowed(const struct stat& folder, const std::vector<AllowedFolder>& folders) {
    return std::any_of(folders.begin(), folders.end(), [&](const AllowedFolder& allowed) {
        return allowed.is(folder.st_dev, folder.st_ino);
    });
}

bool same_file(const struct stat& one, const struct stat& other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

// Whether the folder open as `folder` is one of `folders` or lies below one.
// It climbs by "..", which is a folder's real parent whatever path led to
// it, up to the root, whose ".." is itself: no path is looked up again, so
// nothing put at a path meanwhile counts.
bool lies_inside(int folder, const std::vector<AllowedFolder>& folders) {
    struct stat status {};
    if (::fstat(folder, &status) != 0) {
        return false;
    }
    UniqueFd climbed;
    while (!is_allowed(status, folders)) {
        UniqueFd parent(::openat(folder, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat above {};
        if (parent.get() < 0 || ::fstat(parent.get(), &above) != 0 || same_file(above, status)) {
            return false;
        }
        climbed = std::move(parent);
        folder = climbed.get();
        status = above;
    }
    return true;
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

// Whether the file open as `found` is, or lies in, a folder of `folders`
// or below one. A file that is not a folder is looked for in the folder its
// real path names, which must hold that very file under its name: a folder
// swapped in on the way holds another, and allows nothing.
bool found_inside(int found, const std::vector<AllowedFolder>& folders) {
    struct stat status {};
    if (::fstat(found, &status) != 0) {
        return false;
    }
    if (S_ISDIR(status.st_mode)) {
        return lies_inside(found, folders);
    }
    const auto real = real_path(found);
    if (!real) {
        return false;
    }
    const UniqueFd holder(::open(real->parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat entry {};
    return holder.get() >= 0 &&
           ::fstatat(holder.get(), real->filename().c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(entry, status) && lies_inside(holder.get(), folders);
}

// Said to be missing only when the folder `path` names lies below the
// folders and holds no such entry, not even a broken link: elsewhere, a
// caller must not learn what exists.
CliError unopened(const fs::path& path, const std::vector<AllowedFolder>& folders) {
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const UniqueFd folder(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat entry {};
    const bool missing = folder.get() >= 0 && lies_inside(folder.get(), folders) &&
                         ::fstatat(folder.get(), path.filename().c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 &&
                         errno == ENOENT;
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
Result<UniqueFd> read_inside(const fs::path& path, const std::vector<AllowedFolder>& folders) {
    const UniqueFd found(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (found.get() < 0) {
        return unopened(path, folders);
    }
    if (!found_inside(found.get(), folders)) {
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

// The media type that a file's extension (in any case) names.
std::string_view media_type_for(std::string_view extension) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 32> kTypes{{
        {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
        {"jpe", "image/jpeg"},        {"png", "image/png"},
        {"gif", "image/gif"},         {"webp", "image/webp"},
        {"avif", "image/avif"},       {"heic", "image/heic"},
        {"heif", "image/heif"},       {"bmp", "image/bmp"},
        {"tif", "image/tiff"},        {"tiff", "image/tiff"},
        {"svg", "image/svg+xml"},     {"ico", "image/vnd.microsoft.icon"},
        {"jxl", "image/jxl"},         {"pdf", "application/pdf"},
        {"json", "application/json"}, {"xml", "application/xml"},
        {"zip", "application/zip"},   {"gz", "application/gzip"},
        {"txt", "text/plain"},        {"csv", "text/csv"},
        {"html", "text/html"},        {"htm", "text/html"},
        {"css", "text/css"},          {"js", "text/javascript"},
        {"mp4", "video/mp4"},         {"webm", "video/webm"},
        {"mov", "video/quicktime"},   {"mp3", "audio/mpeg"},
        {"wav", "audio/wav"},         {"ogg", "audio/ogg"},
    }};
    const std::string lower = ascii_lower(extension);
    for (const auto& [known, type] : kTypes) {
        if (known == lower) {
            return type;
        }
    }
    return "application/octet-stream";
}

}  // namespace

std::optional<AllowedFolder> AllowedFolder::named(const fs::path& path) {
    auto held = std::make_shared<const UniqueFd>(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat status {};
    if (held->get() < 0 || ::fstat(held->get(), &status) != 0) {
        return std::nullopt;
    }
    auto real = real_path(held->get());
    if (!real) {
        return std::nullopt;
    }
    return AllowedFolder(std::move(held), std::move(*real), status.st_dev, status.st_ino);
}

AllowedFolder::AllowedFolder(std::shared_ptr<const UniqueFd> held, fs::path path, std::uint64_t device,
                             std::uint64_t inode)
    : held_(std::move(held)), path_(std::move(path)), device_(device), inode_(inode) {}

Result<UploadFile> UploadFile::open(const fs::path& path,
                                    const std::optional<std::vector<AllowedFolder>>& folders) {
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

std::string UploadFile::part_name() const {
    std::string name = path_.filename().native();
    return name.empty() || !is_utf8(name) ? "image.jpg" : name;
}

std::string UploadFile::media_type() const {
    const std::string extension = path_.extension().native();
    const bool usable = extension.size() > 1 && is_utf8(extension);
    return std::string(usable ? media_type_for(std::string_view(extension).substr(1))
                              : "application/octet-stream");
}

}  // namespace talvirune
