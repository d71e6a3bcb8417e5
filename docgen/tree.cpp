/*
 * Flattens a command tree into a list of pointers, and splits or quotes command lines by a small
 * part of the shell's rules. The two list builders share one recursive walk and differ only in
 * whether the root comes first. Splitting leaves the quotes in place, so a later step can still
 * tell a quoted "|" from a real pipe. The pointers refer into the caller's tree, which must
 * outlive the lists and stay unchanged.
 */
#include <algorithm>
#include <string_view>

#include "docgen.hpp"

namespace talvirune::docgen {
namespace {

// Depth first, each command before its own subcommands, siblings in their stored order.
void collect(const CommandDescription& command, std::vector<const CommandDescription*>& into) {
    for (const CommandDescription& subcommand : command.subcommands) {
        into.push_back(&subcommand);
        collect(subcommand, into);
    }
}

bool needs_quotes(std::string_view word) {
    constexpr std::string_view kPlain =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789@%+=:,./_-";
    for (const char c : word) {
        // Bytes from 0x80 up, as in UTF-8 accented letters, do not by themselves call for quotes.
        if (static_cast<unsigned char>(c) < 0x80 && kPlain.find(c) == std::string_view::npos) {
            return true;
        }
    }
    // An empty word needs quotes, or it would vanish from the command line.
    return word.empty();
}

}  // namespace

std::vector<const CommandDescription*> subcommands_of(const CommandDescription& tree) {
    std::vector<const CommandDescription*> commands;
    collect(tree, commands);
    return commands;
}

std::vector<const CommandDescription*> every_command(const CommandDescription& tree) {
    std::vector<const CommandDescription*> commands{&tree};
    collect(tree, commands);
    return commands;
}

std::vector<std::string> shell_chunks(std::string_view line) {
    std::vector<std::string> chunks;
    std::string chunk;
    bool quoted = false;
    for (const char c : line) {
        // Runs of spaces give no empty chunks; a space between quotes stays in its chunk.
        if (c == ' ' && !quoted) {
            if (!chunk.empty()) {
                chunks.push_back(chunk);
            }
            chunk.clear();
            continue;
        }
        quoted = c == '\'' ? !quoted : quoted;
        chunk += c;
    }
    if (!chunk.empty()) {
        chunks.push_back(chunk);
    }
    return chunks;
}

std::vector<std::string> program_words(std::string_view line) {
    const std::vector<std::string> chunks = shell_chunks(line);
    // Only the first bare "|" counts: "echo 'a b' | prog -x" gives "prog" and "-x". Without one,
    // the whole line is used.
    const auto pipe = std::find(chunks.begin(), chunks.end(), "|");
    std::vector<std::string> words;
    for (auto chunk = pipe == chunks.end() ? chunks.begin() : pipe + 1; chunk != chunks.end(); ++chunk) {
        std::string word = *chunk;
        std::erase(word, '\'');
        words.push_back(word);
    }
    return words;
}

std::string single_quoted(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        // A quote cannot be escaped inside single quotes, so it closes them, adds \' and reopens
        // them: it's becomes 'it'\''s'.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::string shell_word(const std::string& text) {
    return needs_quotes(text) ? single_quoted(text) : text;
}

}  // namespace talvirune::docgen
