/*
 * Checks how the MCP server's command line becomes a set of tools, a list of upload folders and a
 * bound on result size, or else a status and a text that end the run. The words of every test go
 * through one helper that builds an argv and calls the option parser in this process with the full
 * tool table, so no server is started. Two more helpers reduce the result to values that tables of
 * cases can compare. The folder tests also work on a temporary directory, one of them changing it
 * after the options were read to show what an allowance is tied to.
 */
#include "mcp_options.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "args.hpp"
#include "test_support.hpp"
#include "upload_file.hpp"

namespace talvirune {
namespace {

// The names of the tools chosen, or the status and the first line of what
// ends the run instead.
struct Outcome {
    std::vector<std::string> tools;
    // Stays 0 for a selection of tools and also when --help or --version ends the run; `tools`
    // being empty tells these apart.
    int status = 0;
    std::string first_line;
};

// Takes the words by value because it inserts into them and then points into its own copy.
std::variant<mcp::ServerOptions, ParseExit> chosen_by(std::vector<std::string> words) {
    // Comes before any c_str() is taken: inserting at the front moves the strings, which would
    // leave pointers collected earlier dangling. The parser gets the program name in first place,
    // as main would.
    words.insert(words.begin(), "talvirune-mcp");
    std::vector<const char*> argv;
    for (const std::string& word : words) {
        argv.push_back(word.c_str());
    }
    return mcp::server_tools(static_cast<int>(argv.size()), argv.data(), tool_table(command_tree()));
}

Outcome outcome_of(const std::vector<std::string>& words) {
    const auto chosen = chosen_by(words);
    Outcome outcome;
    if (const auto* parser_exit = std::get_if<ParseExit>(&chosen)) {
        outcome.status = parser_exit->status;
        // Without a newline find returns npos, and substr then keeps the whole text.
        outcome.first_line = parser_exit->text.substr(0, parser_exit->text.find('\n'));
    } else {
        for (const Tool& tool : std::get<mcp::ServerOptions>(chosen).tools) {
            outcome.tools.push_back(tool.name);
        }
    }
    return outcome;
}

// The paths of the folders allowed, or nothing when the run ends.
std::vector<std::filesystem::path> folders_of(const std::vector<std::string>& words) {
    const auto chosen = chosen_by(words);
    const auto* options = std::get_if<mcp::ServerOptions>(&chosen);
    std::vector<std::filesystem::path> paths;
    // One branch names a vector and the other creates one, so the expression yields a temporary: a
    // copy of the folders, or an empty list. The loop keeps it alive until it ends.
    for (const AllowedFolder& folder :
         options != nullptr ? options->upload_folders : std::vector<AllowedFolder>{}) {
        paths.push_back(folder.path());
    }
    return paths;
}

// What --read-only leaves. The order matters, since the lists are compared element by element and
// tools come out in the order of the table.
const std::vector<std::string> kReadingTools = {
    "me",           "me_listings",   "listings_list", "listings_get", "messages_list",
    "messages_get", "tracking_list", "users_list",    "users_get"};

TEST(ServerTools, TheOptionsChooseTheToolsOrEndTheRun) {
    const std::string usage = "talvirune-mcp : ";
    struct Case {
        std::vector<std::string> words;
        Outcome expected;  // tools empty: the run ends
    };
    // The first rows fix how the options combine. Repeated --tools add up, and "listings_get,me"
    // gives me before listings_get: the table's order, not the one typed. --exclude-tools then
    // takes away, so eight of the nine reading tools excluded leaves users_get. Naming a writing
    // tool beside --read-only is an error and not a silent drop, and so is a selection that ends
    // up empty.
    const Case cases[] = {
        {{"--read-only"}, {kReadingTools, 0, ""}},
        {{"--tools", "listings_get,me"}, {{"me", "listings_get"}, 0, ""}},
        {{"--tools=me", "--tools", "users_get"}, {{"me", "users_get"}, 0, ""}},
        {{"--read-only", "--tools", "me,users_get"}, {{"me", "users_get"}, 0, ""}},
        {{"--tools", "me,me_listings,listings_get", "--exclude-tools", "me_listings"},
         {{"me", "listings_get"}, 0, ""}},
        {{"--read-only", "--exclude-tools",
          "me,me_listings,listings_list,listings_get,messages_list,"
          "messages_get,tracking_list,users_list"},
         {{"users_get"}, 0, ""}},
        {{"--help"},
         {{},
          0,
          "Sert les commandes de talvirune comme outils à un hôte d'agents, par le protocole "
          "MCP sur l'entrée et la sortie standard (JSON-RPC 2.0, un message par ligne). Sans "
          "option, tous les outils sont servis ; login et logout ne le sont jamais."}},
        {{"-V"}, {{}, 0, "talvirune-mcp " TALVIRUNE_TEST_VERSION}},
        {{"--version"}, {{}, 0, "talvirune-mcp " TALVIRUNE_TEST_VERSION}},
        // Never a silent wait on input: anything else is a usage error.
        {{"--stdio"}, {{}, 2, usage + "option inconnue « --stdio »"}},
        {{"serve"}, {{}, 2, usage + "argument en trop « serve »"}},
        {{"--tools"}, {{}, 2, usage + "valeur manquante après « --tools »"}},
        {{"--tools", "me,login"},
         {{},
          2,
          usage + "outil inconnu « login ». Outils possibles : me, me_listings, "
                  "listings_list, listings_get, listings_create, listings_update, "
                  "listings_archive, listings_restore, listings_delete, images_add, "
                  "images_order, images_delete, contact_send, messages_list, "
                  "messages_get, messages_delete, tracking_list, users_list, "
                  "users_get, users_create, users_update, "
                  "users_send_password_reset."}},
        {{"--exclude-tools", "listings-list"},
         {{},
          2,
          usage + "outil inconnu « listings-list ». Outils possibles : me, "
                  "me_listings, listings_list, listings_get, "
                  "listings_create, listings_update, listings_archive, "
                  "listings_restore, listings_delete, images_add, "
                  "images_order, images_delete, contact_send, "
                  "messages_list, messages_get, messages_delete, "
                  "tracking_list, users_list, users_get, users_create, "
                  "users_update, users_send_password_reset."}},
        {{"--read-only", "--tools", "me,listings_delete"},
         {{}, 2, usage + "« listings_delete » ne fait pas que lire : --read-only ne le sert pas."}},
        {{"--tools", "me", "--exclude-tools", "me"}, {{}, 2, usage + "aucun outil ne reste à servir."}},
    };
    for (const Case& c : cases) {
        // Adds the row's words to a failure message, which would otherwise not say which case
        // failed.
        SCOPED_TRACE(testing::PrintToString(c.words));
        const Outcome got = outcome_of(c.words);
        EXPECT_EQ(got.tools, c.expected.tools);
        EXPECT_EQ(got.status, c.expected.status);
        EXPECT_EQ(got.first_line, c.expected.first_line);
        // No row names a folder, so the list must be empty whether the run goes on or ends.
        EXPECT_TRUE(folders_of(c.words).empty());
    }
}

// Each folder must exist and be one; it is kept with every link resolved.
TEST(ServerTools, AllowDirKeepsExistingFoldersResolved) {
    const support::TempDir temp;
    // The temporary directory may itself be reached through a link. Resolving it first makes the
    // expected paths equal to the resolved ones the options keep.
    const auto root = std::filesystem::canonical(temp.path());
    std::filesystem::create_directories(root / "photos/2026");
    std::filesystem::create_directory_symlink(root / "photos", root / "lien");
    support::write_file(root / "notes.txt", "texte");
    const std::string photos = (root / "photos").native();
    const std::string usage = "talvirune-mcp : --allow-dir ";
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string first_line;
        // Expected in the order the options were given, and empty when the run ends.
        std::vector<std::filesystem::path> folders;
    };
    // The second row goes through the link and back up: lien/2026/.. leads to photos, whereas
    // merely striking out "2026/.." from the text would leave lien. In the fourth row one bad
    // folder ends the run although the one before it is valid.
    const Case cases[] = {
        {{"--allow-dir", photos}, 0, "", {root / "photos"}},
        {{"--allow-dir", (root / "lien/2026/..").native(), "--allow-dir=" + photos + "/2026"},
         0,
         "",
         {root / "photos", root / "photos/2026"}},
        {{"--allow-dir", (root / "absent").native()},
         2,
         usage + "« " + (root / "absent").native() + " » : dossier introuvable.",
         {}},
        {{"--allow-dir", photos, "--allow-dir", (root / "notes.txt").native()},
         2,
         usage + "« " + (root / "notes.txt").native() + " » : ce n'est pas un dossier.",
         {}},
        {{"--allow-dir", ""}, 2, usage + "«  » : dossier introuvable.", {}},
        {{"--allow-dir"}, 2, "talvirune-mcp : valeur manquante après « --allow-dir »", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        const Outcome got = outcome_of(c.words);
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.first_line, c.first_line);
        // No row restricts the tools, so an accepted command line must still serve some, and a
        // refused one has none to report.
        EXPECT_EQ(got.tools.empty(), c.status != 0);
        EXPECT_EQ(folders_of(c.words), c.folders);
    }
}

// The folder allowed is the one named at start: a link put at its path
// later allows nothing of where it leads, and the folder keeps the path it
// had in what names it.
TEST(ServerTools, AllowDirAllowsTheFolderAsItWasAtStart) {
    const support::TempDir temp;
    const auto root = std::filesystem::canonical(temp.path());
    std::filesystem::create_directory(root / "photos");
    std::filesystem::create_directory(root / "ailleurs");
    // Both files hold the same bytes, so a different answer for them can only come from where they
    // are.
    support::write_file(root / "photos/photo.jpg", "\xFF\xD8\xFF");
    support::write_file(root / "ailleurs/photo.jpg", "\xFF\xD8\xFF");
    // The options must be read before the rename below: the test is about what happens to a folder
    // already allowed.
    const auto chosen = chosen_by({"--allow-dir", (root / "photos").native()});
    ASSERT_TRUE(std::holds_alternative<mcp::ServerOptions>(chosen));
    // A reference into `chosen`, which has to outlive it.
    const auto& folders = std::get<mcp::ServerOptions>(chosen).upload_folders;
    // The allowed directory moves to parti, and its old path becomes a link to a directory that
    // was never allowed.
    std::filesystem::rename(root / "photos", root / "parti");
    std::filesystem::create_directory_symlink(root / "ailleurs", root / "photos");
    ASSERT_EQ(folders.size(), 1U);
    EXPECT_EQ(folders[0].path(), root / "photos");
    // By its text this path lies under the allowed one, so a comparison of path prefixes would
    // accept it. It must be refused because it now leads into ailleurs.
    const auto through_link = UploadFile::open(root / "photos/photo.jpg", folders);
    ASSERT_FALSE(through_link);
    // Points into the error held by `through_link`, so that result must stay alive while `refusal`
    // is used.
    const auto* refusal = std::get_if<CliError::Message>(&through_link.error().kind());
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->fault, CliError::Fault::Usage);
    // rfind with position 0 can match only at the very start, which makes this a test of the
    // prefix. The message may go on after the path without breaking the test.
    EXPECT_EQ(
        refusal->text.rfind("Fichier hors des dossiers permis : " + (root / "photos/photo.jpg").native(), 0),
        0U)
        << refusal->text;
    // The counterpart: the same directory under its new name is still allowed, although parti was
    // never given as an option. The allowance follows the directory itself, not its path.
    EXPECT_TRUE(UploadFile::open(root / "parti/photo.jpg", folders));
}

