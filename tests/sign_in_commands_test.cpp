// The sign-in commands, `login`, `logout` and `me`, and the password that
// `--password -` reads: the token file each leaves, what is sent, and what a
// token file refused or an input that stays silent does.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "commands.hpp"
#include "error_text.hpp"
#include "recording_service.hpp"
#include "service_fixture.hpp"
#include "standard_inputs.hpp"
#include "test_support.hpp"

namespace talvirune {
namespace {

using support::detail;
using support::InputText;
using support::kLimit;
using support::kNoToken;
using support::OpenInput;
using support::outcome;
using support::RecordingService;
using support::ScriptedReply;

using SignIn = support::ServiceFixture;

// The reply carries a token and an "id" that must not reach the printed value. Comparing the whole
// value catches this, since an extra member would make the two unequal.
TEST_F(SignIn, LoginSavesTheTokenAndPrintsOnlyEmailAndStaffFlag) {
    service_.reset({200, R"({"token":"tok-1","email":"a@b.fr","is_staff":false,"id":3})"});
    const auto result = run(LoginArgs{"a@b.fr", "secret pass"});
    ASSERT_TRUE(result) << detail(result);
    EXPECT_EQ(*result, Json::parse(R"({"email":"a@b.fr","is_staff":false})"));

    const auto request = service_.only_request();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/auth/login");
    EXPECT_EQ(request.body, R"({"email":"a@b.fr","password":"secret pass"})");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), "talvirune");
    // A login is what obtains the token, so it is sent without one.
    EXPECT_FALSE(request.has_header("Authorization"));

    // The file holds the bare token, with no line end added. The file is open to its owner alone,
    // and so is the folder that holds it.
    EXPECT_EQ(support::read_file(token_path()), "tok-1");
    EXPECT_EQ(support::mode_of(token_path()), 0600U);
    EXPECT_EQ(support::mode_of(token_path().parent_path()), 0700U);
}

// An empty string still counts as a token: login succeeds and writes an empty file, whereas a
// number in its place is refused in LoginFailuresLeaveTheTokenFileUnchanged. Members absent from
// the reply are printed as null, not left out.
TEST_F(SignIn, LoginWithoutStaffFlagPrintsNull) {
    service_.reset({200, R"({"token":""})"});
    const auto result = run(LoginArgs{"a@b.fr", "p"});
    ASSERT_TRUE(result) << detail(result);
    EXPECT_EQ(*result, Json::parse(R"({"email":null,"is_staff":null})"));
    EXPECT_EQ(support::read_file(token_path()), "");
}

// The token and the two printed members are taken from the reply as they
// stand, whatever their kind, the last of equal keys as everywhere.
TEST_F(SignIn, LoginCopiesEmailAndStaffFlagWhateverTheirKind) {
    // In the first row "token" comes twice, "a" then "b", and "b" is saved. The next two put
    // nested values before, inside and after the wanted members, which must not throw off the
    // search for them. In the last, the file gets the decoded text of the token, with é and plain
    // quotes instead of the escapes.
    const struct {
        const char* reply;
        const char* token;
        const char* printed;
    } cases[] = {
        {R"({"token":"a","token":"b","email":"x","email":"y"})", "b", R"({"email":"y","is_staff":null})"},
        {R"({"is_staff":{"k":[1,{"n":null}],"j":"v"},"token":"t","email":[[],{}]})", "t",
         R"({"email":[[],{}],"is_staff":{"j":"v","k":[1,{"n":null}]}})"},
        {R"({"before":[1,[2,[3]]],"email":{"deep":{"er":[true]}},"token":"t","after":{"x":1}})", "t",
         R"({"email":{"deep":{"er":[true]}},"is_staff":null})"},
        {R"({"token":"caf\u00e9 \"q\"","email":"\u00e9","is_staff":1.50})", "café \"q\"",
         R"({"email":"é","is_staff":1.50})"},
    };
    for (const auto& c : cases) {
        service_.reset({200, c.reply});
        const auto result = run(LoginArgs{"a@b.fr", "p"});
        ASSERT_TRUE(result) << c.reply << ": " << detail(result);
        std::string printed = c.printed;
        // Both sides are compared as rendered text, the expected one after a parse of its own, so
        // the spacing and member order typed in the table need not match the output by hand.
        EXPECT_EQ(render(*result), render(*Document::parse(printed))) << c.reply;
        EXPECT_EQ(support::read_file(token_path()), c.token) << c.reply;
    }
}

