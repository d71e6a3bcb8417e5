// The fixtures of command tests: the shared set-up, signed in with a token
// of the test's choice, and the one of the listing and image commands.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "recording_service.hpp"
#include "service_fixture.hpp"

namespace talvirune::support {

// A command line that must fail before anything is sent.
struct LocalFailure {
    bool signed_in;
    std::string line;
    std::string message;
};

class CommandTest : public ServiceFixture {
protected:
    // Signed in with `token` as the token file's content.
    explicit CommandTest(std::string token) : token_(std::move(token)) { sign_in(); }

    void sign_in() { write_file(token_path(), token_); }
    void sign_out() { std::filesystem::remove(token_path()); }
    using ServiceFixture::run;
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

    std::string token_;
};

// The listing and image commands: signed in with "tok-7", the service
// answering an empty page until a test says otherwise.
class ListingCommands : public CommandTest {
protected:
    ListingCommands() : CommandTest("tok-7\n") { service_.reset({200, R"({"results":[]})"}); }

    // The only request sent, after checking what every signed-in request carries.
    RecordedRequest signed_request() const {
        const RecordedRequest request = service_.only_request();
        EXPECT_EQ(request.header("Authorization"), "Bearer tok-7") << request.target;
        EXPECT_EQ(request.header("User-Agent"), "talvirune") << request.target;
        return request;
    }
};

}  // namespace talvirune::support
