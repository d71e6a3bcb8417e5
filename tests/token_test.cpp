/*
 * Runs a token store against real files and checks what it returns, what it leaves on disk and
 * which states it refuses. The location tests set the environment through ScopedEnv and look only
 * at the path that comes out. The TokenFile tests each get a new temporary directory and a store
 * on a path two folders below it, so no state passes from one test to the next. Results are mostly
 * compared as text through support::detail, which gives "success" or the error's message, so the
 * exact French wording is part of what is checked.
 */
#include "token.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "test_support.hpp"

namespace talvirune {
namespace {

using support::detail;
using support::kNoToken;

// Sets or unsets environment variables for one test, then restores them.
class ScopedEnv {
public:
    // A null value unsets the name, while "" sets it to an empty string; the location tests depend
    // on that difference. The old value is copied into a std::string before setenv runs, because
    // the pointer from getenv may no longer be valid once the environment changes.
    ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            value ? ::setenv(name, value, 1) : ::unsetenv(name);
        }
    }
    // Runs on an early return from a failed ASSERT too, so a failing case leaves no changed
    // variable behind. Values go back in the order they were saved, so a name is to be listed
    // once: for a repeated name the last value saved would win.
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        }
    }

private:
    // nullopt means the variable was not set at all, which is restored with unsetenv and not as an
    // empty value.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(TokenLocation, FollowsXdgThenHome) {
    // A null field is an unset variable. An empty XDG_CONFIG_HOME counts as unset and falls back
    // to HOME, and a relative one is kept as it is. An empty HOME still gives a path, the relative
    // .config/talvirune/token, whereas an unset one is the error of the next test.
    const struct {
        const char* xdg;
        const char* home;
        const char* location;
    } cases[] = {
        {"/tmp/cfg", "/home/a", "/tmp/cfg/talvirune/token"},
        {"rel/cfg", nullptr, "rel/cfg/talvirune/token"},
        {"", "/home/a", "/home/a/.config/talvirune/token"},
        {nullptr, "/home/a", "/home/a/.config/talvirune/token"},
        {nullptr, "", ".config/talvirune/token"},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that each case is undone before the next one saves its own
        // old values.
        ScopedEnv env{{"XDG_CONFIG_HOME", c.xdg}, {"HOME", c.home}};
        const auto store = TokenStore::default_location();
        ASSERT_TRUE(store) << c.location;
        EXPECT_EQ(store->path(), c.location);
    }
}

TEST(TokenLocation, MissingHomeIsAnError) {
    // The cast gives both elements the type const char*; a bare nullptr beside "" would leave the
    // list without one element type to deduce.
    for (const char* xdg : {static_cast<const char*>(nullptr), ""}) {
        ScopedEnv env{{"XDG_CONFIG_HOME", xdg}, {"HOME", nullptr}};
        const auto store = TokenStore::default_location();
        ASSERT_FALSE(store);
        EXPECT_EQ(detail(store.error()), "La variable HOME est introuvable.");
    }
}

class TokenFile : public ::testing::Test {
protected:
    // The order of these members matters: path_ is computed from folder_, and store_ from path_.
    // Nothing here creates cfg/talvirune, so a test starts without the token's folder.
    support::TempDir folder_;
    std::filesystem::path path_ = folder_.path() / "cfg" / "talvirune" / "token";
    TokenStore store_{path_};
};

TEST_F(TokenFile, SaveWritesTheBareTokenPrivately) {
    std::filesystem::create_directories(path_.parent_path());
    ::chmod(path_.parent_path().c_str(), 0755);
    // The old text is longer than the new one on purpose: writing over it without truncating would
    // leave "tokolder and longer token". The wide modes, 0755 and 0644, show that save narrows
    // what already exists.
    support::write_file(path_, "an older and longer token");
    ::chmod(path_.c_str(), 0644);

    ASSERT_TRUE(store_.save("tok"));
    EXPECT_EQ(support::read_file(path_), "tok");
    EXPECT_EQ(support::mode_of(path_), 0600U);
    EXPECT_EQ(support::mode_of(path_.parent_path()), 0700U);
    // Nothing else is left beside the token.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path_.parent_path()), {}), 1);
}

