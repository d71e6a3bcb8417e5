// The built program, run as a user would, for everything decided before a
// request is sent.
#include <gtest/gtest.h>

#include <cstddef>

#include "test_support.hpp"

namespace talvirune {
namespace {

using support::run_program;

// Used for every output that is matched by a fragment, so a case fails when that fragment is
// reworded but not when the text around it changes.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// gtest constructs this fixture anew for each test, so a token written by one test is never in the
// home_ of another.
class Program : public ::testing::Test {
protected:
    // HOME is the one variable given, without XDG_CONFIG_HOME, which is why token_path() looks
    // under .config. A test that wants another variable adds it to its own copy of the map.
    std::map<std::string, std::string> env() const { return {{"HOME", home_.path().native()}}; }
    std::filesystem::path token_path() const { return home_.path() / ".config" / "talvirune" / "token"; }

    support::TempDir home_;
};

TEST_F(Program, HelpAndVersionGoToStandardOutput) {
    const struct {
        std::vector<std::string> args;
        const char* shows;
    } cases[] = {
        {{"--version"}, "talvirune 0.1.0\n"},
        {{"-V"}, "talvirune 0.1.0\n"},
        {{"--help"},
         "CLI TalViRune pour les agents. Chaque commande écrit un objet JSON sur la sortie standard."},
        {{"-h"}, "Révélations de contact faites sur le site. Réservé à un admin"},
        {{"help"}, "Comptes utilisateurs. Réservé à un admin"},
        {{"users", "--help"}, "send-password-reset"},
        {{"help", "listings", "list"}, "Utilisation : talvirune listings list [OPTIONS]"},
        {{"listings", "help", "create"}, "--transaction-type TEXT"},
        {{"me", "help", "listings"}, "Annonces actives du compte connecté"},
        {{"listings", "list", "--help"}, "{active,archived,all}"},
        {{"images", "add", "--help"}, "--file PATH"},
    };
    for (const auto& c : cases) {
        // Without HOME: help never looks at the environment.
        const auto result = run_program(c.args, {});
        // Indexing args is sound here because each case has at least one argument; the usage-error
        // table, which has an empty one, needs a fallback name.
        EXPECT_EQ(result.status, 0) << c.args[0];
        EXPECT_TRUE(contains(result.out, c.shows)) << result.out;
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(Program, TopLevelCommandsInOrder) {
    const auto help = run_program({"--help"}, {}).out;
    // Each command must start after the one before it. The spaces around the names tie a match to
    // a whole word set in by two spaces, not to a word inside a sentence.
    size_t last = 0;
    for (const char* command : {"  login ", "  logout ", "  me ", "  listings ", "  images ", "  contact ",
                                "  messages ", "  tracking ", "  users "}) {
        const size_t at = help.find(command);
        // This has to stop the test: npos is the largest size_t, so it would pass the comparison
        // below and then make every later command look out of order.
        ASSERT_NE(at, std::string::npos) << command;
        EXPECT_GT(at, last) << command;
        last = at;
    }
}

TEST_F(Program, UsageErrorsGoToStandardErrorWithStatus2) {
    const struct {
        // The two long numbers are the first values that no longer fit: 4294967296 is 2^32 and
        // 18446744073709551616 is 2^64. "TRUE" shows that booleans are matched with their case,
        // and the byte \xe9 with nothing after it is not valid UTF-8.
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{}, "Utilisation : talvirune"},
        {{"users"}, "Utilisation : talvirune users"},
        {{"listings"}, "Utilisation : talvirune listings"},
        {{"users", "frob"}, "frob"},
        {{"frob"}, "frob"},
        {{"users", "--version"}, "--version"},
        {{"-l", "10"}, "-l"},
        {{"login", "--email", "a@b.fr"}, "--password"},
        {{"login", "--email", "a@b.fr", "--password", "p", "--password", "q"}, "--password"},
        {{"listings", "list", "--limit", "4294967296"}, "4294967296"},
        {{"messages", "get", "18446744073709551616"}, "18446744073709551616"},
        {{"users", "update", "1", "--is-active", "TRUE"}, "Valeurs possibles : true, false"},
        {{"listings", "get"}, "il manque SLUG"},
        {{"login", "--email", "caf\xe9", "--password", "p"}, "UTF-8"},
        {{"help", "nope"}, "nope"},
    };
    for (const auto& c : cases) {
        const auto result = run_program(c.args, env());
        const std::string name = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(result.status, 2) << name;
        EXPECT_EQ(result.out, "") << name;
        EXPECT_TRUE(contains(result.err, c.says)) << result.err;
    }
    // Checked after all the cases, among them the refused logins: a usage error must not leave
    // even the configuration directory behind.
    EXPECT_FALSE(std::filesystem::exists(home_.path() / ".config"));
}

TEST_F(Program, MissingHomeIsAJsonErrorForEveryCommand) {
    // The first element spells out its type because the loop deduces the list's element type from
    // it; bare braces alone would give nothing to deduce from.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"me"}, {"logout"}, {"login", "--email", "a", "--password", "p"}}) {
        const auto result = run_program(args, {});
        EXPECT_EQ(result.status, 1) << args[0];
        // Unlike a usage error, which is status 2 with text on standard error, a failure at run
        // time is status 1 with a JSON object on standard output.
        EXPECT_EQ(result.out, "{\n  \"detail\": \"La variable HOME est introuvable.\"\n}\n") << args[0];
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(Program, TokenStatesBeforeAnyRequest) {
    // The steps build on one another in one home: no file at first, then a file holding just a
    // line feed, then a logout that must succeed with that blank token and delete the file.
    const auto missing = run_program({"me"}, env());
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out,
              "{\n  \"detail\": \"Aucun jeton. Lance une fois : talvirune login --email EMAIL --password "
              "MOT_DE_PASSE\"\n}\n");

    support::write_file(token_path(), "\n");
    const auto empty = run_program({"listings", "list"}, env());
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.out, "{\n  \"detail\": \"Le fichier de jeton est vide. Relance talvirune login.\"\n}\n");

    const auto logout = run_program({"logout"}, env());
    EXPECT_EQ(logout.status, 0);
    EXPECT_EQ(logout.out, "{\n  \"ok\": true\n}\n");
    EXPECT_FALSE(std::filesystem::exists(token_path()));
}

// The program reads its real standard input (here /dev/null) for `--password -`.
TEST_F(Program, PasswordDashReadsStandardInput) {
    // Finding nothing to read is a failure at run time, hence status 1 and JSON, although the
    // arguments themselves were accepted.
    const auto result = run_program({"login", "--email", "a@b.fr", "--password", "-"}, env());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              "{\n  \"detail\": \"Rien sur l'entrée standard : --password - y lit le mot de passe.\"\n}\n");
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(std::filesystem::exists(token_path()));
}

TEST_F(Program, XdgConfigHomeLocatesTheToken) {
    // The blank token exists under xdg and nowhere else, so the answer "empty" instead of "no
    // token" proves that this path was the one read.
    support::write_file(home_.path() / "xdg" / "talvirune" / "token", " ");
    auto with_xdg = env();
    with_xdg["XDG_CONFIG_HOME"] = (home_.path() / "xdg").native();
    const auto result = run_program({"me"}, with_xdg);
    EXPECT_EQ(result.out, "{\n  \"detail\": \"Le fichier de jeton est vide. Relance talvirune login.\"\n}\n");
}

}  // namespace
}  // namespace talvirune
