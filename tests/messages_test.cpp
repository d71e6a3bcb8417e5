#include "messages.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace talvirune {
namespace {

TEST(Messages, FillPutsThePartsInTheHolesInOrderAndOnlyOnce) {
    struct Case {
        std::string_view pattern;
        std::initializer_list<std::string_view> parts;
        std::string expected;
    };
    const Case cases[] = {
        {texts::kMissingFile, {"/tmp/a.jpg"}, "Fichier introuvable : /tmp/a.jpg"},
        {texts::kUnreachable,
         {"http://127.0.0.1:1", "refusé"},
         "Impossible de joindre http://127.0.0.1:1 : refusé"},
        // A part that reads like a hole (a file named "{}") is written as it is.
        {texts::kSystemError, {"{}", "2"}, "{} (errno 2)"},
        {texts::kRequired, {"--title"}, "--title est obligatoire."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(texts::fill(c.pattern, c.parts), c.expected) << c.pattern;
    }
}

}  // namespace
}  // namespace talvirune
