// Redirects: each client call repeats or drops its body as HTTP says, keeps
// within ten hops, and treats odd redirects as replies or failures.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "api.hpp"
#include "commands.hpp"
#include "raw_server.hpp"
#include "recording_service.hpp"
#include "service_fixture.hpp"
#include "test_support.hpp"
#include "upload_file.hpp"

namespace talvirune {
namespace {

using support::detail;
using support::RecordedRequest;
using support::RecordingService;
using support::ScriptedReply;

using ServiceTest = support::SignedIn;

// Names a client call, not an HTTP method: PostJson and PostImage both go out as POST but carry
// different bodies. A new value needs a branch in call_name and call, a Hop column in the status
// table and a pair in its calls array.
enum class Verb { Get, PostJson, PatchJson, Delete, PostImage };

// The client call that sends `verb`, for the failure messages.
const char* call_name(Verb verb) {
    switch (verb) {
    case Verb::Get:
        return "get";
    case Verb::PostJson:
        return "post_json";
    case Verb::PatchJson:
        return "patch_json";
    case Verb::Delete:
        return "del";
    case Verb::PostImage:
        return "post_image";
    }
    return "";
}

// What the request after the redirect carries: nothing, or the body of the
// first request again.
enum class Resent { Nothing, Body };

class Redirects : public support::SignedIn {
protected:
    // The base class is built before this one, so folder_ already exists when image_path_ is
    // derived from it, and both image members are initialised before this body writes the file.
    Redirects() { support::write_file(image_path_, image_bytes_); }

    Result<Document> call(Client& client, Verb verb) const {
        switch (verb) {
        case Verb::Get:
            return client.get("/first", {{"q", "a b"}});
        case Verb::PostJson:
            return client.post_json("/first", body_);
        case Verb::PatchJson:
            return client.patch_json("/first", body_);
        case Verb::Delete:
            return client.remove("/first");
        case Verb::PostImage: {
            TRY_ASSIGN(UploadFile file, UploadFile::open(image_path_, std::nullopt));
            return client.post_image("/first", std::move(file));
        }
        }
        return CliError::message("unknown verb");
    }

    // A dropped body must take its description with it, so an empty body that still announces a
    // Content-Type fails here too.
    void expect_no_body(const RecordedRequest& request, const std::string& name) const {
        EXPECT_EQ(request.body, "") << name;
        EXPECT_TRUE(request.files.empty()) << name;
        EXPECT_FALSE(request.has_header("Content-Type")) << name;
    }

    // The body `call` sends for `verb`.
    void expect_body_of(Verb verb, const RecordedRequest& request, const std::string& name) const {
        if (verb != Verb::PostImage) {
            EXPECT_EQ(request.body, body_.dump()) << name;
            EXPECT_EQ(request.header("Content-Type"), "application/json") << name;
            return;
        }
        // ASSERT leaves only this helper, not the calling test. It is fatal because files[0] must
        // not be read from an empty list.
        ASSERT_EQ(request.files.size(), 1U) << name;
        EXPECT_EQ(request.files[0].name, "image") << name;
        EXPECT_EQ(request.files[0].filename, "photo.png") << name;
        EXPECT_EQ(request.files[0].content_type, "image/png") << name;
        EXPECT_EQ(request.files[0].content, image_bytes_) << name;
    }