TEST_F(TokenFile, LoadTrimsAndReportsEachState) {
    // nullopt stands for no file. Trimming covers U+00A0 as well as ASCII blanks and keeps inner
    // spaces. Bytes that are not UTF-8 give the same message as a missing file. The limit counts
    // the file's bytes before trimming: 3 + 65533 = 65536 is accepted, and 3 + 65534 = 65537 is
    // refused although it would trim to the same "tok".
    const struct {
        std::optional<std::string> content;
        std::string result;
    } cases[] = {
        {std::nullopt, kNoToken},
        {"tok\n", "tok"},
        {"\u00A0 tok en \r\n", "tok en"},
        {"", "Le fichier de jeton est vide. Relance talvirune login."},
        {" \n\t", "Le fichier de jeton est vide. Relance talvirune login."},
        {"tok\xff", kNoToken},
        {"tok" + std::string(64 * 1024 - 3, ' '), "tok"},
        {"tok" + std::string(64 * 1024 - 2, ' '), "Le fichier de jeton dépasse 64 Kio : " + path_.native()},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(path_);
        if (c.content) {
            support::write_file(path_, *c.content);
        }
        const auto token = store_.load();
        EXPECT_EQ(token ? *token : detail(token.error()), c.result);
    }
}

// As ssh with ~/.ssh: a folder or file that another user could change, or
// that leads elsewhere, could hold a token planted for us or send us a file
// that is not a token. Saving narrows a folder of the user's own instead:
// from then on nobody else can change it.
TEST_F(TokenFile, FolderAndFileMustBeTheUsersOwn) {
    const std::filesystem::path folder = path_.parent_path();
    const std::filesystem::path elsewhere = folder_.path() / "elsewhere";
    const std::string folder_text = " : " + folder.native();
    const std::string file_text = " : " + path_.native();
    constexpr uid_t kOtherUser = 65534;
    // What a save and a clear do where reading is refused.
    enum class Writing {
        Refused,   // both refused with the same message
        Narrowed,  // a save narrows the folder to 0700, a clear still refuses
        Replaced,  // a save replaces the file, a clear refuses it and leaves it
    };
    const struct {
        const char* name;
        std::function<void()> prepare;
        std::string message;
        Writing writing;
    } cases[] = {
        {"folder is a link",
         [&] {
             // The real folder has to go first, since a link cannot be created over an existing
             // name.
             std::filesystem::remove_all(folder);
             std::filesystem::create_directory_symlink(elsewhere, folder);
         },
         "Le dossier du jeton est un lien symbolique" + folder_text, Writing::Refused},
        {"folder of another user", [&] { ::chown(folder.c_str(), kOtherUser, kOtherUser); },
         "Le dossier du jeton appartient à un autre utilisateur" + folder_text, Writing::Refused},
        {"folder writable by the group", [&] { ::chmod(folder.c_str(), 0770); },
         "Le dossier du jeton est modifiable par d'autres utilisateurs" + folder_text, Writing::Narrowed},
        {"folder writable by all, sticky", [&] { ::chmod(folder.c_str(), 01777); },
         "Le dossier du jeton est modifiable par d'autres utilisateurs" + folder_text, Writing::Narrowed},
        {"token is a link",
         [&] {
             std::filesystem::remove(path_);
             std::filesystem::create_symlink(elsewhere / "secret", path_);
         },
         "Le fichier de jeton est un lien symbolique" + file_text, Writing::Replaced},
        {"token of another user", [&] { ::chown(path_.c_str(), kOtherUser, kOtherUser); },
         "Le fichier de jeton appartient à un autre utilisateur" + file_text, Writing::Replaced},
        {"token writable by others", [&] { ::chmod(path_.c_str(), 0646); },
         "Le fichier de jeton est modifiable par d'autres utilisateurs" + file_text, Writing::Replaced},
    };
    // Skips the whole table, including the cases that only change modes or links.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving files to another user needs root";
    }
    for (const auto& c : cases) {
        // Every case starts from a state that load accepts, and prepare() then spoils one thing,
        // so the expected message can have no other cause. The modes are set explicitly because
        // those of new files and folders depend on the umask. remove_all deletes a link left by
        // the previous case without following it.
        std::filesystem::remove_all(folder);
        std::filesystem::remove_all(elsewhere);
        std::filesystem::create_directories(elsewhere);
        ::chmod(elsewhere.c_str(), 0755);
        support::write_file(elsewhere / "secret", "secret");
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), 0700);
        support::write_file(path_, "tok");
        ::chmod(path_.c_str(), 0600);
        c.prepare();

        EXPECT_EQ(detail(store_.load()), c.message) << c.name;
        switch (c.writing) {
        // The clears must come before the save, which cures the state they are to refuse.
        // symlink_status looks at the entry itself, so a link counts as still present whatever it
        // leads to. The final load shows that the new file has an accepted owner and mode.
        case Writing::Replaced:
            EXPECT_EQ(detail(store_.clear()), c.message) << c.name;
            EXPECT_EQ(detail(store_.clear_if_holds("tok")), c.message) << c.name;
            EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path_))) << c.name;
            EXPECT_TRUE(store_.save("new")) << c.name;
            EXPECT_FALSE(std::filesystem::is_symlink(path_)) << c.name;
            EXPECT_EQ(support::read_file(path_), "new") << c.name;
            EXPECT_TRUE(store_.load()) << c.name;
            break;
        // The clears come first because prepare_save narrows the folder and would end the refusal.
        // The folder is then widened again to 0777, so that the save has to narrow it by itself.
        case Writing::Narrowed:
            EXPECT_EQ(detail(store_.clear()), c.message) << c.name;
            EXPECT_EQ(detail(store_.clear_if_holds("tok")), c.message) << c.name;
            EXPECT_EQ(detail(store_.prepare_save()), "success") << c.name;
            EXPECT_EQ(support::mode_of(folder), 0700U) << c.name;
            EXPECT_EQ(support::read_file(path_), "tok") << c.name;
            ::chmod(folder.c_str(), 0777);
            EXPECT_EQ(detail(store_.save("new")), "success") << c.name;
            EXPECT_EQ(support::mode_of(folder), 0700U) << c.name;
            EXPECT_EQ(support::read_file(path_), "new") << c.name;
            break;
        case Writing::Refused:
            EXPECT_EQ(detail(store_.prepare_save()), c.message) << c.name;
            EXPECT_EQ(detail(store_.save("new")), c.message) << c.name;
            EXPECT_EQ(detail(store_.clear()), c.message) << c.name;
            EXPECT_EQ(detail(store_.clear_if_holds("tok")), c.message) << c.name;
            break;
        }
        // Nothing the link led to is changed.
        EXPECT_EQ(support::mode_of(elsewhere), 0755U) << c.name;
        EXPECT_EQ(support::read_file(elsewhere / "secret"), "secret") << c.name;
        // A save that followed the folder link would have added a "token" here and made the count
        // 2.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(elsewhere), {}), 1) << c.name;
    }
}

