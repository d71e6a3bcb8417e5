// The JSON-RPC wire alone: a line read into its request, the depth scan,
// a batch split into its members and its replies gathered, a long line's
// id, and the reply lines with their bound.
#include "mcp_wire.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvirune {
namespace {

// The arguments a request kept, as name and JSON text.
std::vector<std::pair<std::string, std::string>> kept_arguments(const mcp::Request& request) {
    std::vector<std::pair<std::string, std::string>> kept;
    for (const auto& argument : request.argument_list) {
        kept.emplace_back(argument.name, argument.value.dump());
    }
    return kept;
}

// Of equal keys the last counts, a later "params" replacing all an earlier
// one gave; an argument that is an array or an object is kept by its kind
// alone.
TEST(ReadRequest, KeepsTheMembersTheMethodsUseTheLastOfEqualKeys) {
    mcp::Request request;
    ASSERT_TRUE(mcp::read_request(R"({"jsonrpc":"2.0","id":1,"id":"b","method":"tools/call",)"
                                  R"("params":{"name":"old","cursor":"c","arguments":{"x":1}},)"
                                  R"("params":{"name":"me","_meta":{"progressToken":7},)"
                                  R"("arguments":{"slug":"a","n":2,"slug":"b","list":[1,2],"o":{"k":"v"}}}})",
                                  request));
    EXPECT_TRUE(request.is_object);
    EXPECT_EQ(request.id, Json("b"));
    EXPECT_EQ(request.method, Json("tools/call"));
    EXPECT_EQ(request.name, Json("me"));
    EXPECT_FALSE(request.cursor.has_value());
    EXPECT_EQ(request.progress_token, Json(7));
    const std::vector<std::pair<std::string, std::string>> arguments = {
        {"slug", R"("b")"}, {"n", "2"}, {"list", "[]"}, {"o", "{}"}};
    EXPECT_EQ(kept_arguments(request), arguments);
    EXPECT_EQ(mcp::id_text(request), R"("b")");
}

TEST(ReadRequest, KeepsTheUrisOfTheRootsOfTheLastList) {
    mcp::Request request;
    ASSERT_TRUE(mcp::read_request(R"({"id":"r","result":{"roots":[{"uri":"file:///a"}],)"
                                  R"("roots":[{"name":"n","uri":"file:///b"},{"uri":3},{}]}})",
                                  request));
    EXPECT_TRUE(request.has_result);
    EXPECT_TRUE(request.lists_roots);
    const std::vector<Json> uris = {Json("file:///b"), Json(3), Json()};
    EXPECT_EQ(request.root_uris, uris);
}

TEST(ReadRequest, RefusesWhatIsNotOneJsonText) {
    for (const std::string_view line :
         {R"({"id":1)", R"({"id":1} {})", "nul", "\xef\xbb\xbf", R"({"a":"\xff"})"}) {
        SCOPED_TRACE(line);
        mcp::Request request;
        EXPECT_FALSE(mcp::read_request(line, request));
    }
}

// Only a string or an integer is an id a reply carries.
TEST(Ids, AReplyCarriesAStringOrAnIntegerElseNull) {
    const struct {
        std::string_view line;
        std::string id;
    } cases[] = {
        {R"({"id":-3})", "-3"},        {R"({"id":"a\"b"})", R"("a\"b")"}, {R"({"id":1.5})", "null"},
        {R"({"id":true})", "null"},    {R"({"id":null})", "null"},        {R"({"id":[1]})", "null"},
        {R"({"method":"m"})", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        mcp::Request request;
        ASSERT_TRUE(mcp::read_request(c.line, request));
        EXPECT_EQ(mcp::id_text(request), c.id);
    }
}

// Brackets inside strings, escaped quotes included, never count.
TEST(NestsTooDeep, CountsTheBracketsOutsideStringsUpToTheBound) {
    const auto nested = [](int depth, std::string_view inside = "") {
        return std::string(static_cast<std::size_t>(depth), '[') + std::string(inside) +
               std::string(static_cast<std::size_t>(depth), ']');
    };
    EXPECT_FALSE(mcp::nests_too_deep(nested(mcp::kMaxDepth)));
    EXPECT_TRUE(mcp::nests_too_deep(nested(mcp::kMaxDepth + 1)));
    EXPECT_TRUE(mcp::nests_too_deep("{\"a\":" + nested(mcp::kMaxDepth) + "}"));
    EXPECT_FALSE(mcp::nests_too_deep(nested(mcp::kMaxDepth - 1, R"("[[[\"[[[")")));
    // Depth closed again is depth free again.
    EXPECT_FALSE(mcp::nests_too_deep(nested(mcp::kMaxDepth) + nested(mcp::kMaxDepth)));
}

TEST(Batches, AreSplitIntoTheirMembersCommasAndBracketsInsideAside) {
    const struct {
        std::string_view batch;
        std::vector<std::string> members;
    } cases[] = {
        {"[]", {}},
        {" [ ] ", {}},
        {R"([1, "a,b" ,{"c":[1,2],"d":"]"}])", {"1", R"("a,b")", R"({"c":[1,2],"d":"]"})"}},
        {"[ \t[1,[2]] ,\r\n{} ]", {"[1,[2]]", "{}"}},
        {R"(["\"]",2])", {R"("\"]")", "2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.batch);
        std::vector<std::string> members;
        const std::size_t count =
            mcp::for_each_member(c.batch, [&](std::string_view member) { members.emplace_back(member); });
        EXPECT_EQ(members, c.members);
        EXPECT_EQ(count, c.members.size());
    }
    EXPECT_TRUE(mcp::is_batch(" \t["));
    EXPECT_FALSE(mcp::is_batch(" {"));
    EXPECT_TRUE(mcp::is_blank_line(" \t\r\n"));
    EXPECT_FALSE(mcp::is_blank_line(" x"));
}

// Replies come in the order of their places, whenever each is filled; the
// batch's one line comes with the last of them once it was read whole.
TEST(Batches, RepliesAreGatheredInTheirPlacesAndComeWithTheLast) {
    mcp::BatchReplies replies(4);
    const std::size_t first_call = replies.keep_place();
    replies.add("B");
    const std::size_t second_call = replies.keep_place();
    replies.add("D");
    EXPECT_EQ(replies.fill(second_call, "C"), std::nullopt);
    EXPECT_EQ(replies.close(), std::nullopt);
    EXPECT_EQ(replies.fill(first_call, "A"), "[A,B,C,D]");

    mcp::BatchReplies closed_last(2);
    const std::size_t cancelled = closed_last.keep_place();
    closed_last.add("X");
    EXPECT_EQ(closed_last.fill(cancelled, std::nullopt), std::nullopt);
    EXPECT_EQ(closed_last.close(), "[X]");

    // Notifications and cancelled calls only: no line at all.
    mcp::BatchReplies silent(1);
    EXPECT_EQ(silent.fill(silent.keep_place(), std::nullopt), std::nullopt);
    EXPECT_EQ(silent.close(), std::nullopt);
}

TEST(ReplyLines, WrapAResultOrAnErrorAroundTheId) {
    EXPECT_EQ(mcp::result_line("7", "{}"), R"({"id":7,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(mcp::error_line(mcp::kNullId, mcp::ErrorCode::ParseError, "Parse \"error\"\n"),
              R"({"error":{"code":-32700,"message":"Parse \"error\"\n"},"id":null,"jsonrpc":"2.0"})");
    EXPECT_EQ(mcp::too_long_reply(R"("x")"),
              R"({"error":{"code":-32600,"message":"Invalid Request: line longer than 16 MiB"},)"
              R"("id":"x","jsonrpc":"2.0"})");
}

