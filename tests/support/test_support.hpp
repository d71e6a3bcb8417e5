// Helpers shared by the tests: a private temporary folder, a context bound
// to the fake service, and a runner for the built program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run.hpp"

namespace talvirune::testing {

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

// A context for `origin` whose token file lies under `folder`.
Context test_context(const std::string& origin, const std::filesystem::path& folder);

// What a command gives back: its value, or the JSON its error prints as.
Json outcome(const Result<Json>& result);
// The "detail" of a failed result; "success: " and the value otherwise.
std::string detail(const Result<Json>& result);

// The words of `line`, split at spaces; quotes ('...') keep spaces and
// allow an empty word.
std::vector<std::string> split_words(std::string_view line);
// The command the program runs for the words of `line`, or the parser's
// text as an error.
Result<Command> parse_command(std::string_view line);

struct ProcessResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the built talvirune with `args` and exactly the environment `env`,
// its address space limited to `address_space` bytes when given.
ProcessResult run_program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                          std::optional<std::uint64_t> address_space = std::nullopt);

// Runs `body` in a forked child and returns its report: empty when every
// check held, "skip: why" when the child cannot set up, else the failures.
// The child is ended after a minute.
std::string in_child(const std::function<std::string()>& body);

// Root ignores permission bits: checks about them run as nobody. Call in a
// child; gives an error text when the change fails.
std::string drop_privileges();
// Hands `path` and everything in it to the user the checks run as.
void give_to_checker(const std::filesystem::path& path);

}  // namespace talvirune::testing