// The bound of a call's text: read in decimal, from 1 to 3 MiB, past which
// a reply line could reach what MCP clients refuse.
TEST(ServerTools, MaxResultBytesIsADecimalBoundOfAtMostThreeMebibytes) {
    const std::string refused = "talvirune-mcp : valeur refusée pour --max-result-bytes : ";
    // Shared by the rows whose value is a number outside the bounds; a value that is not made of
    // decimal digits gets another message.
    const std::string range =
        " n'est pas compris entre 1 et 3145728 (3 Mio : la ligne d'un appel porte son texte deux fois, "
        "échappé, et les clients MCP refusent une ligne de 10 Mio)";
    struct Case {
        std::vector<std::string> words;
        // Zero is free to mark an ended run because it is itself refused as a bound.
        std::size_t bound;  // 0: the run ends
        std::string first_line;
    };
    // Without the option the bound is 102400, or 100 × 1024. The limit 3 × 1024 × 1024 = 3145728
    // is accepted and one more is not. "010" gives 10 and not the octal 8. The number of 23 nines
    // does not fit in 64 bits, yet must be reported as out of range and not as malformed. A sign,
    // a hexadecimal prefix or an exponent makes the value malformed.
    const Case cases[] = {
        {{}, 102400, ""},
        {{"--max-result-bytes", "1"}, 1, ""},
        {{"--max-result-bytes=3145728"}, 3145728, ""},
        {{"--max-result-bytes", "010"}, 10, ""},
        {{"--max-result-bytes", "3145729"}, 0, refused + "« 3145729 »" + range},
        {{"--max-result-bytes", "0"}, 0, refused + "« 0 »" + range},
        {{"--max-result-bytes", "99999999999999999999999"},
         0,
         refused + "« 99999999999999999999999 »" + range},
        {{"--max-result-bytes", "0x10"}, 0, refused + "« 0x10 » n'est pas un entier décimal"},
        {{"--max-result-bytes", "-1"}, 0, refused + "« -1 » n'est pas un entier décimal"},
        {{"--max-result-bytes", "1e5"}, 0, refused + "« 1e5 » n'est pas un entier décimal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.words));
        const auto chosen = chosen_by(c.words);
        const auto* options = std::get_if<mcp::ServerOptions>(&chosen);
        EXPECT_EQ(options != nullptr ? options->max_result_bytes : 0, c.bound);
        // Parses the words a second time to get the message, which must be empty for an accepted
        // bound.
        EXPECT_EQ(outcome_of(c.words).first_line, c.first_line);
    }
}

}  // namespace
}  // namespace talvirune