// The bound counts the line feed that ends the line; the line is sized
// before it is written, with room for that line feed.
TEST(ReplyLines, AResultLineIsWrittenOnlyWhenItFitsItsBound) {
    const mcp::WriteResult write = [](mcp::LineWriter& out) {
        out.put(R"({"text":")");
        out.quoted_content("a\"b");
        out.put(R"("})");
    };
    const std::string expected = R"({"id":1,"jsonrpc":"2.0","result":{"text":"a\"b"}})";
    const auto fits = mcp::result_line("1", write, expected.size() + 1);
    ASSERT_TRUE(fits.has_value());
    EXPECT_EQ(*fits, expected);
    EXPECT_GE(fits->capacity(), expected.size() + 1);
    EXPECT_EQ(mcp::result_line("1", write, expected.size()), std::nullopt);
}

// A line too long to keep is followed for its top-level id alone, the same
// wherever the pieces it comes in end.
TEST(LongLine, FindsTheLastTopLevelIdWhereverThePiecesEnd) {
    const std::string within(mcp::LongLine::kMaxBytes - 2, 'i');
    const struct {
        std::string line;
        std::string id;
    } cases[] = {
        {R"({"method":"m","params":{"id":1,"t":"a"},"jsonrpc":"2.0","id":7})", "7"},
        {R"( {"id" : -3 , "x": 1})", "-3"},
        {R"({"id":"a\"b}", "x": ",\"id\":2"})", R"("a\"b}")"},
        {R"({"\u0069d":8})", "8"},
        {R"({"text":"\"id\":3","list":[1,{"id":2},"id"],"o":{"c":"}"},"id":4})", "4"},
        {R"({"id":{"a":2},"id":5})", "5"},
        // The last one counts, valid or not.
        {R"({"id":1,"id":{"a":2}})", "null"},
        {R"({"id":1,"id":1.5})", "null"},
        {R"({"id":null})", "null"},
        {R"({"id":true})", "null"},
        {"{\"id\":\"\xff\"}", "null"},
        {R"({"params":{"id":3}})", "null"},
        {R"([{"id":1}])", "null"},
        {R"("id")", "null"},
        {R"({"id":12)", "null"},
        {R"({"id":")" + within + R"("})", R"(")" + within + R"(")"},
        {R"({"id":")" + within + R"(i"})", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 80));
        mcp::LongLine whole;
        whole.take(c.line);
        EXPECT_EQ(whole.id(), c.id);
        mcp::LongLine bytes;
        for (const char byte : c.line) {
            bytes.take(std::string_view(&byte, 1));
        }
        EXPECT_EQ(bytes.id(), c.id);
    }
}

}  // namespace
}  // namespace talvirune
