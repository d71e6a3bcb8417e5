/*
 * Gives the tests files and folders to work on, results as comparable text, and child processes to
 * run code in. A program run prepares its strings and paths before the fork, so that the child
 * only redirects descriptors, sets limits and executes; captured output comes back through files.
 * Checks run in a forked copy of the test send their report through a pipe instead, and an empty
 * report means success. The private world builds on that second way, once the parent has made the
 * certificates.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "args.hpp"
#include "error_text.hpp"

namespace talvirune::support {
namespace {

// The user and group id the unprivileged checks take on, and the owner their files are given.
constexpr uid_t kNobody = 65534;

// In the forked child: points descriptors 1 and 2 where `output` says.
// Only async-signal-safe calls.
bool direct_output(Output output, const std::string& out_path, const std::string& err_path, int pipe_end) {
    switch (output) {
    case Output::Captured: {
        // dup2 does not pass on close-on-exec: the copies at 1 and 2 survive the exec while these
        // descriptors close with it.
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        return out >= 0 && err >= 0 && ::dup2(out, 1) == 1 && ::dup2(err, 2) == 2;
    }
    case Output::Closed:
        return ::close(1) == 0 && ::close(2) == 0;
    case Output::BrokenPipe:
        return ::dup2(pipe_end, 1) == 1 && ::dup2(pipe_end, 2) == 2;
    case Output::Full: {
        // Every write to /dev/full fails with ENOSPC. Standard error still goes to a file, so what
        // the program says about the failure can be read.
        const int out = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        return out >= 0 && err >= 0 && ::dup2(out, 1) == 1 && ::dup2(err, 2) == 2;
    }
    }
    return false;
}

// The "detail" string of `printed`, or `otherwise` and `printed` whole.
std::string detail_of(const Json& printed, const char* otherwise) {
    // For a value that is no object, end() stands for "not found", which leads to the whole dump
    // below.
    const auto field = printed.is_object() ? printed.find("detail") : printed.end();
    if (field != printed.end() && field->is_string()) {
        return field->get<std::string>();
    }
    std::string text = otherwise;
    text += printed.dump();
    return text;
}

}  // namespace

TempDir::TempDir() {
    // mkdtemp replaces the six X in place, so the string must be writable and holds the folder's
    // real name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "talvirune-test.XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // Errors are collected here rather than thrown, since an exception leaving a destructor ends
    // the test program.
    std::error_code ignored;
    // Tests narrow permissions; widen them again so that removal can enter.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const std::filesystem::path& path) {
    // A file that cannot be opened reads as empty text, so a missing file and an empty one look
    // the same to the caller.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

unsigned mode_of(const std::filesystem::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    // Drops the file type but keeps the set-id and sticky bits: 0100600 gives 0600. When stat
    // fails, the zeroed struct gives 0.
    return status.st_mode & 07777U;
}

std::set<std::string> entries(const std::filesystem::path& folder) {
    std::set<std::string> names;
    std::error_code ignored;
    // A folder that is missing or cannot be opened gives an empty set, not an error.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        names.insert(entry.path().filename().native());
    }
    return names;
}

std::vector<AllowedFolder> allowed_folders(const std::vector<std::filesystem::path>& paths) {
    std::vector<AllowedFolder> folders;
    for (const auto& path : paths) {
        auto folder = AllowedFolder::named(path);
        EXPECT_TRUE(folder) << path;
        // A path that failed the expectation is left out, so the result can be shorter than
        // `paths`.
        if (folder) {
            folders.push_back(std::move(*folder));
        }
    }
    return folders;
}

Context test_context(const std::string& origin, const std::filesystem::path& folder) {
    return Context{origin, TokenStore(folder / "talvirune" / "token"), std::chrono::seconds(10)};
}

Json outcome(const Result<Document>& result) {
    return result ? result->to_json() : error_json(result.error());
}

std::string detail(const CliError& error) {
    return detail_of(error_json(error), "");
}

std::string detail(const Result<Document>& result) {
    // The prefix sets a success without a "detail" string apart from an error's text; a success
    // that has one compares by that string alone.
    return result ? detail_of(result->to_json(), "success: ") : detail(result.error());
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final newline adds no empty line: "a\nb\n" gives a and b, while "a\n\nb" keeps the empty
    // line between them.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string nested(size_t depth, std::string_view open, std::string_view close) {
    std::string text;
    text.reserve(depth * (open.size() + close.size()));
    for (size_t i = 0; i < depth; ++i) {
        text += open;
    }
    for (size_t i = 0; i < depth; ++i) {
        text += close;
    }
    return text;
}

std::vector<std::string> split_words(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    // Kept apart from `word` being empty, so that '' gives an empty word while repeated spaces
    // give none. Quotes may also open inside a word: a'b c'd is the one word "ab cd". An unclosed
    // quote runs to the end of the line.
    bool in_word = false;
    bool quoted = false;
    for (const char c : line) {
        if (c == '\'') {
            quoted = !quoted;
            in_word = true;
        } else if (c == ' ' && !quoted) {
            if (in_word) {
                words.push_back(std::exchange(word, {}));
            }
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) {
        words.push_back(word);
    }
    return words;
}

Result<Command> parse_command(std::string_view line) {
    // The parser expects the program's name first, as in a real argv.
    std::vector<std::string> words{"talvirune"};
    for (std::string& word : split_words(line)) {
        words.push_back(std::move(word));
    }
    const std::vector<const char*> argv = argv_of(words);
    auto parsed = Cli::try_parse(static_cast<int>(argv.size()), argv.data());
    if (const auto* exit = std::get_if<ParseExit>(&parsed)) {
        return CliError::message("usage error: " + exit->text);
    }
    return std::get<Cli>(std::move(parsed)).command;
}

ProgramCall::ProgramCall(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                         const char* program) {
    argv_text_.push_back(program);
    argv_text_.insert(argv_text_.end(), args.begin(), args.end());
    // Pointers are taken only once the vector has all its strings: growing it later could move
    // them and leave argv_ dangling. The environment below keeps the same order.
    for (auto& arg : argv_text_) {
        argv_.push_back(arg.data());
    }
    // execve finds the end of each array by its null pointer, so both need one, even with no
    // arguments or an empty environment.
    argv_.push_back(nullptr);
    for (const auto& [name, value] : env) {
        env_text_.push_back(name + "=" + value);
    }
    for (auto& entry : env_text_) {
        envp_.push_back(entry.data());
    }
    envp_.push_back(nullptr);
}

// The first argument is also the path to run. execve does not search PATH, so `program` must be a
// path, not a bare command name.
void ProgramCall::exec() const {
    ::execve(argv_[0], argv_.data(), envp_.data());
}

ProcessResult run_program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                          const RunOptions& options) {
    // Removed with its files on return, after the output has been read into the result.
    TempDir capture;
    const std::string out_path = capture.path() / "out";
    const std::string err_path = capture.path() / "err";
    const std::string in_path = options.input ? (capture.path() / "in").native() : "/dev/null";
    if (options.input) {
        write_file(in_path, *options.input);
    }
    ProgramCall call(args, env, options.program);
    int pipe_ends[2] = {-1, -1};
    if (options.output == Output::BrokenPipe) {
        // No reader is left at all: the first write fails with EPIPE.
        EXPECT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
        ::close(pipe_ends[0]);
    }

    ProcessResult result;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls until the program replaces this copy.
        ::signal(SIGPIPE, SIG_DFL);
        const int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
        const auto limit_value = options.address_space.value_or(RLIM_INFINITY);
        // Soft and hard limit are equal, so an unprivileged program cannot raise its own limit
        // again.
        const rlimit limit{limit_value, limit_value};
        // Any failed step, the exec included, ends in status 127. _exit leaves out exit handlers
        // and the stdio buffers copied from the parent, which would otherwise run or be written
        // twice.
        if (in >= 0 && ::dup2(in, 0) == 0 &&
            direct_output(options.output, out_path, err_path, pipe_ends[1]) &&
            (!options.address_space || ::setrlimit(RLIMIT_AS, &limit) == 0)) {
            call.exec();
        }
        ::_exit(127);
    }
    if (pipe_ends[1] >= 0) {
        ::close(pipe_ends[1]);
    }
    // When fork fails, pid is -1 and the status keeps its initial -1.
    if (pid > 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A program ended by SIGSEGV, signal 11, gives 139.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // The output lies in files, so a program that prints a lot does not block on a full pipe while
    // the parent waits for its end.
    if (options.output == Output::Captured) {
        result.out = read_file(out_path);
    }
    if (options.output == Output::Captured || options.output == Output::Full) {
        result.err = read_file(err_path);
    }
    return result;
}

std::string in_child(const std::function<std::string()>& body) {
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) {
        return "pipe failed";
    }
    // Text still buffered would be copied into the child, which could then print it a second time.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A child stuck on a lock some other thread held at the fork ends
        // here instead of hanging the suite.
        ::alarm(60);
        ::close(channel[0]);
        // What `body` changes in memory stays in the child; only its returned string crosses the
        // pipe.
        const std::string report = body();
        (void)!::write(channel[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(channel[1]);
    // With the parent's write end closed, read gives 0 once the child's end is closed too. Reading
    // comes before waitpid because a report larger than the pipe's buffer would otherwise leave
    // both sides waiting.
    std::string report;
    char buffer[4096];
    for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) > 0;) {
        report.append(buffer, static_cast<size_t>(got));
    }
    ::close(channel[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Makes even an empty report count as a failure when the child was killed: ended by the alarm,
    // SIGALRM, it gives wait status 14.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        report += "child ended abnormally (wait status " + std::to_string(status) + ")";
    }
    return report;
}

bool loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
    // The first ioctl reads the interface's flags, the comma expression adds IFF_UP, and the
    // second writes them back, so flags already set stay set. The socket carries no traffic; it
    // only gives ioctl a descriptor.
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP),
                     ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    ::close(fd);
    return up;
}

std::string drop_privileges() {
    if (::geteuid() != 0) {
        return {};
    }
    // The user id goes last, because changing groups needs the privileges it gives up. Real,
    // effective and saved ids all change, so the process cannot switch back to root.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
        return "cannot become nobody";
    }
    return {};
}

void give_to_checker(const std::filesystem::path& path) {
    // Without root, drop_privileges changes no user either, so the owner can stay as it is.
    if (::geteuid() != 0) {
        return;
    }
    (void)!::lchown(path.c_str(), kNobody, kNobody);
    // lchown changes a symbolic link itself, so a link in the tree does not hand over the file it
    // points to.
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(path, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        (void)!::lchown(it->path().c_str(), kNobody, kNobody);
    }
}

std::string in_private_world(const std::filesystem::path& pki, const std::function<std::string()>& body) {
    if (::geteuid() != 0 || std::system("command -v openssl >/dev/null") != 0) {
        return "skip: needs root for private namespaces, and openssl";
    }
    // Makes the CA, then the server's key and request, then signs that request; the && chain stops
    // at the first failure. The alternative name is given at signing, through san.cnf, since the
    // request carries none. `pki` stands between single quotes, so it may hold spaces but no
    // single quote.
    const std::string make_certs =
        "(cd '" + pki.native() +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=test-ca -keyout ca.key -out ca.pem"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=talvirune.fr"
        " -keyout server.key -out server.csr && echo subjectAltName=DNS:talvirune.fr >san.cnf"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -extfile san.cnf -out server.pem) >/dev/null 2>&1";
    if (std::system(make_certs.c_str()) != 0) {
        return "cannot make the certificates";
    }
    std::filesystem::create_directories(pki / "trust");
    // copy_file throws when its target exists, so each call needs a fresh `pki`.
    std::filesystem::copy_file(pki / "ca.pem", pki / "trust" / "ca-certificates.crt");
    write_file(pki / "hosts", "127.0.0.1 talvirune.fr\n");
    write_file(pki / "home" / ".config" / "talvirune" / "token", "tok");
    // The mounts belong to the child's namespaces and vanish with it; the test process keeps its
    // own hosts file and certificates.
    return in_child([&]() -> std::string {
        if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount((pki / "trust").c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0 ||
            ::mount((pki / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
            !loopback_up()) {
            return "skip: cannot set up private namespaces";
        }
        // The new network namespace has its own loopback, so a server listening in the parent
        // cannot be reached: `body` must start its own.
        return body();
    });
}

}  // namespace talvirune::support
