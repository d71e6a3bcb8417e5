// A fixture for command tests: a token file under a private folder and a
// context bound to the shared fake service.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "fake_service.hpp"
#include "test_support.hpp"

namespace talvirune::testing {

// A command line that must fail before anything is sent.
struct LocalFailure {
    bool signed_in;
    std::string line;
    std::string message;
};

class CommandTest : public ::testing::Test {
protected:
    // Signed in with `token` as the token file's content.
    explicit CommandTest(std::string token)
        : token_(std::move(token)), context_(test_context(service_.origin(), folder_.path())) {
        sign_in();
    }

    void sign_in() { write_file(context_.store.path(), token_); }
    void sign_out() { std::filesystem::remove(context_.store.path()); }
    Result<Document> run(Command command) { return dispatch(std::move(command), context_); }
    // Parses `line` as the command line and runs the command.
    Result<Document> run(std::string_view line) {
        auto command = parse_command(line);
        return command ? run(std::move(*command)) : Result<Document>(command.error());
    }

    // Runs each case and expects its message, with no request sent.
    template <size_t N>
    void expect_local_failures(const LocalFailure (&cases)[N]) {
        for (const LocalFailure& c : cases) {
            sign_out();
            if (c.signed_in) {
                sign_in();
            }
            service_.reset();
            EXPECT_EQ(detail(run(c.line)), c.message) << c.line;
            EXPECT_TRUE(service_.requests().empty()) << c.line;
        }
    }

    FakeService& service_ = FakeService::shared();
    TempDir folder_;
    std::string token_;
    Context context_;
};

}  // namespace talvirune::testing
