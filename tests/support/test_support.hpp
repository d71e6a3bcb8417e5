// Helpers shared by the tests: a private temporary folder, a context bound
// to the fake service, and a runner for the built program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"

namespace talvirune {

// A reply's document is compared as the value it holds.
inline bool operator==(const Document& document, const Json& value) {
    return document.to_json() == value;
}
inline void PrintTo(const Document& document, std::ostream* out) {
    *out << render(document);
}

}  // namespace talvirune

namespace talvirune::support {

// A fresh folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);
// Permission bits of `path`, as 0600.
unsigned mode_of(const std::filesystem::path& path);
// Names of the entries of `folder`, sorted.
std::set<std::string> entries(const std::filesystem::path& folder);

// The folders `paths` name now, as the server allows them; a path that
// names none fails the test.
std::vector<AllowedFolder> allowed_folders(const std::vector<std::filesystem::path>& paths);

// A context for `origin` whose token file lies under `folder`.
Context test_context(const std::string& origin, const std::filesystem::path& folder);

// What every signed-in command says without a usable token.
inline constexpr const char* kNoToken =
    "Aucun jeton. Lance une fois : talvirune login --email EMAIL --password MOT_DE_PASSE";
inline constexpr const char* kLimit = "limit doit être compris entre 1 et 100.";

// What a command gives back: its value, or the JSON its error prints as.
Json outcome(const Result<Document>& result);

// The text a check compares: the "detail" string of what is printed (the
// error's JSON, or the value of a success that has one); otherwise that
// JSON whole, after "success: " when it is a value.
std::string detail(const CliError& error);
std::string detail(const Result<Document>& result);
// For results with no JSON value: "success" or the error's detail.
template <typename T>
std::string detail(const Result<T>& result) {
    return result ? std::string("success") : detail(result.error());
}

// The lines of `text`, without their ends.
std::vector<std::string> lines_of(const std::string& text);

// `depth` copies of `open`, then as many of `close`.
std::string nested(size_t depth, std::string_view open, std::string_view close);

// The words of `line`, split at spaces; quotes ('...') keep spaces and
// allow an empty word.
std::vector<std::string> split_words(std::string_view line);
// The command the program runs for the words of `line`, or the parser's
// text as an error.
Result<Command> parse_command(std::string_view line);

// Where the program's standard output and error go.
enum class Output {
    Captured,    // to files, read back into `ProcessResult`
    Closed,      // nowhere: both descriptors closed
    BrokenPipe,  // into a pipe with no reader left
    Full,        // standard output to /dev/full, standard error captured
};

struct RunOptions {
    // The address space the program may use, in bytes; unlimited when empty.
    std::optional<std::uint64_t> address_space = std::nullopt;
    Output output = Output::Captured;
    // The program run: the command line, or the server.
    const char* program = TALVIRUNE_BINARY;
    // What standard input holds; /dev/null when not given.
    std::optional<std::string> input = std::nullopt;
};

struct ProcessResult {
    int status = -1;
    std::string out;
    std::string err;
};

// The built talvirune (or `program`) with `args` and exactly the environment `env`,
// ready for a forked child to run without allocating.
class ProgramCall {
public:
    ProgramCall(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                const char* program = TALVIRUNE_BINARY);
    ProgramCall(const ProgramCall&) = delete;
    ProgramCall& operator=(const ProgramCall&) = delete;
    // Replaces the calling process with the program; returns only on failure.
    void exec() const;

private:
    std::vector<std::string> argv_text_;
    std::vector<std::string> env_text_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
};

// Runs the built talvirune (or `options.program`) with `args` and exactly
// the environment `env`,
// SIGPIPE at its default action as a shell starts it. `status` is the exit
// status, or 128 and the number of the signal that ended the program.
ProcessResult run_program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                          const RunOptions& options = {});

// Runs `body` in a forked child and returns its report: empty when every
// check held, "skip: why" when the child cannot set up, else the failures.
// The child is ended after a minute.
std::string in_child(const std::function<std::string()>& body);

// Brings up the loopback interface of a fresh network namespace.
bool loopback_up();

// Runs `body` in a child with private mount and network namespaces where
// talvirune.fr is 127.0.0.1, whose certificate (`pki`/server.pem and
// server.key) comes from a test CA, the trust folder's bundle file alone (no
// hash links). The token file of the home folder `pki`/home holds "tok".
// The report is in_child's; "skip: why" where that world cannot be made.
std::string in_private_world(const std::filesystem::path& pki, const std::function<std::string()>& body);

// Root ignores permission bits: checks about them run as nobody. Call in a
// child; gives an error text when the change fails.
std::string drop_privileges();
// Hands `path` and everything in it to the user the checks run as.
void give_to_checker(const std::filesystem::path& path);

}  // namespace talvirune::support
