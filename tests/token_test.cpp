#include "token.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "test_support.hpp"

namespace talvirune {
namespace {

using testing::detail;
using testing::kNoToken;

// Sets or unsets environment variables for one test, then restores them.
class ScopedEnv {
public:
    ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            value ? ::setenv(name, value, 1) : ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) {
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(TokenLocation, FollowsXdgThenHome) {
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
        ScopedEnv env{{"XDG_CONFIG_HOME", c.xdg}, {"HOME", c.home}};
        const auto store = TokenStore::default_location();
        ASSERT_TRUE(store) << c.location;
        EXPECT_EQ(store->path(), c.location);
    }
}

TEST(TokenLocation, MissingHomeIsAnError) {
    for (const char* xdg : {static_cast<const char*>(nullptr), ""}) {
        ScopedEnv env{{"XDG_CONFIG_HOME", xdg}, {"HOME", nullptr}};
        const auto store = TokenStore::default_location();
        ASSERT_FALSE(store);
        EXPECT_EQ(detail(store.error()), "La variable HOME est introuvable.");
    }
}

class TokenFile : public ::testing::Test {
protected:
    testing::TempDir folder_;
    std::filesystem::path path_ = folder_.path() / "cfg" / "talvirune" / "token";
    TokenStore store_{path_};
};

TEST_F(TokenFile, SaveWritesTheBareTokenPrivately) {
    std::filesystem::create_directories(path_.parent_path());
    ::chmod(path_.parent_path().c_str(), 0755);
    testing::write_file(path_, "an older and longer token");
    ::chmod(path_.c_str(), 0644);

    ASSERT_TRUE(store_.save("tok"));
    EXPECT_EQ(testing::read_file(path_), "tok");
    EXPECT_EQ(testing::mode_of(path_), 0600U);
    EXPECT_EQ(testing::mode_of(path_.parent_path()), 0700U);
    // Nothing else is left beside the token.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path_.parent_path()), {}), 1);
}

TEST_F(TokenFile, LoadTrimsAndReportsEachState) {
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
    };
    for (const auto& c : cases) {
        std::filesystem::remove(path_);
        if (c.content) {
            testing::write_file(path_, *c.content);
        }
        const auto token = store_.load();
        EXPECT_EQ(token ? *token : detail(token.error()), c.result);
    }
}

TEST_F(TokenFile, AFolderInPlaceOfTheFile) {
    std::filesystem::create_directories(path_);
    EXPECT_EQ(detail(store_.load().error()), kNoToken);
    EXPECT_EQ(detail(store_.save("tok").error()), "Is a directory (errno 21)");
    EXPECT_EQ(detail(store_.clear().error()), "Is a directory (errno 21)");
    EXPECT_TRUE(std::filesystem::is_directory(path_));
}

TEST_F(TokenFile, ClearDeletesAndAcceptsAMissingFile) {
    ASSERT_TRUE(store_.save("tok"));
    EXPECT_TRUE(store_.clear());
    EXPECT_FALSE(std::filesystem::exists(path_));
    EXPECT_TRUE(std::filesystem::exists(path_.parent_path()));
    EXPECT_TRUE(store_.clear());
}

}  // namespace
}  // namespace talvirune