TEST_F(SignIn, LoginFailuresLeaveTheTokenFileUnchanged) {
    // The first three replies have status 200 yet hold no token string: a number, a missing
    // member, an array whose element merely reads "token". A success status alone must not touch
    // the file. The 401 shows the service's own detail being passed on.
    const struct {
        const char* name;
        ScriptedReply reply;
        Json printed;
    } cases[] = {
        {"token as a number",
         {200, R"({"token":12})"},
         Json{{"detail", "La réponse de login ne contient pas de jeton."}}},
        {"no token",
         {200, R"({"email":"a@b.fr"})"},
         Json{{"detail", "La réponse de login ne contient pas de jeton."}}},
        {"array reply",
         {200, R"(["token"])"},
         Json{{"detail", "La réponse de login ne contient pas de jeton."}}},
        {"wrong password",
         {401, R"({"detail":"Identifiants invalides."})"},
         Json{{"detail", "Identifiants invalides."}}},
    };
    for (const auto& c : cases) {
        // Written again for each row, so that a row which wrongly replaced the file cannot affect
        // the next one.
        support::write_file(token_path(), "old");
        service_.reset(c.reply);
        const auto result = run(LoginArgs{"a@b.fr", "p"});
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(error_json(result.error()), c.printed) << c.name;
        EXPECT_EQ(support::read_file(token_path()), "old") << c.name;
    }
}

TEST_F(SignIn, LoginToAnUnreachableServiceKeepsTheFile) {
    support::write_file(token_path(), "old");
    // Nothing is expected to listen on this loopback port, so the connection itself fails and no
    // reply ever arrives.
    context_.origin = "http://127.0.0.1:1";
    const auto result = run(LoginArgs{"a@b.fr", "p"});
    // Only the start is compared, because the reason after the colon depends on how the connection
    // failed.
    EXPECT_TRUE(detail(result).starts_with("Impossible de joindre http://127.0.0.1:1 : ")) << detail(result);
    EXPECT_EQ(support::read_file(token_path()), "old");
}

// The commands that take `--password -`, read the same way in each: the
// token file holds "old", which `users create` signs in with.
struct PasswordCommand {
    const char* name;
    Command command;
    // The path the request must reach once the password has been read.
    const char* target;
    const char* token_after;  // after a reply holding the token "tok-1"
};
// Both rows give "-" as the password. The service's reply holds "tok-1" for both, but only login
// saves it; `users create` must leave "old" in place.
const PasswordCommand kPasswordCommands[] = {
    {"login", LoginArgs{"a@b.fr", "-"}, "/api/auth/login", "tok-1"},
    {"users create", UsersCommand{UserCreate{"a@b.fr", "-"}}, "/api/users", "old"},
};

TEST_F(SignIn, PasswordDashIsReadFromTheFirstLineOfInput) {
    for (const PasswordCommand& c : kPasswordCommands) {
        support::write_file(token_path(), "old");
        service_.reset({200, R"({"token":"tok-1","email":"a@b.fr","is_staff":false})"});
        // A new input for each command, since reading the password consumes it. The second line
        // checks that reading stops at the first line end and that the line end is not part of the
        // password.
        InputText input("secret pass\nnext line\n");
        context_.input = input.fd();
        const auto result = run(c.command);
        ASSERT_TRUE(result) << c.name << ": " << detail(result);
        const auto request = service_.only_request();
        EXPECT_EQ(request.target, c.target) << c.name;
        EXPECT_EQ(request.body, R"({"email":"a@b.fr","password":"secret pass"})") << c.name;
        EXPECT_EQ(support::read_file(token_path()), c.token_after) << c.name;
    }
}

