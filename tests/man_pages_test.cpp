// The manual pages as a reader sees them once formatted: French like
// everything the programs print, and holding every command, option and tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "help_text.hpp"
#include "test_support.hpp"
#include "text.hpp"
#include "tools.hpp"

namespace talvirune {
namespace {

using support::ProcessResult;
using support::run_program;
using support::RunOptions;

// `page` formatted as plain text, lines long enough that none is broken.
std::string formatted(const std::string& page) {
    const std::string path = std::string(TALVIRUNE_MAN_DIR) + "/" + page;
    // The program is the absolute path, and PATH is handed over separately because groff finds the
    // preprocessors and drivers it starts through it.
    RunOptions options;
    options.program = "/usr/bin/groff";
    // -P hands -cbou to the terminal driver, which then writes neither colour escapes nor
    // overstruck bold and underline, so plain string searches work on the output. LL sets the line
    // length to 400 columns: at the usual width a phrase searched for could be split across two
    // lines.
    const ProcessResult run = run_program({"-man", "-Tutf8", "-P-cbou", "-rLL=400n", path},
                                          {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C.UTF-8"}}, options);
    // EXPECT and not ASSERT, since gtest's fatal assertions need a function returning void. After
    // a failure the caller goes on with whatever groff wrote.
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
}

// The section headings of a formatted page: its lines that start in the first column.
std::vector<std::string> headings(const std::string& text) {
    std::vector<std::string> found;
    const std::vector<std::string> lines = support::lines_of(text);
    // The first and last lines are the page's header and footer.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        if (!lines[i].empty() && lines[i].front() != ' ') {
            found.push_back(lines[i]);
        }
    }
    return found;
}

// A line holding nothing but spaces gives npos, which is larger than a real indent, so it never
// ends a block.
std::size_t indent_of(const std::string& line) {
    return line.find_first_not_of(' ');
}

// The line `first` of a formatted page and those after it, up to the next
// one indented no more than it: a subsection, or a tagged paragraph.
std::string block(const std::string& text, const std::string& first) {
    std::string body;
    bool inside = false;
    for (const std::string& line : support::lines_of(text)) {
        // Tested before the line can open the block: in the other order `first`, being indented no
        // more than itself, would close its own block at once. With a heading at column 3, text at
        // column 7 stays in and the next line at column 3 or 0 ends it.
        if (inside && !line.empty() && indent_of(line) <= indent_of(first)) {
            break;
        }
        inside = inside || line == first;
        body += inside ? line + "\n" : "";
    }
    // Empty when no line equals `first` exactly, which callers use to tell that an entry is
    // absent.
    return body;
}

// Three spaces is where groff's man macros put a subsection heading. The whole line must match, so
// "talvirune listings" does not pick up "talvirune listings list".
std::string subsection(const std::string& text, const std::string& heading) {
    return block(text, "   " + heading);
}

struct PageCase {
    const char* page;
    std::vector<std::string> headings;
    // Written with its manual section number, as in "talvirune(1)".
    const char* other_page;  // named in VOIR AUSSI
};

// Headings are compared as a whole list, so a missing, added or reordered section fails as well as
// an untranslated one.
TEST(ManPages, AreWrittenInFrench) {
    const PageCase cases[] = {
        {"talvirune.1",
         {"NOM", "SYNOPSIS", "DESCRIPTION", "COMMANDES", "CODE DE RETOUR", "FICHIERS", "ENVIRONNEMENT",
          "EXEMPLES", "VOIR AUSSI"},
         "talvirune-mcp(1)"},
        {"talvirune-mcp.1",
         {"NOM", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "OUTILS", "RÉSULTATS", "FICHIERS", "VOIR AUSSI"},
         "talvirune(1)"},
    };
    // Words of English prose and labels; the tree's own texts hold none of them.
    const std::vector<std::string> english{
        " the ",    " and ",    " of ",          " with ",     "Default",     "Values",
        "Required", "Examples", "User Commands", ", required", "for example", "one of",
    };
    for (const PageCase& c : cases) {
        const std::string text = formatted(c.page);
        EXPECT_EQ(headings(text), c.headings) << c.page;
        // The short words carry a space on both sides so that they do not match inside a French
        // word, as "of" would in "profil".
        for (const std::string& word : english) {
            EXPECT_EQ(text.find(word), std::string::npos) << c.page << " holds \"" << word << "\"";
        }
        EXPECT_NE(text.find("Le programme parle français"), std::string::npos) << c.page;
        // The search for the other page starts at this heading, so a mention earlier in the text
        // does not count. The newlines around it keep the words from matching within a sentence.
        const auto see_also = text.rfind("\nVOIR AUSSI\n");
        EXPECT_TRUE(see_also != std::string::npos && text.find(c.other_page, see_also) != std::string::npos)
            << c.page;
    }
}

TEST(ManPages, LabelTheArgumentsInFrench) {
    const std::string text = formatted("talvirune.1");
    const std::string list = subsection(text, "talvirune listings list");
    for (const char* label : {"Par défaut : 20.", "Valeurs : active, archived, all.", "Exemples :"}) {
        EXPECT_NE(list.find(label), std::string::npos) << label << " in\n" << list;
    }
    EXPECT_NE(subsection(text, "talvirune login").find("Obligatoire."), std::string::npos);
    // The program's description once, not again in other words.
    const std::string description = text.substr(text.find("\nDESCRIPTION\n"), text.find("\nCOMMANDES\n"));
    const std::string first = "Chaque commande écrit";
    // Searching from both ends gives one position when the sentence has no second occurrence.
    EXPECT_EQ(description.find(first), description.rfind(first));
}

// The expected names come from the programs' own help, so a command or option added there without
// its manual entry fails here.
TEST(ManPages, KeepEveryCommandAndOption) {
    const std::string text = formatted("talvirune.1");
    for (const std::string& path : support::all_commands()) {
        // An empty path would ask for a heading with no command name after "talvirune".
        if (path.empty()) {
            continue;
        }
        const std::string section = subsection(text, "talvirune " + path);
        ASSERT_FALSE(section.empty()) << "no section for " << path;
        for (const std::string& row : support::section(support::help_of(path), "Options :")) {
            const std::string names = row.substr(0, row.find(' '));
            // The last of the comma-separated names: "-V,--version" gives "--version". Without a
            // comma rfind returns npos, and npos + 1 is 0, so the single name is kept whole.
            const std::string longest = names.substr(names.rfind(',') + 1);
            if (longest != "--help") {
                EXPECT_NE(section.find(longest), std::string::npos) << path << ": " << longest;
            }
        }
        // For a group of commands. Its block stops at the next subsection, so the names must be
        // listed under the group's own heading and not merely have sections of their own.
        for (const std::string& row : support::section(support::help_of(path), "Commandes :")) {
            const std::string name = row.substr(0, row.find(' '));
            EXPECT_NE(section.find("       " + name), std::string::npos) << path << ": " << name;
        }
    }
}

TEST(ManPages, KeepEveryServerOptionToolAndProperty) {
    const std::string text = formatted("talvirune-mcp.1");
    RunOptions options;
    options.program = TALVIRUNE_MCP_BINARY;
    const ProcessResult help = run_program({"--help"}, {}, options);
    // Fatal, because a failed run could leave no option rows and the loop below would then pass
    // without checking anything.
    ASSERT_EQ(help.status, 0);
    for (const std::string& row : support::section(help.out, "Options :")) {
        const std::string names = row.substr(0, row.find(' '));
        const std::string longest = names.substr(names.rfind(',') + 1);
        EXPECT_NE(text.find(longest), std::string::npos) << longest;
    }
    for (const Tool& tool : tool_table(command_tree())) {
        // The full tagged line is rebuilt from the tool table: name, title and the command it
        // runs. A title changed in the table but not in the page therefore leaves the entry empty.
        // The quotes are padded with no-break spaces, which must match too.
        const std::string entry =
            block(text, "       " + tool.name + ", «\u00a0" + tool.definition["title"].get<std::string>() +
                            "\u00a0» (talvirune " + joined(tool.path) + ")");
        ASSERT_FALSE(entry.empty()) << tool.name;
        for (const ArgumentDescription& argument : tool.arguments) {
            // The newline and the fourteen spaces demand a line that begins with the property, so
            // a mention in prose does not count. The " (" after it stops a longer name with the
            // same beginning from passing for it.
            EXPECT_NE(entry.find("\n              " + property_name(argument) + " ("), std::string::npos)
                << tool.name << ": " << property_name(argument);
        }
    }
}

}  // namespace
}  // namespace talvirune
