// The program's own files read as text, for the tests that keep the guide
// and the README true to the program.
#pragma once

#include <string>
#include <vector>

namespace talvirune::testing {

// The file at `relative` under the source tree.
std::string read_source(const std::string& relative);

// The program keeps its messages where it makes its errors, not in a table:
// these read them from the modules that make a `CliError`, every file of
// src/ that names the type.

// The code of those modules, one after the other.
std::string message_code();
// The texts of their string literals that read as messages: words and a
// space, neither a JSON frame nor an HTTP header.
std::vector<std::string> message_literals();

}  // namespace talvirune::testing
