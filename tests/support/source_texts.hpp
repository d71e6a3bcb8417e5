// The program's own files read as text, for the tests that keep the guide
// and the README true to the program: any file of the source tree, and the
// table of messages as `messages.hpp` declares it.
#pragma once

#include <string>
#include <vector>

namespace talvirune::support {

// The file at `relative` under the source tree.
std::string read_source(const std::string& relative);

// A text of the table of messages, as declared: whether it is a whole
// message or a piece of one, its name and its value.
struct DeclaredText {
    bool whole;
    std::string name;
    std::string text;
};

// Every text `messages.hpp` declares, read from its declarations, so that a
// text added there is one more that the guide must explain. A declaration
// of another form than the two kinds of text, or whose literal holds an
// escape, fails the test that reads it.
std::vector<DeclaredText> declared_texts();

}  // namespace talvirune::support
