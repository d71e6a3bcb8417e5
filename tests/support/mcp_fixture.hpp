// The fixture of the server's tests: a dispatcher whose calls go to the
// shared fake service, and what its replies and calls are compared with and
// made of.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "args.hpp"
#include "mcp.hpp"
#include "recording_service.hpp"
#include "test_support.hpp"
#include "tools.hpp"

namespace talvirune::support {

// A server whose calls go to the shared fake service, signed in or not.
class Protocol : public ::testing::Test {
protected:
    Protocol()
        : context_(support::test_context(service_.origin(), folder_.path())),
          server_([this]() -> Result<Context> { return context_; }, tool_table(command_tree()), {},
                  mcp::kDefaultMaxResultBytes, std::string(TALVIRUNE_JQ_HELPER)) {
        // The service is shared: what an earlier test sent is not this one's.
        service_.reset();
    }

    void sign_in() { ASSERT_TRUE(context_.store.save("tok-1")); }
    // The reply of `server` to `line`, parsed; null for no reply.
    static Json reply(std::string_view line, mcp::Dispatcher& server) {
        const auto text = server.reply(line);
        if (!text) {
            return nullptr;
        }
        EXPECT_EQ(text->find('\n'), std::string::npos);
        return Json::parse(*text);
    }
    Json reply(std::string_view line) { return reply(line, server_); }
    static Json call(const std::string& tool, const std::string& arguments, mcp::Dispatcher& server) {
        return reply(R"({"jsonrpc": "2.0", "id": 9, "method": "tools/call", "params": {"name": ")" + tool +
                         R"(", "arguments": )" + arguments + "}}",
                     server)["result"];
    }
    Json call(const std::string& tool, const std::string& arguments) {
        return call(tool, arguments, server_);
    }

    RecordingService& service_ = RecordingService::shared();
    support::TempDir folder_;
    Context context_;
    mcp::Dispatcher server_;
};

inline Json error_of(const Json& id, mcp::ErrorCode code) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", static_cast<int>(code)}}}};
}

// `got`, a reply or an array of replies, with each error's message, which
// the tables do not compare, checked to be a text and taken out.
inline Json without_messages(Json got) {
    const auto strip = [](Json& message) {
        if (message.is_object() && message.contains("error")) {
            EXPECT_TRUE(message["error"]["message"].is_string());
            message["error"].erase("message");
        }
    };
    if (got.is_array()) {
        std::for_each(got.begin(), got.end(), strip);
    } else {
        strip(got);
    }
    return got;
}

// A page of listings as the service sends one.
inline constexpr const char* kListingsPage = R"({"count": 3, "limit": 20, "offset": 0, "results": [
  {"slug": "a", "title": "Kiné à Lyon", "city": "Lyon", "created_at": "2026-09-03T10:00:00Z", "price": 900},
  {"slug": "b", "title": "Infirmier à Paris", "city": "Paris", "created_at": "2026-09-01T10:00:00Z"},
  {"slug": "c", "title": "Cabinet à Lyon", "city": "Lyon", "created_at": "2026-09-04T10:00:00Z"}]})";

// `arguments`, a JSON object, with `jq` added.
inline std::string with_jq(const std::string& arguments, const Json& program) {
    Json object = Json::parse(arguments);
    object["jq"] = program;
    return object.dump();
}

// The line of a call of `tool` with `arguments`, whose id is `id`.
inline std::string call_line(int id, const std::string& tool, const std::string& arguments = "{}") {
    return R"({"jsonrpc": "2.0", "id": )" + std::to_string(id) +
           R"(, "method": "tools/call", "params": {"name": ")" + tool + R"(", "arguments": )" + arguments +
           "}}";
}

}  // namespace talvirune::support
