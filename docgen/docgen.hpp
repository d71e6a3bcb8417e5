// The manual page and the shell completions, written from the command tree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "args.hpp"
#include "text.hpp"

namespace talvirune::docgen {

// Every command of `tree` below the program itself, depth first in help order.
std::vector<const CommandDescription*> subcommands_of(const CommandDescription& tree);

// The program itself, then every command below it.
std::vector<const CommandDescription*> every_command(const CommandDescription& tree);

// `text` in single quotes, as one word for a POSIX shell, bash or zsh.
std::string single_quoted(std::string_view text);

// `text` as one word for a POSIX shell: as it is when it needs no quoting,
// single-quoted otherwise.
std::string shell_word(const std::string& text);

// The words of an example command line as the shell splits them, quotes
// kept: the examples quote with single quotes only.
std::vector<std::string> shell_chunks(std::string_view line);

// The arguments the program receives from an example command line, program
// name first: its words after a `printenv VARIABLE |` that feeds it, unquoted.
std::vector<std::string> program_words(std::string_view line);

// `text` as roff: the escape character, hyphens, quotes and every non-ASCII
// character escaped.
std::string roff(std::string_view text);
// Roff source written in UTF-8 (the pages' fixed prose) with its non-ASCII
// characters escaped, its requests and escapes kept.
std::string roff_source(std::string_view source);
// A line of running text: a leading dot or apostrophe is kept from making it a request.
std::string text_line(const std::string& line);

// The roff page `talvirune(1)`; `version_line` is what --version prints.
std::string man_page(const CommandDescription& tree, const std::string& version_line);

// The roff page `talvirune-mcp(1)`, listing the tools of `tree`.
std::string mcp_man_page(const CommandDescription& tree, const std::string& version_line);

std::string bash_completion(const CommandDescription& tree);
std::string zsh_completion(const CommandDescription& tree);
std::string fish_completion(const CommandDescription& tree);

}  // namespace talvirune::docgen
