// The jq engine: the pool of warm helper processes, each started confined,
// the frames exchanged with one, and the bounds of time, memory and output
// that stop it; a program checked, or applied to a value.
#include "jq_filter.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "fd_io.hpp"
#include "jq_protocol.hpp"
#include "messages.hpp"
#include "text.hpp"
#include "unique_fd.hpp"

namespace talvirune {
namespace {

namespace fs = std::filesystem;
namespace protocol = jq_protocol;
using Clock = std::chrono::steady_clock;

constexpr auto kTimeLimit = std::chrono::seconds(2);
constexpr auto kPollSlice = std::chrono::milliseconds(50);
constexpr std::size_t kMaxValueBytes = std::size_t{16} << 20U;
constexpr std::size_t kIdleHelpers = 4;
// The helper sends back at most this much of one of jq's messages, and a
// few bytes more when it cuts one.
constexpr std::size_t kMaxMessageBytes = 4096 + 8;

JqFailure failure(JqFault fault, std::string_view text) {
    return {fault, CliError::message(std::string(text))};
}

// A running helper, killed and reaped when it goes unless it ended first.
class Helper {
public:
    Helper(pid_t pid, UniqueFd channel) : pid_(pid), channel_(std::move(channel)) {}
    Helper(Helper&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), channel_(std::move(other.channel_)) {}
    Helper& operator=(Helper&& other) noexcept {
        if (this != &other) {
            stop();
            pid_ = std::exchange(other.pid_, -1);
            channel_ = std::move(other.channel_);
        }
        return *this;
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;
    ~Helper() { stop(); }

    int channel() const { return channel_.get(); }

    // True when it ended by itself (it is reaped then, and its number is
    // never signalled again).
    bool ended() {
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0) {
            return false;
        }
        pid_ = -1;
        return true;
    }

private:
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        pid_ = -1;
    }

    pid_t pid_;
    UniqueFd channel_;
};

// A fresh folder, removed when this goes: the helper's working folder is
// then a removed one, where nothing can be found or made.
class EmptyFolder {
public:
    static Result<EmptyFolder> make() {
        std::error_code error;
        std::string path = (fs::temp_directory_path(error) / "talvirune-jq-XXXXXX").native();
        if (error) {
            path = "/tmp/talvirune-jq-XXXXXX";
        }
        if (::mkdtemp(path.data()) == nullptr) {
            return CliError::from_errno(errno);
        }
        return EmptyFolder(std::move(path));
    }
    EmptyFolder(EmptyFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    EmptyFolder& operator=(EmptyFolder&&) = delete;
    EmptyFolder(const EmptyFolder&) = delete;
    EmptyFolder& operator=(const EmptyFolder&) = delete;
    ~EmptyFolder() {
        if (!path_.empty()) {
            ::rmdir(path_.c_str());
        }
    }

    const std::string& path() const { return path_; }

private:
    explicit EmptyFolder(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

// What the helper's process is given: the socket as standard input,
// /dev/null as standard output and error, the empty folder, no other
// descriptor; default signal handling, nothing blocked.
class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attributes_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&actions_);
        ::posix_spawnattr_destroy(&attributes_);
    }

    // 0, or the first error number met.
    int prepare(int channel, const std::string& folder) {
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        const int steps[] = {
            ::posix_spawn_file_actions_adddup2(&actions_, channel, 0),
            ::posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0),
            ::posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0),
            ::posix_spawn_file_actions_addchdir_np(&actions_, folder.c_str()),
            ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3),
            ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
            ::posix_spawnattr_setsigmask(&attributes_, &none),
            ::posix_spawnattr_setsigdefault(&attributes_, &all),
        };
        const auto* failed =
            std::find_if(std::begin(steps), std::end(steps), [](int step) { return step != 0; });
        return failed == std::end(steps) ? 0 : *failed;
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attributes_{};
};

// posix_spawn and not fork: a fork of this threaded process could copy a
// lock another thread holds (the allocator's) into a child that then runs.
Result<Helper> start_helper(const std::string& path) {
    const auto not_started = [&path](int number) {
        return CliError::message(
            texts::fill(texts::kJqHelperNotStarted,
                        {lossy_utf8(path), std::error_code(number, std::system_category()).message()}));
    };
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return not_started(errno);
    }
    UniqueFd ours(ends[0]);
    const UniqueFd theirs(ends[1]);
    TRY_ASSIGN(const EmptyFolder folder, EmptyFolder::make());
    SpawnSetup setup;
    if (const int error = setup.prepare(theirs.get(), folder.path()); error != 0) {
        return not_started(error);
    }
    std::string program = path;
    char* arguments[] = {program.data(), nullptr};
    char* environment[] = {nullptr};
    pid_t pid = -1;
    if (const int error =
            ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attributes(), arguments, environment);
        error != 0) {
        return not_started(error);
    }
    Helper helper(pid, std::move(ours));
    if (::fcntl(helper.channel(), F_SETFL, O_NONBLOCK) != 0) {
        return not_started(errno);
    }
    return helper;
}