TEST_F(SignIn, PasswordDashWithoutAUsableLineSendsNothing) {
    // The rows tell apart an input with nothing in it, an empty first line and no input at all.
    // "\r\n" counts as empty, so the carriage return is not taken for a password. 4097 bytes is
    // one past the limit of 4096, and a lone 0xE9 byte before the line end is not valid UTF-8.
    const struct {
        std::optional<std::string> input;  // none: no standard input, as in the MCP server
        const char* message;
    } cases[] = {
        {"", "Rien sur l'entrée standard : --password - y lit le mot de passe."},
        {"\nsecret\n", "La première ligne de l'entrée standard est vide : pas de mot de passe."},
        {"\r\n", "La première ligne de l'entrée standard est vide : pas de mot de passe."},
        {std::string(4097, 'a'), "La première ligne de l'entrée standard dépasse 4096 octets."},
        {"caf\xe9\n", "Le mot de passe de l'entrée standard n'est pas de l'UTF-8 valide."},
        {std::nullopt,
         "Pas d'entrée standard où lire le mot de passe ici : donne-le en valeur de --password."},
    };
    for (const PasswordCommand& command : kPasswordCommands) {
        for (const auto& c : cases) {
            const std::string name = std::string(command.name) + ": " + c.input.value_or("no input");
            support::write_file(token_path(), "old");
            service_.reset();
            InputText input(c.input.value_or(""));
            // A descriptor of -1 stands for having no standard input. The InputText above is still
            // built for that row, but the command is not given it.
            context_.input = c.input ? input.fd() : -1;
            EXPECT_EQ(detail(run(command.command)), c.message) << name;
            EXPECT_TRUE(service_.requests().empty()) << name;
            EXPECT_EQ(support::read_file(token_path()), "old") << name;
        }
    }
}

// An input that stays open, silent or without a line end, a terminal
// included, ends the wait for the password at the command's time limit:
// nothing is sent, a terminal gets its echo back.
TEST_F(SignIn, PasswordDashOnAnOpenSilentInputStopsAtTheTimeLimit) {
    // The limit appears in the expected message as "300 ms", so the two must be changed together.
    context_.time_limit = std::chrono::milliseconds(300);
    const std::string message = "Rien sur l'entrée standard en 300 ms : --password - y lit le mot de passe.";
    // Text without a line end gets the same message as silence: while the input stays open, more
    // of the line could still come, so "secret" must not be taken as the password. On a
    // non-blocking pipe a read with no data returns at once, which must be treated as a reason to
    // wait and not as the end of input.
    const struct {
        const char* name;
        OpenInput::Kind kind;
        const char* text;
    } cases[] = {
        {"silent pipe", OpenInput::Kind::Pipe, ""},
        {"silent non-blocking pipe", OpenInput::Kind::NonBlockingPipe, ""},
        {"silent terminal", OpenInput::Kind::Terminal, ""},
        {"line without its end", OpenInput::Kind::Pipe, "secret"},
        {"terminal line without its end", OpenInput::Kind::Terminal, "secret"},
    };
    for (const PasswordCommand& command : kPasswordCommands) {
        for (const auto& c : cases) {
            const std::string name = std::string(command.name) + ", " + c.name;
            support::write_file(token_path(), "old");
            // A reply that would succeed is ready, so if a partial password were sent, the request
            // would be recorded and login would replace "old".
            service_.reset({200, R"({"token":"tok-1"})"});
            const OpenInput input(c.kind, c.text);
            termios before{};
            // tcgetattr succeeds only on a terminal, so this call both saves the settings and
            // tells which rows have any to compare. It has to come before the command, which may
            // change them.
            const bool terminal = ::tcgetattr(input.fd(), &before) == 0;
            context_.input = input.fd();
            EXPECT_EQ(detail(run(command.command)), message) << name;
            EXPECT_TRUE(service_.requests().empty()) << name;
            EXPECT_EQ(support::read_file(token_path()), "old") << name;
            termios after{};
            if (terminal && ::tcgetattr(input.fd(), &after) == 0) {
                // The echo setting is one bit of c_lflag. Comparing the whole field also catches
                // any other local mode left changed.
                EXPECT_EQ(after.c_lflag, before.c_lflag) << name;
            }
        }
    }
}

