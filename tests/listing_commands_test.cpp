// The listing and image commands, from the command line to the request
// the service receives and the value the command returns, and the paging
// of a list; the file an image upload sends has its own tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "args.hpp"
#include "command_test.hpp"
#include "commands.hpp"
#include "recording_service.hpp"
#include "test_support.hpp"

namespace talvirune {
namespace {

using support::detail;
using support::kLimit;
using support::kNoToken;
using support::ListingCommands;
using support::outcome;
using support::RecordedRequest;
using support::RecordingService;
using support::ScriptedReply;

// The client's own refusals of a malformed duration, date-time, date and price, pinned in full.
// They come from local checks, so no request goes with them.
constexpr const char* kDuration = "Format attendu : 30m, 12h ou 7d.";
constexpr const char* kDateTime = "Format attendu : 2026-09-01T00:00:00+02:00.";
constexpr const char* kDate = "Format attendu : YYYY-MM-DD. Exemple : 2026-10-01.";
constexpr const char* kPrice = "Nombre attendu. Exemple : 1200.50.";

// The six fields every new listing needs.
ListingFields complete_fields() {
    // listing_body() turns these values into kCompleteBody, and create_line() types the same ones
    // on a command line. The three have to change together, or the create cases stop matching.
    ListingFields fields;
    fields.category = "locaux";
    fields.title = "Cabinet à louer";
    fields.description = "Deux pièces";
    fields.country = "france";
    fields.city = "Lyon";
    fields.email = "a@b.fr";
    return fields;
}

// The text dumped for complete_fields(): no spaces, keys in alphabetical order whatever the order
// in which the fields were set, and unset optional fields left out instead of sent as null.
constexpr const char* kCompleteBody =
    R"({"category":"locaux","city":"Lyon","country":"france","description":"Deux pièces",)"
    R"("email":"a@b.fr","title":"Cabinet à louer"})";

// `listings create` with the six required fields, `category` as given.
std::string create_line(const std::string& category = "locaux", const std::string& more = "") {
    // The category goes in unquoted, so a caller passes the quotes itself: "''" gives an empty
    // value and "' '" a single space.
    return "listings create --category " + category +
           " --title 'Cabinet à louer' --description 'Deux pièces' --country france --city Lyon"
           " --email a@b.fr " +
           more;
}

// Date filters are checked on their date part and passed on as typed: 2026-09-01Tfoo and
// 2026-09-26T both go through, and a date without a time is accepted too.
TEST_F(ListingCommands, ListSendsItsFiltersInAFixedOrder) {
    // The order of the pairs is fixed, not that of the options: the second line gives
    // --is-external first and --limit last, yet its target starts with limit=5 and ends with
    // is_external=true. Without options, limit is 20 and offset 0, and both are sent. An option
    // given as '' is sent as city=, while an absent one is left out. Text is form-encoded: a space
    // becomes +, a real + becomes %2B, ~ becomes %7E and * stays.
    const struct Case {
        const char* line;
        const char* target;
    } cases[] = {
        {"listings list", "/api/listings?limit=20&offset=0"},
        {"listings list --is-external true --status archived --created-before 2026-09-26T23:59:59+02:00"
         " --created-after 2026-09-01 --since 7d --q cabinet --city Toulouse --country france"
         " --department haute-garonne --profession osteopathe --category locaux --offset 40 --limit 5",
         "/api/listings?limit=5&offset=40&category=locaux&profession=osteopathe&department=haute-garonne"
         "&country=france&city=Toulouse&q=cabinet&since=7d&created_after=2026-09-01"
         "&created_before=2026-09-26T23%3A59%3A59%2B02%3A00&status=archived&is_external=true"},
        {"listings list --status all --is-external false --city Lyon",
         "/api/listings?limit=20&offset=0&city=Lyon&status=all&is_external=false"},
        {"listings list --status active", "/api/listings?limit=20&offset=0&status=active"},
        {"listings list --city ''", "/api/listings?limit=20&offset=0&city="},
        {"listings list --q 'cabinet & co' --city Besançon",
         "/api/listings?limit=20&offset=0&city=Besan%C3%A7on&q=cabinet+%26+co"},
        {"listings list --q a*b-c.d_e~f/g+h=i?j#k%l",
         "/api/listings?limit=20&offset=0&q=a*b-c.d_e%7Ef%2Fg%2Bh%3Di%3Fj%23k%25l"},
        {"listings list --created-after 2026-09-01Tfoo --created-before 2026-09-26T",
         "/api/listings?limit=20&offset=0&created_after=2026-09-01Tfoo&created_before=2026-09-26T"},
        {"listings list --limit 100 --offset 4294967295", "/api/listings?limit=100&offset=4294967295"},
    };
    for (const Case& c : cases) {
        // Starts the case afresh with its scripted reply, so the request read below is this case's
        // own.
        service_.reset({200, R"([{"slug":"a"}])"});
        const auto result = run(c.line);
        ASSERT_TRUE(result) << c.line << ": " << detail(result);
        EXPECT_EQ(*result, Json::parse(R"([{"slug":"a"}])")) << c.line;
        const auto request = signed_request();
        EXPECT_EQ(request.method, "GET") << c.line;
        EXPECT_EQ(request.target, c.target) << c.line;
        EXPECT_EQ(request.body, "") << c.line;
    }
}

TEST_F(ListingCommands, ReadsFailInOrderAndSendNothing) {
    // The first member says whether a token is there. Lines with several faults show which check
    // comes first: for listings list it is the token, then the limit, the duration and the dates;
    // for me listings the token comes after those three. A duration needs a lower-case unit, so
    // 30M and 30 are refused as well as 5x. A date-time with a space in place of the T is refused,
    // and so is month 13.
    const support::LocalFailure cases[] = {
        {false, "listings list --limit 0 --since 5x", kNoToken},
        {true, "listings list --limit 0 --since 5x", kLimit},
        {true, "listings list --limit 101", kLimit},
        {true, "listings list --created-after hier --since 5x", kDuration},
        {true, "listings list --created-before x --created-after '2026-09-01 00:00'", kDateTime},
        {true, "listings list --created-before 2026-13-01T00:00:00Z", kDateTime},
        {true, "listings list --since 30M", kDuration},
        {false, "listings get my-slug", kNoToken},
        // The account's own listings are checked before the token is read.
        {false, "me listings --since 5x", kDuration},
        {false, "me listings --since 5x --limit 0", kLimit},
        {false, "me listings --created-before demain", kDateTime},
        {false, "me listings --since 7d", kNoToken},
        {true, "me listings --since 30", kDuration},
    };
    expect_local_failures(cases);
}

TEST_F(ListingCommands, MeListingsSearchesTheAccountsOwnListings) {
    // The pairs follow the fixed order of listings list under another path: country before q, then
    // since, although the line gives since first. The duration 0m shows that zero is accepted.
    const struct Case {
        const char* line;
        const char* target;
    } cases[] = {
        {"me listings", "/api/me/listings?limit=20&offset=0"},
        {"me listings --since 0m --q 'salle (attente)' --country suisse --limit 3 --offset 6",
         "/api/me/listings?limit=3&offset=6&country=suisse&q=salle+%28attente%29&since=0m"},
    };
    for (const Case& c : cases) {
        service_.reset({200, R"({"count":0,"results":[]})"});
        const auto result = run(c.line);
        ASSERT_TRUE(result) << detail(result);
        EXPECT_EQ(*result, Json::parse(R"({"count":0,"results":[]})"));
        const auto request = signed_request();
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, c.target);
    }
}

TEST_F(ListingCommands, GetSendsTheSlugAsOneEncodedSegment) {
    // A path segment is encoded by other rules than the query: a space becomes %20 and not +, and
    // ~ stays as it is. A / becomes %2F, so ../me remains one segment after /api/listings/. ? and
    // # are encoded as well, or the rest of the slug would be read as a query or a fragment, and %
    // becomes %25 so that it is not taken for the start of an escape.
    const struct Case {
        const char* slug;
        const char* target;
    } cases[] = {
        {"offre-demploi-remplacement-42", "/api/listings/offre-demploi-remplacement-42"},
        {"../me", "/api/listings/..%2Fme"},
        {"a/b?c=1#d", "/api/listings/a%2Fb%3Fc%3D1%23d"},
        {"100%", "/api/listings/100%25"},
        {"café près", "/api/listings/caf%C3%A9%20pr%C3%A8s"},
        {"a+b~c_d.e", "/api/listings/a%2Bb~c_d.e"},
    };
    for (const Case& c : cases) {
        service_.reset({200, R"({"slug":"x"})"});
        // The command is built directly instead of being typed, so the slug reaches the request
        // without going through the command-line parser and its quoting.
        const auto result = run(ListingsCommand{ListingGet{c.slug}});
        ASSERT_TRUE(result) << c.slug << ": " << detail(result);
        const auto request = signed_request();
        EXPECT_EQ(request.method, "GET") << c.slug;
        EXPECT_EQ(request.target, c.target) << c.slug;
    }
}

TEST_F(ListingCommands, ReadsReturnTheReplyUnchanged) {
    // succeeds tells whether the reply counts as a success; printed is the value expected in
    // either case. A refusal keeps the service's own JSON as its error, detail and code included,
    // with no wording added. Key order in a reply does not matter, since values are compared as
    // JSON, and a reply need not be an object: 3.5 comes back as a number.
    const struct Case {
        const char* line;
        ScriptedReply reply;
        bool succeeds;
        Json printed;
    } cases[] = {
        {"listings list",
         {200, R"([{"z":1,"a":[true,null]}])"},
         true,
         Json::parse(R"([{"a":[true,null],"z":1}])")},
        {"listings get s", {200, "3.5"}, true, Json(3.5)},
        {"listings get s",
         {404, R"({"detail":"Annonce introuvable."})"},
         false,
         Json{{"detail", "Annonce introuvable."}}},
        {"listings list --status all",
         {403, R"({"detail":"Réservé à un admin.","code":"forbidden"})"},
         false,
         Json{{"code", "forbidden"}, {"detail", "Réservé à un admin."}}},
        {"me listings", {401, R"({"detail":"Jeton invalide."})"}, false, Json{{"detail", "Jeton invalide."}}},
    };
    for (const Case& c : cases) {
        service_.reset(c.reply);
        const auto result = run(c.line);
        EXPECT_EQ(result.ok(), c.succeeds) << c.line;
        EXPECT_EQ(outcome(result), c.printed) << c.line;
    }
}

TEST(ListingBody, CreateReportsTheFirstMissingFieldInOrder) {
    // Pointers to members, listed in the order in which the missing fields must be reported, which
    // is not the alphabetical order of the body.
    const struct {
        OptionalText ListingFields::*member;
        const char* message;
    } required[] = {
        {&ListingFields::category, "--category est obligatoire."},
        {&ListingFields::title, "--title est obligatoire."},
        {&ListingFields::description, "--description est obligatoire."},
        {&ListingFields::country, "--country est obligatoire."},
        {&ListingFields::city, "--city est obligatoire."},
        {&ListingFields::email, "--email est obligatoire."},
    };
    // Filling the fields one at a time moves the error down the list; a space
    // counts as a value.
    ListingFields fields;
    // Two optional fields are set from the start: they must not stand in for a missing required
    // one, and they have to appear in the body built at the end.
    fields.department = "rhone";
    fields.profession = "osteopathe";
    // On the first round nothing required is set and category is reported; filling it makes title
    // the next one, and so on down to email. After the sixth round the body can be built.
    for (const auto& field : required) {
        EXPECT_EQ(detail(listing_body(fields, BodyMode::Create)), field.message);
        // emplace, not assignment: GCC 12 at -O3 reports a false -Wrestrict in std::string::assign.
        (fields.*field.member).emplace(" ");
    }
    const auto body = listing_body(fields, BodyMode::Create);
    ASSERT_TRUE(body) << detail(body);
    EXPECT_EQ(body->dump(),
              R"({"category":" ","city":" ","country":" ","department":"rhone","description":" ",)"
              R"("email":" ","profession":"osteopathe","title":" "})");

    // Each field alone, absent or empty, is reported by its own option.
    for (const auto& field : required) {
        // On a create an empty text is treated as absent. An update differs: there an empty text
        // is a value and is sent.
        for (const OptionalText& missing : {OptionalText{}, OptionalText{""}}) {
            ListingFields one_missing = complete_fields();
            // Member access binds tighter than .*, so this reads one_missing.*(field.member). The
            // emplace call above needs its brackets for the same reason: without them the call
            // would be tied to field.member first.
            one_missing.*field.member = missing;
            EXPECT_EQ(detail(listing_body(one_missing, BodyMode::Create)), field.message);
        }
    }
}

// Building stops at the first failure, in a fixed order: the required fields on a create, then the
// dates, then the price. The cases with two faults at once pin that order. An update skips the
// required fields but not the other checks.
TEST(ListingBody, ChecksThenBuildsACompactSortedBody) {
    using Edit = void (*)(ListingFields&);
    const struct Case {
        const char* name;
        BodyMode mode;
        Edit edit;
        const char* body;     // nullptr when the build fails
        const char* message;  // the failure
    } cases[] = {
        {"create, required only", BodyMode::Create, [](ListingFields&) {}, kCompleteBody, nullptr},
        {"create, every field", BodyMode::Create,
         [](ListingFields& f) {
             f.department = "rhone";
             f.profession = "osteopathe";
             f.job_type = "Remplacement";
             f.start_date = "2026-10-01";
             // Dates are checked for their form and the range of month and day, not against the
             // calendar: 31 February passes, while day 32 and month 13 do not.
             f.end_date = "2026-02-31";
             f.salary = "50€/h";
             f.transaction_type = "Location";
             f.surface = 30;
             // Typed as text but sent as a JSON number, so 1200.50 is written 1200.5 in the body.
             // The salary above stays free text.
             f.price = "1200.50";
             f.phone = "+33 6 00 00 00 00";
         },
         R"({"category":"locaux","city":"Lyon","country":"france","department":"rhone",)"
         R"("description":"Deux pièces","email":"a@b.fr","end_date":"2026-02-31","job_type":"Remplacement",)"
         R"("phone":"+33 6 00 00 00 00","price":1200.5,"profession":"osteopathe","salary":"50€/h",)"
         R"("start_date":"2026-10-01","surface":30,"title":"Cabinet à louer","transaction_type":"Location"})",
         nullptr},
        {"create, required before dates", BodyMode::Create,
         [](ListingFields& f) {
             f.email.reset();
             f.start_date = "2026-13-01";
         },
         nullptr, "--email est obligatoire."},
        {"start date before price", BodyMode::Create,
         [](ListingFields& f) {
             f.start_date = "2026-13-01";
             f.price = "abc";
         },
         nullptr, kDate},
        {"end date before price", BodyMode::Create,
         [](ListingFields& f) {
             f.end_date = "2026-10-32";
             f.price = "abc";
         },
         nullptr, kDate},
        {"price after valid dates", BodyMode::Create,
         [](ListingFields& f) {
             f.start_date = "2026-10-01";
             // A decimal comma is refused. The start date is valid here, so the checks get as far
             // as the price.
             f.price = "1,50";
         },
         nullptr, kPrice},
        {"update, nothing", BodyMode::Update, [](ListingFields&) {}, "{}", nullptr},
        {"update keeps empty text", BodyMode::Update,
         [](ListingFields& f) {
             // Fields that are set but empty are kept on an update, whereas fields left alone do
             // not appear in the body at all.
             f.title = "";
             f.category = "";
         },
         R"({"category":"","title":""})", nullptr},
        {"text is not trimmed", BodyMode::Update, [](ListingFields& f) { f.city = " Lyon\t"; },
         R"({"city":" Lyon\t"})", nullptr},
        {"update checks dates too", BodyMode::Update, [](ListingFields& f) { f.end_date = "2026-1-01"; },
         nullptr, kDate},
        {"update checks the price", BodyMode::Update, [](ListingFields& f) { f.price = ""; }, nullptr,
         kPrice},
        {"a start date alone", BodyMode::Update, [](ListingFields& f) { f.start_date = "2026-10-01"; },
         R"({"start_date":"2026-10-01"})", nullptr},
        {"an end before the start", BodyMode::Update,
         [](ListingFields& f) {
             // The two dates are not compared with each other: an end before the start is sent as
             // given.
             f.start_date = "2026-10-01";
             f.end_date = "2026-09-01";
         },
         R"({"end_date":"2026-09-01","start_date":"2026-10-01"})", nullptr},
        {"integer price", BodyMode::Update, [](ListingFields& f) { f.price = "1200"; }, R"({"price":1200})",
         nullptr},
        {"exponent price", BodyMode::Update, [](ListingFields& f) { f.price = "1e3"; }, R"({"price":1000.0})",
         nullptr},
        {"negative price", BodyMode::Update, [](ListingFields& f) { f.price = "-5"; }, R"({"price":-5})",
         nullptr},
        {"zero surface", BodyMode::Update, [](ListingFields& f) { f.surface = 0; }, R"({"surface":0})",
         nullptr},
        {"largest surface", BodyMode::Update, [](ListingFields& f) { f.surface = 4294967295U; },
         R"({"surface":4294967295})", nullptr},
    };
    for (const Case& c : cases) {
        // A create starts from the six required fields and an update from none, so an edit states
        // only what differs. For the price, the form typed decides the JSON: 1200 stays an
        // integer, 1e3 becomes 1000.0 and -5 keeps its sign.
        ListingFields fields = c.mode == BodyMode::Create ? complete_fields() : ListingFields{};
        c.edit(fields);
        const auto body = listing_body(fields, c.mode);
        if (c.body != nullptr) {
            ASSERT_TRUE(body) << c.name << ": " << detail(body);
            // The exact text is compared, not the parsed value, which pins the sorted keys, the
            // absence of spaces and the way numbers are written.
            EXPECT_EQ(body->dump(), c.body) << c.name;
        } else {
            EXPECT_EQ(detail(body), c.message) << c.name;
        }
    }
}

TEST_F(ListingCommands, EditsSendOneRequest) {
    // An update without options still sends its PATCH, with {} as the body. An empty --user-email
    // is sent as null, unlike an empty --title, which stays "". archive and restore post {}, while
    // a delete has no body and its empty 204 is turned into ok_value(). An image's number is tried
    // at 2^64 - 1 and its order at 2^32 - 1; both must arrive without loss.
    const struct Case {
        std::string line;
        ScriptedReply reply;
        const char* method;
        const char* target;
        const char* body;  // "" for none
        bool succeeds;
        Json printed;
    } cases[] = {
        {create_line(),
         {201, R"({"slug":"cabinet-a-louer","id":5})"},
         "POST",
         "/api/listings",
         kCompleteBody,
         true,
         Json{{"id", 5}, {"slug", "cabinet-a-louer"}}},
        {create_line("' '", "--surface 0"),
         {201, "{}"},
         "POST",
         "/api/listings",
         R"({"category":" ","city":"Lyon","country":"france","description":"Deux pièces",)"
         R"("email":"a@b.fr","surface":0,"title":"Cabinet à louer"})",
         true,
         Json::object()},
        {"listings update my-slug",
         {200, R"({"slug":"my-slug"})"},
         "PATCH",
         "/api/listings/my-slug",
         "{}",
         true,
         Json{{"slug", "my-slug"}}},
        {"listings update my-slug --title ''",
         {200, "{}"},
         "PATCH",
         "/api/listings/my-slug",
         R"({"title":""})",
         true,
         Json::object()},
        {"listings update my-slug --user-email ''",
         {200, "{}"},
         "PATCH",
         "/api/listings/my-slug",
         R"({"user_email":null})",
         true,
         Json::object()},
        {"listings update my-slug --user-email x@y.fr",
         {200, "{}"},
         "PATCH",
         "/api/listings/my-slug",
         R"({"user_email":"x@y.fr"})",
         true,
         Json::object()},
        {"listings update my-slug --is-external true --is-active false",
         {200, "{}"},
         "PATCH",
         "/api/listings/my-slug",
         R"({"is_active":false,"is_external":true})",
         true,
         Json::object()},
        {"listings update my-slug --user-email x@y.fr --is-active true --price 12.50 --surface 30",
         {200, "{}"},
         "PATCH",
         "/api/listings/my-slug",
         R"({"is_active":true,"price":12.5,"surface":30,"user_email":"x@y.fr"})",
         true,
         Json::object()},
        {"listings update a/b?c",
         {200, "{}"},
         "PATCH",
         "/api/listings/a%2Fb%3Fc",
         "{}",
         true,
         Json::object()},
        {"listings archive my-slug",
         {200, R"({"is_active":false})"},
         "POST",
         "/api/listings/my-slug/archive",
         "{}",
         true,
         Json{{"is_active", false}}},
        {"listings archive my-slug",
         {403, R"({"detail":"Vous n'êtes pas l'auteur de cette annonce."})"},
         "POST",
         "/api/listings/my-slug/archive",
         "{}",
         false,
         Json{{"detail", "Vous n'êtes pas l'auteur de cette annonce."}}},
        {"listings restore my-slug",
         {200, R"({"is_active":true})"},
         "POST",
         "/api/listings/my-slug/restore",
         "{}",
         true,
         Json{{"is_active", true}}},
        {"listings delete my-slug", {204, ""}, "DELETE", "/api/listings/my-slug", "", true, ok_value()},
        {"listings delete 'café #1'",
         {204, ""},
         "DELETE",
         "/api/listings/caf%C3%A9%20%231",
         "",
         true,
         ok_value()},
        {"images order my-slug 12 --order 0",
         {200, R"({"id":12,"order":0})"},
         "PATCH",
         "/api/listings/my-slug/images/12",
         R"({"order":0})",
         true,
         Json{{"id", 12}, {"order", 0}}},
        {"images order a/b 18446744073709551615 --order 4294967295",
         {200, "{}"},
         "PATCH",
         "/api/listings/a%2Fb/images/18446744073709551615",
         R"({"order":4294967295})",
         true,
         Json::object()},
        {"images delete my-slug 12",
         {204, ""},
         "DELETE",
         "/api/listings/my-slug/images/12",
         "",
         true,
         ok_value()},
        {"images delete my-slug 13",
         {404, R"({"detail":"Image introuvable."})"},
         "DELETE",
         "/api/listings/my-slug/images/13",
         "",
         false,
         Json{{"detail", "Image introuvable."}}},
    };
    for (const Case& c : cases) {
        service_.reset(c.reply);
        const auto result = run(c.line);
        EXPECT_EQ(result.ok(), c.succeeds) << c.line << ": " << detail(result);
        EXPECT_EQ(outcome(result), c.printed) << c.line;
        // The request is compared for refused edits too: a 403 or a 404 is an answer to a request
        // that was sent in full.
        const auto request = signed_request();
        EXPECT_EQ(request.method, c.method) << c.line;
        EXPECT_EQ(request.target, c.target) << c.line;
        EXPECT_EQ(request.body, c.body) << c.line;
        // The content type goes only with a body: {} counts as one and gets application/json,
        // while a delete must not carry the header.
        if (*c.body != '\0') {
            EXPECT_EQ(request.header("Content-Type"), "application/json") << c.line;
        } else {
            EXPECT_FALSE(request.has_header("Content-Type")) << c.line;
        }
    }
}

TEST_F(ListingCommands, EditsThatFailLocallySendNothing) {
    // The token comes first even when the line is wrong in other ways, such as a create without
    // any field or an unreadable start date. With a token the order is that of listing_body(): a
    // missing or empty category is reported before a bad price, and a bad date before a bad price.
    // A price may start with - but not with +.
    const support::LocalFailure cases[] = {
        {false, "listings create", kNoToken},
        {false, "listings update s --start-date x", kNoToken},
        {false, "listings archive s", kNoToken},
        {false, "listings restore s", kNoToken},
        {false, "listings delete s", kNoToken},
        {false, "images order s 1 --order 0", kNoToken},
        {false, "images delete s 1", kNoToken},
        {true, create_line("''"), "--category est obligatoire."},
        {true, "listings create --price abc", "--category est obligatoire."},
        {true, "listings create --category locaux --description d --country france --email a@b.fr",
         "--title est obligatoire."},
        {true, create_line("locaux", "--price abc --start-date 2026-13-01"), kDate},
        {true, "listings update s --price +12", kPrice},
        {true, "listings update s --end-date 01/10/2026", kDate},
    };
    expect_local_failures(cases);
}

// An empty slug would leave the path at the collection (DELETE
// /api/listings/) or add an empty segment: refused, signed in, before
// anything is sent, by every command whose path holds a slug.
TEST_F(ListingCommands, AnEmptySlugIsRefused) {
    // The file exists, so the empty slug is what stops images add, not a path that leads nowhere.
    const std::string image = (folder_.path() / "photo.jpg").native();
    support::write_file(image, "jpeg");
    const std::string empty = "Le slug ne peut pas être vide.";
    // The last case sets the empty slug against a missing token: the token is reported, so the
    // slug is checked after it.
    const support::LocalFailure cases[] = {
        {true, "listings get ''", empty},
        {true, "listings update '' --title t", empty},
        {true, "listings archive ''", empty},
        {true, "listings restore ''", empty},
        {true, "listings delete ''", empty},
        {true, "images add '' --file " + image, empty},
        {true, "images order '' 1 --order 0", empty},
        {true, "images delete '' 1", empty},
        {false, "listings delete ''", kNoToken},
    };
    expect_local_failures(cases);
}

// The request a command line sends, or the usage error that stops it: what
// follows "=" is the value even when empty, a word that begins with "--" is
// never taken as a value, and an argument after `--` stays with its command.
TEST_F(ListingCommands, TheCommandLineMeansExactlyWhatWasTyped) {
    // With --city= the value is already complete, so the Lyon that follows is left over as an
    // extra argument. An empty --limit= is refused for its value, not as a missing one. A value
    // may begin with a single dash, as in --q -foo; one that begins with two needs the = form, as
    // in --q=--limit. Faults are reported from left to right: the unknown --cty comes before the
    // missing value of --city. After --, even --s is a slug.
    const struct Case {
        const char* line;
        const char* sent;  // method and target; "" when the line is refused
        const char* body;  // or the first line of the usage error
    } cases[] = {
        {"listings list --city=", "GET /api/listings?limit=20&offset=0&city=", ""},
        {"listings list --city= Lyon", "", "talvirune listings list : argument en trop « Lyon »"},
        {"listings update s --user-email=", "PATCH /api/listings/s", R"({"user_email":null})"},
        {"login --email= --password=", "POST /api/auth/login", R"({"email":"","password":""})"},
        {"listings update --city= my-slug", "PATCH /api/listings/my-slug", R"({"city":""})"},
        {"listings list --limit=", "",
         "talvirune listings list : valeur refusée pour --limit : «  » n'est pas un entier décimal"},
        {"listings list --status=", "",
         "talvirune listings list : valeur refusée pour --status : «  » n'est pas une valeur possible. "
         "Valeurs possibles : active, archived, all"},
        {"listings list --city --limit", "", "talvirune listings list : valeur manquante après « --city »"},
        {"listings list --city --limit 5", "", "talvirune listings list : valeur manquante après « --city »"},
        {"listings list --q --", "", "talvirune listings list : valeur manquante après « --q »"},
        {"listings list --cty x --city --limit", "", "talvirune listings list : option inconnue « --cty »"},
        {"listings list -- --city", "", "talvirune listings list : argument en trop « --city »"},
        {"listings get s -- x", "", "talvirune listings get : argument en trop « x »"},
        {"listings get -- s --x", "", "talvirune listings get : argument en trop « --x »"},
        {"listings get --", "", "talvirune listings get : il manque SLUG"},
        {"images order -- s", "", "talvirune images order : il manque ID et --order N"},
        // The forms that always worked.
        {"listings list --city Lyon", "GET /api/listings?limit=20&offset=0&city=Lyon", ""},
        {"listings list --city=Lyon", "GET /api/listings?limit=20&offset=0&city=Lyon", ""},
        {"listings list --city ''", "GET /api/listings?limit=20&offset=0&city=", ""},
        {"listings list --q=--limit", "GET /api/listings?limit=20&offset=0&q=--limit", ""},
        {"listings list --q -foo --limit=5", "GET /api/listings?limit=5&offset=0&q=-foo", ""},
        {"listings update s --price -5", "PATCH /api/listings/s", R"({"price":-5})"},
        {"listings update --city Lyon my-slug", "PATCH /api/listings/my-slug", R"({"city":"Lyon"})"},
        {"listings get -- --s", "GET /api/listings/--s", ""},
    };
    for (const Case& c : cases) {
        service_.reset({200, R"({"token":"tok-7"})"});
        const auto result = run(c.line);
        if (*c.sent == '\0') {
            const std::string text = detail(result);
            // Only the first line is compared; what follows it is left open. When the text has a
            // single line, find gives npos and substr takes the whole.
            EXPECT_EQ(text.substr(0, text.find('\n')), std::string("usage error: ") + c.body) << c.line;
            EXPECT_TRUE(service_.requests().empty()) << c.line;
            continue;
        }
        const auto requests = service_.requests();
        // Checked before front(), which needs at least one request. ADD_FAILURE with continue lets
        // the remaining lines run, where ASSERT would end the test at the first bad one.
        if (requests.size() != 1) {
            ADD_FAILURE() << c.line << ": " << requests.size() << " requests, " << detail(result);
            continue;
        }
        const RecordedRequest& request = requests.front();
        EXPECT_EQ(request.method + " " + request.target, c.sent) << c.line;
        // An empty value is not treated alike everywhere: --email= gives "" in a login, while
        // --user-email= gives null in an update.
        EXPECT_EQ(request.body, c.body) << c.line;
    }
}

TEST(PageQuery, BoundsTheLimit) {
    // The accepted limits run from 1 to 100, both included: 0 and 101 fail, 1 and 100 pass. The
    // offset goes through even at 2^32 - 1.
    EXPECT_EQ(detail(page_query(0, 0)), kLimit);
    EXPECT_FALSE(page_query(101, 0));
    // The pairs are compared in order, limit before offset, just as the list targets above begin,
    // and the numbers are already text.
    EXPECT_EQ(*page_query(1, 4294967295U), (QueryPairs{{"limit", "1"}, {"offset", "4294967295"}}));
    EXPECT_EQ(*page_query(100, 0), (QueryPairs{{"limit", "100"}, {"offset", "0"}}));
}

}  // namespace
}  // namespace talvirune