// Why an exchange with a helper went wrong: the helper is not used again.
enum class Broken : std::uint8_t { TimedOut, Cancelled, Lost, TooLarge };

// Waits until `fd` is ready for `events`, the deadline passes or the call
// is cancelled; none when it is ready. The wait is cut in slices so that a
// cancel is seen within one.
std::optional<Broken> wait_for(int fd, short events, Clock::time_point deadline,
                               const JqCancelled& cancelled) {
    for (;;) {
        if (cancelled && cancelled()) {
            return Broken::Cancelled;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return Broken::TimedOut;
        }
        switch (wait_until_ready(fd, events, std::min(deadline, now + kPollSlice))) {
        case Readiness::Ready:
            return std::nullopt;
        case Readiness::Failed:
            return Broken::Lost;
        case Readiness::Due:
            break;
        }
    }
}

class Exchange {
public:
    Exchange(int fd, Clock::time_point deadline, const JqCancelled& cancelled)
        : fd_(fd), deadline_(deadline), cancelled_(cancelled) {}

    std::optional<Broken> send_all(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(sent));
            } else if (errno == EAGAIN || errno == EINTR) {
                if (auto broken = wait_for(fd_, POLLOUT, deadline_, cancelled_)) {
                    return broken;
                }
            } else {
                return Broken::Lost;
            }
        }
        return std::nullopt;
    }

    std::optional<Broken> receive(char* into, std::size_t length) {
        while (length > 0) {
            const ssize_t got = ::recv(fd_, into, length, 0);
            if (got > 0) {
                into += got;
                length -= static_cast<std::size_t>(got);
            } else if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
                if (auto broken = wait_for(fd_, POLLIN, deadline_, cancelled_)) {
                    return broken;
                }
            } else {
                return Broken::Lost;
            }
        }
        return std::nullopt;
    }

private:
    int fd_;
    Clock::time_point deadline_;
    const JqCancelled& cancelled_;
};

struct Reply {
    char tag;
    std::string text;
};

// `request` sent to `helper` and its reply read, both within the time
// limit; a reply of more than `max_text` bytes is not read.
std::variant<Reply, Broken> exchange(const Helper& helper, std::string_view request, std::size_t max_text,
                                     const JqCancelled& cancelled) {
    Exchange exchange(helper.channel(), Clock::now() + kTimeLimit, cancelled);
    if (auto broken = exchange.send_all(request)) {
        return *broken;
    }
    std::string header(protocol::kHeaderBytes, '\0');
    if (auto broken = exchange.receive(header.data(), header.size())) {
        return *broken;
    }
    const std::uint64_t length = protocol::get_number(header, protocol::kHeaderBytes);
    if (length == 0) {
        return Broken::Lost;
    }
    if (length - 1 > max_text) {
        return Broken::TooLarge;
    }
    std::string body(length, '\0');
    if (auto broken = exchange.receive(body.data(), body.size())) {
        return *broken;
    }
    return Reply{body.front(), body.substr(1)};
}

std::string too_large(std::size_t bound) {
    return texts::fill(texts::kJqOutputTooLarge, {std::to_string(bound)});
}

JqFailure broken_failure(Broken broken, std::size_t bound) {
    switch (broken) {
    case Broken::TimedOut:
        return failure(JqFault::TimedOut, texts::kJqTimedOut);
    case Broken::Cancelled:
        return failure(JqFault::Cancelled, texts::kCancelled);
    case Broken::TooLarge:
        return failure(JqFault::OutputTooLarge, too_large(bound));
    case Broken::Lost:
        break;
    }
    return failure(JqFault::Helper, texts::kJqHelperLost);
}

// What a run's reply other than a value says.
JqFailure reply_failure(const Reply& reply, std::size_t bound) {
    switch (reply.tag) {
    case protocol::kCompileError:
        return {JqFault::Compile, CliError::usage(reply.text)};
    case protocol::kRuntimeError:
        return failure(JqFault::Runtime, reply.text);
    case protocol::kOutputTooLarge:
        return failure(JqFault::OutputTooLarge, too_large(bound));
    case protocol::kOutOfMemory:
        return failure(JqFault::OutOfMemory, texts::kJqOutOfMemory);
    default:
        return failure(JqFault::Helper, texts::kJqHelperLost);
    }
}