// One time limit covers reading the password and the request: a request
// whose password took most of it gets only the rest.
TEST_F(SignIn, ReadingThePasswordCountsAgainstTheTimeLimit) {
    // The password takes 1200 ms to come and the reply 1500 ms. Either fits in 2 s alone, but
    // together they need 2700 ms, so the request has only about 800 ms left and fails. If the
    // limit started afresh for the request, the command would succeed.
    context_.time_limit = std::chrono::seconds(2);
    for (const PasswordCommand& command : kPasswordCommands) {
        support::write_file(token_path(), "old");
        // Within the limit had the request had all of it.
        service_.respond([](const support::RecordedRequest&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            return ScriptedReply{200, R"({"token":"tok-1"})"};
        });
        const OpenInput input(OpenInput::Kind::Pipe, "secret\n", std::chrono::milliseconds(1200));
        context_.input = input.fd();
        // The message names the full limit of 2 s, not the part that was left for the request.
        EXPECT_EQ(detail(run(command.command)),
                  "Impossible de joindre " + service_.origin() + " : délai de 2 s dépassé")
            << command.name;
        // One recorded request shows that the password was read in time and that the limit ran out
        // during the request.
        EXPECT_EQ(service_.requests().size(), 1U) << command.name;
        EXPECT_EQ(support::read_file(token_path()), "old") << command.name;
    }
}

// `users create` reads the token first, as every signed-in command: without
// one, standard input is left unread.
TEST_F(SignIn, UsersCreateReadsThePasswordAfterTheToken) {
    // No token file is written in this test, so the command stops at the missing token.
    InputText input("secret\n");
    context_.input = input.fd();
    EXPECT_EQ(detail(run(UsersCommand{UserCreate{"a@b.fr", "-"}})), kNoToken);
    // The first byte is still there to be read, so the command consumed nothing.
    EXPECT_EQ(std::getc(input.file), 's');
}