    const Json body_{{"title", "Cabinet"}, {"price", 1200.5}};
    // The length 10 is explicit because the literal holds a NUL: built from the pointer alone, the
    // string would end before \0 and \xFF. With the 300 KiB of filler the file is 10 + 307200 =
    // 307210 bytes, so binary content and size are both checked on a resend.
    const std::string image_bytes_ =
        std::string("\x89PNG\r\n\x1A\n\0\xFF", 10) + std::string(300 * 1024, 'i');
    const std::filesystem::path image_path_ = folder_.path() / "photo.png";
};

// The method and body of the request after the redirect.
struct Hop {
    const char* method;
    Resent resent;
};

TEST_F(Redirects, RepeatOrDropTheBodyAsHttpSays) {
    using enum Resent;
    // Each row gives one status and the follow-up expected of the five calls, in the order the Hop
    // members are declared. For 307 and 308 the method is kept, yet DELETE still expects Nothing
    // because its first request had no body to repeat.
    const struct {
        int status;
        Hop get, post_json, patch_json, del, post_image;  // after each client call
    } cases[] = {
        {301, {"GET", Nothing}, {"GET", Nothing}, {"GET", Nothing}, {"GET", Nothing}, {"GET", Nothing}},
        {302, {"GET", Nothing}, {"GET", Nothing}, {"GET", Nothing}, {"GET", Nothing}, {"GET", Nothing}},
        {303, {"GET", Nothing}, {"GET", Nothing}, {"GET", Nothing}, {"GET", Nothing}, {"GET", Nothing}},
        {307, {"GET", Nothing}, {"POST", Body}, {"PATCH", Body}, {"DELETE", Nothing}, {"POST", Body}},
        {308, {"GET", Nothing}, {"POST", Body}, {"PATCH", Body}, {"DELETE", Nothing}, {"POST", Body}},
    };
    for (const auto& c : cases) {
        const std::pair<Verb, Hop> calls[] = {{Verb::Get, c.get},
                                              {Verb::PostJson, c.post_json},
                                              {Verb::PatchJson, c.patch_json},
                                              {Verb::Delete, c.del},
                                              {Verb::PostImage, c.post_image}};
        for (const auto& [verb, hop] : calls) {
            std::string name = call_name(verb);
            name += " then ";
            name += std::to_string(c.status);
            const int status = c.status;
            // The prefix test is needed because the GET's target continues with its query after
            // "/first". The status is captured by value, so the stored responder does not depend
            // on the loop variables.
            service_.respond([status](const RecordedRequest& request) {
                return request.target.starts_with("/first")
                           ? ScriptedReply{status, "", "application/json", "/second"}
                           : ScriptedReply{200, R"({"done":true})"};
            });
            auto client = authed(context_);
            ASSERT_TRUE(client);
            EXPECT_EQ(support::outcome(call(*client, verb)), (Json{{"done", true}})) << name;
            const auto requests = service_.requests();
            // The count covers this pass alone, the first request and its follow-up, so each
            // respond() has to start from an empty record. ASSERT protects the requests[1] below.
            ASSERT_EQ(requests.size(), 2U) << name;
            const RecordedRequest& second = requests[1];
            EXPECT_EQ(second.target, "/second") << name;
            EXPECT_EQ(second.method, hop.method) << name;
            EXPECT_EQ(second.header("Authorization"), "Bearer tok") << name;
            if (hop.resent == Body) {
                expect_body_of(verb, second, name);
            } else {
                expect_no_body(second, name);
            }
        }
    }
}

// A request that a same-origin 307 or 308 repeats went again on the
// connection the redirect came on, and when the service closed it after
// reading the request, libcurl sent it a third time on a new one. A request
// that is not a GET goes on a connection of its own at each hop: it reached
// the service once and fails. A GET may be repeated: it changes nothing.
TEST_F(Redirects, ARepeatedWriteGoesOnAConnectionOfItsOwn) {
    const std::pair<Verb, const char*> calls[] = {{Verb::Get, "GET"},
                                                  {Verb::PostJson, "POST"},
                                                  {Verb::PatchJson, "PATCH"},
                                                  {Verb::Delete, "DELETE"},
                                                  {Verb::PostImage, "POST"}};
    for (const int status : {307, 308}) {
        for (const auto& [verb, method] : calls) {
            const std::string name = std::string(call_name(verb)) + " then " + std::to_string(status);
            // The redirect keeps its connection; the hop is read, and its
            // connection closed unanswered.
            support::KeepAliveServer service({{"HTTP/1.1 " + std::to_string(status) +
                                               " X\r\nLocation: /second\r\nContent-Length: 0\r\n\r\n"},
                                              {"", "", true},
                                              {support::kept_reply(200, R"({"done":true})")}});
            auto client = Client::create(service.origin(), std::chrono::seconds(10));
            ASSERT_TRUE(client);
            const auto result = call(*client, verb);
            const std::string first = std::string(method) + (verb == Verb::Get ? " /first?q=a+b" : " /first");
            const std::string hop = std::string(method) + " /second HTTP/1.1";
            std::vector<std::string> expected = {first + " HTTP/1.1", hop};
            if (verb == Verb::Get) {
                EXPECT_EQ(support::outcome(result), (Json{{"done", true}})) << name;
                expected.push_back(hop);
            } else {
                EXPECT_EQ(detail(result),
                          "Impossible de joindre " + service.origin() + " : Empty reply from server")
                    << name;
            }
            EXPECT_EQ(service.requests(), expected) << name;
        }
    }
}

// A body that holds a password goes to the service's origin alone: a
// redirect that would repeat it elsewhere fails before anything is sent
// there. One that drops the body, or stays on the origin, is followed.
TEST_F(ServiceTest, APasswordNeverLeavesTheOrigin) {
    // A second service listening at an origin of its own; a request recorded here has left the
    // first origin.
    RecordingService other;
    const std::string refused =
        "Impossible de joindre " + service_.origin() +
        " : redirection vers une autre origine refusée : la requête porte un mot de passe";
    const Command commands[] = {LoginArgs{"a@b.fr", "pw-SECRET"},
                                UsersCommand{UserCreate{"a@b.fr", "pw-SECRET"}}};
    // No row drops the body while staying on the origin: the last check of the loop expects the
    // password in the second request whenever elsewhere is false, so such a row would need another
    // expectation.
    const struct {
        const char* name;
        int status;
        bool elsewhere;
        const char* second_method;  // nullptr: refused, no second request
    } cases[] = {
        {"307 elsewhere", 307, true, nullptr},
        {"308 elsewhere", 308, true, nullptr},
        {"307 on the origin", 307, false, "POST"},
        {"302 elsewhere drops the body", 302, true, "GET"},
        {"303 elsewhere drops the body", 303, true, "GET"},
    };
    for (const Command& command : commands) {
        for (const auto& c : cases) {
            const std::string name =
                std::string(std::holds_alternative<LoginArgs>(command) ? "login " : "users create ") + c.name;
            const std::string target = (c.elsewhere ? other.origin() : service_.origin()) + "/api/next";
            const ScriptedReply redirect{c.status, "", "application/json", target};
            // Both services share this responder, so the final reply is the same wherever the
            // redirect leads. It holds a token and an email so that a login can also complete with
            // it.
            const auto responder = [redirect](const RecordedRequest& request) {
                return request.target == "/api/next" ? ScriptedReply{200, R"({"token":"t","email":"a@b.fr"})"}
                                                     : redirect;
            };
            service_.respond(responder);
            other.respond(responder);
            const auto result = run(command);
            auto hops = service_.requests();
            const auto elsewhere = other.requests();
            // The first request always goes to service_, so appending the other log keeps the
            // order of sending: hops[0] is the original request and hops[1] the follow-up, on
            // either service.
            hops.insert(hops.end(), elsewhere.begin(), elsewhere.end());
            if (c.second_method == nullptr) {
                EXPECT_EQ(detail(result), refused) << name;
                // The total includes the other service's log, so a count of one proves that
                // nothing arrived there.
                EXPECT_EQ(hops.size(), 1U) << name;
                continue;
            }
            EXPECT_TRUE(result) << name << ": " << detail(result);
            ASSERT_EQ(hops.size(), 2U) << name;
            EXPECT_EQ(hops[1].method, c.second_method) << name;
            // For "307 on the origin" the password must be found again; for "302 elsewhere drops
            // the body" it must be absent. Both sides of the comparison are booleans, so one line
            // covers the two directions.
            EXPECT_EQ(hops[1].body.find("pw-SECRET") != std::string::npos, !c.elsewhere) << name;
        }
    }
}

TEST_F(ServiceTest, RedirectHopsAreBounded) {
    const struct {
        const char* name;
        int redirects;  // before the final reply; -1 for a loop
        bool succeeds;
        // Eleven in every row: ten redirects plus the final reply, or the first request plus ten
        // followed hops, after which the eleventh redirect is not followed.
        size_t requests;
    } cases[] = {
        {"ten hops", 10, true, 11},
        {"eleven hops", 11, false, 11},
        {"loop", -1, false, 11},
    };
    for (const auto& c : cases) {
        const int redirects = c.redirects;
        service_.respond([redirects](const RecordedRequest& request) {
            // The hop number is what follows "/hop/": a request for "/hop/7" gives 7, and with ten
            // redirects it is sent on to "/hop/8". A loop answers with the request's own target,
            // so its number stays 0.
            const int hop = std::stoi(request.target.substr(std::string("/hop/").size()));
            if (redirects >= 0 && hop >= redirects) {
                return ScriptedReply{200, R"({"hops":true})"};
            }
            const std::string next = redirects < 0 ? request.target : "/hop/" + std::to_string(hop + 1);
            return ScriptedReply{307, "", "application/json", next};
        });
        auto client = authed(context_);
        ASSERT_TRUE(client);
        const auto result = client->post_json("/hop/0", Json{{"a", 1}});
        EXPECT_EQ(result.ok(), c.succeeds) << c.name << ": " << detail(result);
        if (!c.succeeds) {
            // The end of the message is libcurl's own text for too many redirects.
            EXPECT_EQ(detail(result), "Impossible de joindre " + service_.origin() +
                                          " : Number of redirects hit maximum amount")
                << c.name;
        }
        EXPECT_EQ(service_.requests().size(), c.requests) << c.name;
    }
}

TEST_F(ServiceTest, OddRedirectsAreRepliesOrFailures) {
    const struct {
        const char* name;
        ScriptedReply reply;
        // Left null for the unreachable rows, where only the start of the message is compared.
        Json printed_value;
        bool unreachable;
    } cases[] = {
        {"302 without Location", {302, R"({"moved":1})"}, Json{{"moved", 1}}, false},
        {"304 is no redirect", {304, "", "application/json", "/second"}, Json{{"detail", ""}}, false},
        {"300 is no redirect", {300, "choices", "text/plain", "/second"}, Json{{"detail", "choices"}}, false},
        {"to a local file", {302, "", "text/plain", "file:///etc/passwd"}, Json(), true},
        {"to another protocol", {307, "", "text/plain", "ftp://127.0.0.1:1/x"}, Json(), true},
    };
    for (const auto& c : cases) {
        service_.reset(c.reply);
        const auto result = run(Me{});
        // Even the 302 and 304 that are taken as final replies are failures of the command,
        // because their status is no success; their body is still what gets printed.
        ASSERT_FALSE(result) << c.name;
        if (c.unreachable) {
            EXPECT_TRUE(detail(result).starts_with("Impossible de joindre " + service_.origin() + " : "))
                << c.name << ": " << detail(result);
        } else {
            EXPECT_EQ(support::outcome(result), c.printed_value) << c.name;
        }
        // One request in every row: a followed "/second" would show up as another.
        EXPECT_EQ(service_.requests().size(), 1U) << c.name;
    }
}

}  // namespace
}  // namespace talvirune