// Before a sign-in asks for a token, the folder is narrowed as a save would
// leave it, and nothing else changes: the old file stays as it is, a
// missing folder is not created.
TEST_F(TokenFile, PrepareSaveNarrowsTheFolderAndKeepsTheRest) {
    // With no folder there is nothing to narrow, and that counts as success.
    ASSERT_TRUE(store_.prepare_save());
    EXPECT_FALSE(std::filesystem::exists(folder_.path() / "cfg"));

    std::filesystem::create_directories(path_.parent_path());
    ::chmod(path_.parent_path().c_str(), 0775);
    support::write_file(path_, "old");
    ::chmod(path_.c_str(), 0644);
    ASSERT_TRUE(store_.prepare_save());
    EXPECT_EQ(support::read_file(path_), "old");
    EXPECT_EQ(support::mode_of(path_), 0644U);
    EXPECT_EQ(support::mode_of(path_.parent_path()), 0700U);
    EXPECT_EQ(support::entries(path_.parent_path()), std::set<std::string>{"token"});
}

TEST_F(TokenFile, AFolderInPlaceOfTheFile) {
    std::filesystem::create_directories(path_);
    // Reading treats a folder at the token's path as no token, while writing and clearing report
    // the system's error. The folder is empty, so a plain remove() would have deleted it; the last
    // check shows that clear does not.
    EXPECT_EQ(detail(store_.load().error()), kNoToken);
    EXPECT_EQ(detail(store_.prepare_save().error()), "Is a directory (errno 21)");
    EXPECT_EQ(detail(store_.save("tok").error()), "Is a directory (errno 21)");
    EXPECT_EQ(detail(store_.clear().error()), "Is a directory (errno 21)");
    EXPECT_TRUE(std::filesystem::is_directory(path_));
}

TEST_F(TokenFile, ClearDeletesAndAcceptsAMissingFile) {
    ASSERT_TRUE(store_.save("tok"));
    EXPECT_TRUE(store_.clear());
    EXPECT_FALSE(std::filesystem::exists(path_));
    EXPECT_TRUE(std::filesystem::exists(path_.parent_path()));
    // The file is already gone here, so clearing twice succeeds both times.
    EXPECT_TRUE(store_.clear());
}

// A store works on the file it was given, not on a "token" beside it.
TEST_F(TokenFile, EveryOperationUsesTheFileNamed) {
    const std::filesystem::path other = path_.parent_path() / "other";
    const TokenStore store(other);
    ASSERT_TRUE(store.save("mine"));
    // Written after the save, which creates the folder, so that both files exist when the store
    // reads and clears its own.
    support::write_file(path_, "theirs");
    EXPECT_EQ(support::read_file(other), "mine");
    EXPECT_EQ(*store.load(), "mine");
    ASSERT_TRUE(store.clear_if_holds("mine"));
    EXPECT_FALSE(std::filesystem::exists(other));
    EXPECT_EQ(support::read_file(path_), "theirs");
}

}  // namespace
}  // namespace talvirune