TEST_F(SignIn, LogoutOutcomes) {
    // An origin that never saw the token: its 401 says nothing of it.
    RecordingService other;
    other.reset({401, R"({"detail":"Jeton invalide."})"});
    // Builds a redirect to the other service's logout path. Statuses 307 and 308 keep the method
    // and body, so the sign-out is repeated there as a POST.
    const auto to_other = [&other](int status) {
        return ScriptedReply{status, "", "application/json", other.origin() + "/api/auth/logout"};
    };
    const Json unknown_token{{"detail", "Jeton invalide."}};
    // A 401 from the service itself counts as success, since a token it does not know needs no
    // revoking, and the file goes. Other errors keep the file, as the token may still be valid. A
    // blank file is deleted without any request, and a body that is not JSON, "boom", becomes the
    // detail as it stands.
    const struct {
        const char* name;
        std::optional<std::string> token_file;
        ScriptedReply reply;
        bool succeeds;
        Json printed;
        // Counts what service_ received. The redirected request reaches the other service, so
        // those rows expect 1 and not 2.
        size_t requests;
        bool file_kept;
    } cases[] = {
        {"no file", std::nullopt, {}, true, ok_value(), 0, false},
        {"empty file", "  \n", {}, true, ok_value(), 0, false},
        {"accepted", "tok", {204, ""}, true, ok_value(), 1, false},
        {"token unknown", "tok", {401, R"({"detail":"Jeton invalide."})"}, true, ok_value(), 1, false},
        {"service error", "tok", {500, "boom"}, false, Json{{"detail", "boom"}}, 1, true},
        {"forbidden", "tok", {403, R"({"detail":"Non."})"}, false, Json{{"detail", "Non."}}, 1, true},
        {"401 from another origin after a 307", "tok", to_other(307), false, unknown_token, 1, true},
        {"401 from another origin after a 308", "tok", to_other(308), false, unknown_token, 1, true},
    };
    for (const auto& c : cases) {
        // Each row starts without a file. Removing one that is already gone is not an error.
        std::filesystem::remove(token_path());
        if (c.token_file) {
            support::write_file(token_path(), *c.token_file);
        }
        service_.reset(c.reply);
        const auto result = run(Logout{});
        EXPECT_EQ(result.ok(), c.succeeds) << c.name;
        EXPECT_EQ(outcome(result), c.printed) << c.name;
        const auto requests = service_.requests();
        // Stops the test on a wrong count, before the checks below index the first request.
        ASSERT_EQ(requests.size(), c.requests) << c.name;
        if (!requests.empty()) {
            EXPECT_EQ(requests[0].target, "/api/auth/logout");
            EXPECT_EQ(requests[0].body, "{}");
            EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
            EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
        }
        EXPECT_EQ(std::filesystem::exists(token_path()), c.file_kept) << c.name;
        // Rows that keep the file must also give its content in token_file, which is dereferenced
        // here.
        if (c.file_kept) {
            EXPECT_EQ(support::read_file(token_path()), *c.token_file) << c.name;
        }
    }
}

// A token file that every other command refuses may hold a token still
// valid: `logout` refuses it the same way, sends nothing and leaves it (or
// the link) where it is, so that the user does not believe the sign-in over.
TEST_F(SignIn, LogoutRefusesATokenFileItWillNotRead) {
    // The target of the "a link" row. It holds a usable token, so that row is refused for being a
    // link and not for what it leads to.
    const std::filesystem::path elsewhere = folder_.path() / "elsewhere";
    const std::string file_text = " : " + token_path().native();
    const struct {
        const char* name;
        // Turns the good file written just before it into the one to refuse. It runs inside the
        // loop, after the common setup.
        std::function<void()> prepare;
        std::string message;
        bool needs_root;
    } cases[] = {
        {"writable by others", [&] { ::chmod(token_path().c_str(), 0646); },
         "Le fichier de jeton est modifiable par d'autres utilisateurs" + file_text, false},
        {"writable by the group", [&] { ::chmod(token_path().c_str(), 0660); },
         "Le fichier de jeton est modifiable par d'autres utilisateurs" + file_text, false},
        {"a link",
         [&] {
             std::filesystem::remove(token_path());
             std::filesystem::create_symlink(elsewhere, token_path());
         },
         "Le fichier de jeton est un lien symbolique" + file_text, false},
        {"a link to nothing",
         [&] {
             std::filesystem::remove(token_path());
             std::filesystem::create_symlink(folder_.path() / "nothing", token_path());
         },
         "Le fichier de jeton est un lien symbolique" + file_text, false},
        {"past 64 KiB", [&] { support::write_file(token_path(), std::string(64 * 1024 + 1, 't')); },
         "Le fichier de jeton dépasse 64 Kio" + file_text, false},
        {"another user's", [&] { ::chown(token_path().c_str(), 65534, 65534); },
         "Le fichier de jeton appartient à un autre utilisateur" + file_text, true},
    };
    for (const auto& c : cases) {
        if (c.needs_root && ::geteuid() != 0) {
            continue;  // giving a file to another user needs root
        }
        // The row before may have left a link here. It must go first, or the write below would
        // follow it and change the target instead of making a regular file.
        std::filesystem::remove(token_path());
        support::write_file(token_path(), "tok");
        ::chmod(token_path().c_str(), 0600);
        support::write_file(elsewhere, "tok");
        c.prepare();
        // lstat describes the link itself, not its target, so it also works for the link that
        // leads nowhere.
        struct stat before {};
        ::lstat(token_path().c_str(), &before);
        service_.reset();
        const auto result = run(Logout{});
        EXPECT_FALSE(result) << c.name;
        EXPECT_EQ(detail(result), c.message) << c.name;
        EXPECT_TRUE(service_.requests().empty()) << c.name;
        struct stat after {};
        EXPECT_EQ(::lstat(token_path().c_str(), &after), 0) << c.name;
        // The same inode means the very same file or link is still there, not one removed and made
        // again.
        EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
        // Refusing a link must not empty or delete the file it leads to either.
        EXPECT_EQ(support::read_file(elsewhere), "tok") << c.name;
    }
}