std::string run_request(std::string_view program, std::string_view json, std::size_t bound) {
    constexpr std::size_t kFixed = 8 + 4;
    std::string request = protocol::frame_start(protocol::kRun, kFixed + program.size() + json.size());
    protocol::put_number(request, bound, 8);
    protocol::put_number(request, program.size(), 4);
    request.append(program).append(json);
    return request;
}

}  // namespace

struct JqEngine::Pool {
    explicit Pool(std::string path) : helper_path(std::move(path)) {}

    // The reply of a helper to `request`, or what stopped it. A helper is
    // given back after any reply but that of memory running out, which
    // ended it.
    std::variant<Reply, JqFailure> call(std::string_view request, std::size_t max_text, std::size_t bound,
                                        const JqCancelled& cancelled) {
        auto taken = take();
        if (!taken) {
            return JqFailure{JqFault::Helper, std::move(taken.error())};
        }
        Helper helper = std::move(*taken);
        auto exchanged = exchange(helper, request, max_text, cancelled);
        if (const auto* broken = std::get_if<Broken>(&exchanged)) {
            return broken_failure(*broken, bound);
        }
        Reply reply = std::get<Reply>(std::move(exchanged));
        if (reply.tag != protocol::kOutOfMemory) {
            give_back(std::move(helper));
        }
        return reply;
    }

private:
    // The helper used last that is still there (its programs are the most
    // likely to be asked again), or a new one.
    Result<Helper> take() {
        for (;;) {
            std::optional<Helper> found;
            {
                const std::lock_guard lock(mutex);
                if (idle.empty()) {
                    break;
                }
                found.emplace(std::move(idle.back()));
                idle.pop_back();
            }
            if (!found->ended()) {
                return std::move(*found);
            }
        }
        return start_helper(helper_path);
    }

    // Past the idle helpers kept, `helper` is ended, once the lock is let go.
    void give_back(Helper helper) {
        const std::lock_guard lock(mutex);
        if (idle.size() < kIdleHelpers) {
            idle.push_back(std::move(helper));
        }
    }

    std::string helper_path;
    std::mutex mutex;
    std::vector<Helper> idle;
};

// The helper starts in its own folder: a relative path would be read from there.
JqEngine::JqEngine(const std::string& helper) {
    std::error_code error;
    const fs::path absolute = fs::absolute(helper, error);
    pool_ = std::make_unique<Pool>(error ? helper : absolute.native());
}

JqEngine::~JqEngine() = default;

Status JqEngine::check(std::string_view program, const JqCancelled& cancelled) {
    std::string request = protocol::frame_start(protocol::kCompile, program.size());
    request.append(program);
    auto called = pool_->call(request, kMaxMessageBytes, kMaxMessageBytes, cancelled);
    if (auto* failed = std::get_if<JqFailure>(&called)) {
        return std::move(failed->error);
    }
    const auto& reply = std::get<Reply>(called);
    if (reply.tag == protocol::kCompiled) {
        return Done{};
    }
    return reply_failure(reply, 0).error;
}

JqResult JqEngine::apply(std::string_view program, std::string_view json, std::size_t max_output_bytes,
                         const JqCancelled& cancelled) {
    if (json.size() > kMaxValueBytes) {
        return failure(JqFault::InputTooLarge, texts::kJqInputTooLarge);
    }
    auto called = pool_->call(run_request(program, json, max_output_bytes),
                              std::max(max_output_bytes, kMaxMessageBytes), max_output_bytes, cancelled);
    if (auto* failed = std::get_if<JqFailure>(&called)) {
        return std::move(*failed);
    }
    auto& reply = std::get<Reply>(called);
    if (reply.tag != protocol::kValue) {
        return reply_failure(reply, max_output_bytes);
    }
    // jq writes every value it makes, but not always within the
    // document's depth.
    auto value = Document::parse(reply.text);
    if (!value) {
        return failure(JqFault::Runtime, texts::kJqTooDeep);
    }
    return std::move(*value);
}

JqResult JqEngine::apply(std::string_view program, const Document& value, std::size_t max_output_bytes,
                         const JqCancelled& cancelled) {
    return apply(program, render_compact(value), max_output_bytes, cancelled);
}

Result<std::string> find_jq_helper() {
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) {
        return CliError::from_system(error);
    }
    const fs::path installed = (self.parent_path() / TALVIRUNE_JQ_HELPER_FROM_PROGRAM).lexically_normal();
    const fs::path built = self.parent_path() / installed.filename();
    const bool in_build_tree = !fs::exists(installed, error) && fs::exists(built, error);
    return (in_build_tree ? built : installed).native();
}

}  // namespace talvirune