// A login that ends while the sign-out is on its way keeps its new token;
// the revoked one goes, whatever white space surrounds it.
TEST_F(SignIn, LogoutDeletesOnlyTheRevokedToken) {
    // Logout sent "tok". When the file holds "new-tok" by the time the reply comes, it stays,
    // whether the answer was 204 or 401. "tok\n" differs in its bytes but is the same token once
    // trimmed, so it is deleted.
    const struct {
        int status;
        const char* saved_meanwhile;
        bool file_kept;
    } cases[] = {
        {204, "new-tok", true},
        {401, "new-tok", true},
        {204, "tok\n", false},
    };
    for (const auto& c : cases) {
        support::write_file(token_path(), "tok");
        // The handler runs after logout has read and sent "tok" and before it gets its reply, so
        // the file changes at exactly that moment on every run, with no timing involved.
        service_.respond([&](const support::RecordedRequest&) {
            support::write_file(token_path(), c.saved_meanwhile);
            return ScriptedReply{c.status, ""};
        });
        const auto result = run(Logout{});
        EXPECT_EQ(outcome(result), ok_value()) << c.saved_meanwhile;
        EXPECT_EQ(std::filesystem::exists(token_path()), c.file_kept) << c.saved_meanwhile;
    }
}

// Without a reply nothing tells whether the token was revoked, so the file must stay and logout
// can be tried again.
TEST_F(SignIn, LogoutWithoutAReplyKeepsTheToken) {
    support::write_file(token_path(), "tok");
    context_.origin = "http://127.0.0.1:1";
    const auto result = run(Logout{});
    EXPECT_TRUE(detail(result).starts_with("Impossible de joindre http://127.0.0.1:1 : ")) << detail(result);
    EXPECT_EQ(support::read_file(token_path()), "tok");
}

TEST_F(SignIn, MeSendsTheTrimmedToken) {
    // The line end must be trimmed before the token goes into the Authorization header, where it
    // would end the header line.
    support::write_file(token_path(), "tok-2\n");
    service_.reset({200, R"({"email":"a@b.fr","b":1,"a":2})"});
    const auto result = run(Me{});
    ASSERT_TRUE(result) << detail(result);
    // The whole reply is printed, unlike login, which picks two members out of it.
    EXPECT_EQ(*result, Json::parse(R"({"a":2,"b":1,"email":"a@b.fr"})"));
    const auto request = service_.only_request();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/api/me");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok-2");
}

TEST_F(SignIn, SignedInCommandsNeedAUsableToken) {
    // Bytes that are not valid UTF-8 get the same message as a missing file, while a file of white
    // space alone has a message of its own.
    const struct {
        std::optional<std::string> content;
        const char* message;
    } cases[] = {
        {std::nullopt, kNoToken},
        {"\xff\xfe", kNoToken},
        {" \t\n", "Le fichier de jeton est vide. Relance talvirune login."},
    };
    // Reset once, before the loop, so that the check after it covers the requests of all the rows
    // together.
    service_.reset();
    for (const auto& c : cases) {
        std::filesystem::remove(token_path());
        if (c.content) {
            support::write_file(token_path(), *c.content);
        }
        EXPECT_EQ(detail(run(Me{})), c.message);
    }
    EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace talvirune
