#include "commands.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>

#include "check.hpp"
#include "fd_io.hpp"
#include "messages.hpp"
#include "text.hpp"
#include "upload_file.hpp"

namespace talvirune {
namespace {

constexpr const char* kProductionOrigin = "https://talvirune.fr";
constexpr std::chrono::seconds kTimeLimit{60};

using Clock = std::chrono::steady_clock;

template <typename... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

// A client for the service of `context`, sharing what it shares, whose
// requests end by `ends_by` at the latest.
Result<Client> client_for(const Context& context, Clock::time_point ends_by = Clock::time_point::max()) {
    return Client::create(context.origin, context.time_limit,
                          ClientSetup{context.connections, context.watch, ends_by});
}

// A slug of one or two dots would be a step in the path, not a segment of
// its own: servers that normalise paths read it as the folder or its parent.
// An empty one would name the collection: DELETE /api/listings/.
Result<std::string> listing_path(std::string_view slug, std::string_view rest = "") {
    if (slug.empty()) {
        return CliError::message(std::string(texts::kEmptySlug));
    }
    if (slug == "." || slug == "..") {
        return CliError::message(std::string(texts::kDotSlug));
    }
    return "/api/listings/" + path_segment(slug) + std::string(rest);
}

Result<std::string> image_path(std::string_view slug, std::uint64_t id) {
    return listing_path(slug, "/images/" + std::to_string(id));
}

// A raw first line: its bytes before the line end, and whether anything
// came at all, a line end alone included.
struct FirstLine {
    std::string text;
    bool anything = false;
};

// What comes on `input` before its first line end, or before its end,
// waiting until `deadline` at most: a line still unfinished then is no
// password either. Nothing past `longest` bytes is kept waiting for, the
// line is only known to be longer.
Result<FirstLine> first_line(int input, const Deadline& deadline, std::size_t longest) {
    FirstLine line;
    for (;;) {
        char buffer[512];
        const auto count = read_before(input, buffer, sizeof buffer, deadline.at);
        if (!count) {
            return CliError::message(texts::fill(texts::kStdinSilent, {duration_text(deadline.limit)}));
        }
        if (*count < 0) {
            return CliError::from_errno(errno);
        }
        const std::string_view read(buffer, static_cast<std::size_t>(*count));
        const std::size_t end = read.find('\n');
        line.text.append(read.substr(0, end));
        line.anything = line.anything || *count > 0;
        if (end != std::string_view::npos || *count == 0 || line.text.size() > longest) {
            return line;
        }
    }
}

// The terminal whose echo is off, and its settings before: what an ending
// signal restores. Set before the handlers that read them are installed.
int g_hidden_terminal = -1;
termios g_terminal_before{};

constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// Restores the terminal, then lets the signal end the run as it would have:
// the handler was installed for one delivery, so the signal raised again
// meets its default action once this returns.
extern "C" void restore_terminal_and_end(int signal) {
    ::tcsetattr(g_hidden_terminal, TCSANOW, &g_terminal_before);
    ::raise(signal);
}

// Turns the echo of the terminal `fd` off while it lives, so that a
// password typed there shows neither on the screen nor in a recording; the
// line end is still echoed, so that what follows starts on a line of its
// own. The echo comes back when it ends and before an ending signal ends
// the run. Nothing is printed, and nothing changes when `fd` is not a
// terminal.
class EchoOff {
public:
    explicit EchoOff(int fd) {
        termios settings{};
        if (::isatty(fd) == 0 || ::tcgetattr(fd, &settings) != 0) {
            return;
        }
        g_hidden_terminal = fd;
        g_terminal_before = settings;
        catch_ending_signals();
        settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
        settings.c_lflag |= ECHONL;
        hidden_ = ::tcsetattr(fd, TCSANOW, &settings) == 0;
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    ~EchoOff() {
        if (g_hidden_terminal < 0) {
            return;
        }
        if (hidden_) {
            ::tcsetattr(g_hidden_terminal, TCSANOW, &g_terminal_before);
        }
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
            ::sigaction(kEndingSignals[i], &before_[i], nullptr);
        }
        g_hidden_terminal = -1;
    }

private:
    // A signal the run ignores (nohup's SIGHUP) stays ignored.
    void catch_ending_signals() {
        struct sigaction restoring {};
        restoring.sa_handler = restore_terminal_and_end;
        restoring.sa_flags = static_cast<int>(SA_RESETHAND | SA_RESTART);
        sigemptyset(&restoring.sa_mask);
        for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
            ::sigaction(kEndingSignals[i], nullptr, &before_[i]);
            if (before_[i].sa_handler != SIG_IGN) {
                ::sigaction(kEndingSignals[i], &restoring, nullptr);
            }
        }
    }

    bool hidden_ = false;
    struct sigaction before_[std::size(kEndingSignals)]{};
};

// Appends (`key`, text) when `value` is present.
void put_pair(QueryPairs& pairs, const char* key, const OptionalText& value) {
    if (value) {
        pairs.emplace_back(key, *value);
    }
}

const char* bool_text(BoolArg value) {
    return value == BoolArg::True ? "true" : "false";
}

const char* status_text(StatusArg value) {
    switch (value) {
    case StatusArg::Active:
        return "active";
    case StatusArg::Archived:
        return "archived";
    case StatusArg::All:
        return "all";
    }
    return "all";
}

// Runs `check` on the text of `value` when present.
Status check_present(const OptionalText& value, Status (*check)(std::string_view)) {
    return value ? check(*value) : Status(Done{});
}

Status check_required(const ListingFields& fields) {
    for (const auto& [field, option] : kNeededToCreate) {
        const OptionalText& value = fields.*field;
        if (!value || value->empty()) {
            return CliError::message(texts::fill(texts::kRequired, {option}));
        }
    }
    return Done{};
}

// Sets `key` to the text of `value` when present, the empty text included.
void put_str(Json& body, std::string_view key, const OptionalText& value) {
    if (value) {
        body[std::string(key)] = *value;
    }
}

// Sets `key` to the boolean of `value` when present.
void put_bool(Json& body, std::string_view key, std::optional<BoolArg> value) {
    if (value) {
        body[std::string(key)] = *value == BoolArg::True;
    }
}

// The query of a listing search: paging, the given filters in a fixed
// order, and the checked `since`, `created_after`, `created_before`.
Result<QueryPairs> search_query(const ListingSearch& search_args) {
    TRY_ASSIGN(QueryPairs query, page_query(search_args.page.limit, search_args.page.offset));
    put_pair(query, "category", search_args.category);
    put_pair(query, "profession", search_args.profession);
    put_pair(query, "department", search_args.department);
    put_pair(query, "country", search_args.country);
    put_pair(query, "city", search_args.city);
    put_pair(query, "q", search_args.q);
    struct CheckedFilter {
        const char* key;
        const OptionalText& value;
        Status (*check)(std::string_view);
    };
    const CheckedFilter checked[] = {
        {"since", search_args.since, check::since},
        {"created_after", search_args.created_after, check::iso_datetime},
        {"created_before", search_args.created_before, check::iso_datetime},
    };
    for (const CheckedFilter& filter : checked) {
        TRY(check_present(filter.value, filter.check));
        put_pair(query, filter.key, filter.value);
    }
    return query;
}

// `--password -`: a password on the command line shows in the process list
// and stays in transcripts, one on standard input does not.
constexpr std::string_view kPasswordFromInput = "-";

// `password`, or the first line of `input` when it is "-", there by
// `deadline`.
Result<std::string> given_password(const std::string& password, int input, const Deadline& deadline) {
    if (password != kPasswordFromInput) {
        return password;
    }
    return password_line(input, deadline);
}

// The token is taken from the reply where it stands, and the printed members
// with it: a huge reply is never turned into a tree of values.
Result<Document> login(const LoginArgs& args, const Context& context) {
    const Deadline deadline = Deadline::after(context.time_limit);
    // A token the service issues must not be lost: whatever saving it needs
    // is made sure of before the password is asked for or sent. The copies
    // that killed sign-ins left go as soon as the folder is known to be ours.
    TRY(context.store.prepare_save());
    TRY(context.store.remove_leftovers());
    TRY_ASSIGN(const std::string password, given_password(args.password, context.input, deadline));
    TRY_ASSIGN(auto client, client_for(context, deadline.at));
    TRY_ASSIGN(Document answer,
               client.post_secret("/api/auth/login", Json{{"email", args.email}, {"password", password}}));
    const auto token = answer.string_member("token");
    if (!token) {
        return CliError::message(std::string(texts::kNoTokenInLogin));
    }
    TRY(context.store.save(*token));
    return Document::members_of(std::move(answer), {"email", "is_staff"});
}

// Whether a failed sign-out still ends the sign-in: the service no longer
// knows the token. A sign-out that got no reply keeps the token, and so does
// a 401 from another origin, which never saw the token.
bool sign_in_is_over(const CliError& error) {
    const auto* refusal = std::get_if<CliError::Api>(&error.kind());
    return refusal != nullptr && refusal->http_status == 401 && refusal->source == CliError::Source::Service;
}

// Revokes `token`; a refusal that ends the sign-in anyway counts as done.
Status revoke(const std::string& token, const Context& context) {
    TRY_ASSIGN(auto client, client_for(context));
    client.set_bearer(token);
    auto reply = client.post_json("/api/auth/logout", Json::object());
    if (!reply && !sign_in_is_over(reply.error())) {
        return reply.error();
    }
    return Done{};
}

// Without a token the file is just removed; one that reading refuses stays,
// refused the same way, since what it holds was never revoked. After a
// sign-out only the revoked token is removed: a login that ended meanwhile
// keeps its own. The copies that killed sign-ins left go first.
Result<Document> logout(const Context& context) {
    TRY(context.store.remove_leftovers());
    const auto token = context.store.load();
    if (token) {
        TRY(revoke(*token, context));
        TRY(context.store.clear_if_holds(*token));
    } else {
        TRY(context.store.clear());
    }
    return Document::from(ok_value());
}

Result<Document> search(const ListingSearch& search_args, Client& client, std::string path,
                        QueryPairs extra) {
    TRY_ASSIGN(QueryPairs query, search_query(search_args));
    query.insert(query.end(), extra.begin(), extra.end());
    return client.get(std::move(path), std::move(query));
}

Result<Document> me(const Me& args, const Context& context) {
    if (!args.command) {
        TRY_ASSIGN(auto client, authed(context));
        return client.get("/api/me", {});
    }
    const auto& listings = std::get<MeListings>(*args.command);
    TRY_ASSIGN(QueryPairs query, search_query(listings.search));
    TRY_ASSIGN(auto client, authed(context));
    return client.get("/api/me/listings", std::move(query));
}

Result<Document> listing_update(const ListingUpdate& args, Client& client) {
    TRY_ASSIGN(Json body, listing_body(args.fields, BodyMode::Update));
    put_bool(body, "is_active", args.is_active);
    put_bool(body, "is_external", args.is_external);
    if (args.user_email) {
        // An empty e-mail detaches the owner account.
        body["user_email"] = args.user_email->empty() ? Json() : Json(*args.user_email);
    }
    TRY_ASSIGN(std::string path, listing_path(args.slug));
    return client.patch_json(std::move(path), std::move(body));
}

Result<Document> listings(const ListingsCommand& command, Client& client) {
    return std::visit(Overloaded{
                          [&](const ListingList& args) {
                              QueryPairs filters;
                              if (args.status) {
                                  filters.emplace_back("status", status_text(*args.status));
                              }
                              if (args.is_external) {
                                  filters.emplace_back("is_external", bool_text(*args.is_external));
                              }
                              return search(args.search, client, "/api/listings", std::move(filters));
                          },
                          [&](const ListingGet& args) -> Result<Document> {
                              TRY_ASSIGN(std::string path, listing_path(args.slug));
                              return client.get(std::move(path), {});
                          },
                          [&](const ListingCreate& args) -> Result<Document> {
                              TRY_ASSIGN(Json body, listing_body(args.fields, BodyMode::Create));
                              return client.post_json("/api/listings", std::move(body));
                          },
                          [&](const ListingUpdate& args) { return listing_update(args, client); },
                          [&](const ListingArchive& args) -> Result<Document> {
                              TRY_ASSIGN(std::string path, listing_path(args.slug, "/archive"));
                              return client.post_json(std::move(path), Json::object());
                          },
                          [&](const ListingRestore& args) -> Result<Document> {
                              TRY_ASSIGN(std::string path, listing_path(args.slug, "/restore"));
                              return client.post_json(std::move(path), Json::object());
                          },
                          [&](const ListingDelete& args) -> Result<Document> {
                              TRY_ASSIGN(std::string path, listing_path(args.slug));
                              return client.remove(std::move(path));
                          },
                      },
                      command);
}

// The file is opened once, where the context allows, and that very file is
// sent.
Result<Document> image_add(const ImageAdd& args, const Context& context, Client& client) {
    TRY_ASSIGN(UploadFile file, UploadFile::open(args.file, context.upload_folders));
    TRY_ASSIGN(std::string path, listing_path(args.slug, "/images"));
    return client.post_image(std::move(path), std::move(file));
}

// The token is read first, then the file of `add`.
Result<Document> images(const ImagesCommand& command, const Context& context) {
    TRY_ASSIGN(auto client, authed(context));
    return std::visit(Overloaded{
                          [&](const ImageAdd& args) { return image_add(args, context, client); },
                          [&](const ImageOrder& args) -> Result<Document> {
                              TRY_ASSIGN(std::string path, image_path(args.slug, args.id));
                              return client.patch_json(std::move(path), Json{{"order", args.order}});
                          },
                          [&](const ImageDelete& args) -> Result<Document> {
                              TRY_ASSIGN(std::string path, image_path(args.slug, args.id));
                              return client.remove(std::move(path));
                          },
                      },
                      command);
}

Result<Document> contact(const ContactCommand& command, const Context& context) {
    const auto& args = std::get<ContactSend>(command);
    Json body{{"email", args.email}, {"message", args.message}};
    put_str(body, "phone", args.phone);
    TRY_ASSIGN(auto client, authed(context));
    return client.post_json("/api/contact", std::move(body));
}

std::string message_path(std::uint64_t id) {
    return "/api/contact-messages/" + std::to_string(id);
}

Result<Document> messages(const MessagesCommand& command, Client& client) {
    return std::visit(Overloaded{
                          [&](const MessageList& args) -> Result<Document> {
                              TRY_ASSIGN(QueryPairs query, page_query(args.page.limit, args.page.offset));
                              return client.get("/api/contact-messages", std::move(query));
                          },
                          [&](const MessageGet& args) { return client.get(message_path(args.id), {}); },
                          [&](const MessageDelete& args) { return client.remove(message_path(args.id)); },
                      },
                      command);
}

Result<Document> tracking(const TrackingCommand& command, const Context& context) {
    const auto& args = std::get<TrackingList>(command);
    TRY_ASSIGN(QueryPairs query, page_query(args.page.limit, args.page.offset));
    put_pair(query, "listing", args.listing);
    TRY_ASSIGN(auto client, authed(context));
    return client.get("/api/tracking", std::move(query));
}

std::string user_path(std::uint64_t id) {
    return "/api/users/" + std::to_string(id);
}

// `create` may read its password from standard input, after the token: one
// deadline covers both, and the request gets what remains.
Result<Document> users(const UsersCommand& command, const Context& context) {
    const Deadline deadline = Deadline::after(context.time_limit);
    TRY_ASSIGN(auto client, authed(context, deadline.at));
    return std::visit(
        Overloaded{
            [&](const UserList& args) -> Result<Document> {
                TRY_ASSIGN(QueryPairs query, page_query(args.page.limit, args.page.offset));
                put_pair(query, "q", args.q);
                return client.get("/api/users", std::move(query));
            },
            [&](const UserGet& args) { return client.get(user_path(args.id), {}); },
            [&](const UserCreate& args) -> Result<Document> {
                TRY_ASSIGN(const std::string password,
                           given_password(args.password, context.input, deadline));
                return client.post_secret("/api/users", Json{{"email", args.email}, {"password", password}});
            },
            [&](const UserUpdate& args) {
                Json body = Json::object();
                put_bool(body, "is_active", args.is_active);
                put_bool(body, "is_staff", args.is_staff);
                return client.patch_json(user_path(args.id), std::move(body));
            },
            [&](const UserSendPasswordReset& args) {
                return client.post_json(user_path(args.id) + "/send-password-reset", Json::object());
            },
        },
        command);
}

// Runs `branch` with a signed-in client: the groups that read the token first.
template <typename Group>
Result<Document> with_client(const Group& command, const Context& context,
                             Result<Document> (*branch)(const Group&, Client&)) {
    TRY_ASSIGN(auto client, authed(context));
    return branch(command, client);
}

}  // namespace

Result<Context> Context::production() {
    TRY_ASSIGN(auto store, TokenStore::default_location());
    return Context{kProductionOrigin, std::move(store), kTimeLimit};
}

Deadline Deadline::after(std::chrono::milliseconds limit) {
    return Deadline{Clock::now() + limit, limit};
}

Result<Client> authed(const Context& context, Clock::time_point ends_by) {
    TRY_ASSIGN(std::string token, context.store.load());
    TRY_ASSIGN(auto client, client_for(context, ends_by));
    client.set_bearer(std::move(token));
    return client;
}

Result<std::string> password_line(int input, const Deadline& deadline) {
    // Anything longer is not a password but the wrong input: stop reading.
    constexpr std::size_t kLongest = 4096;
    if (input < 0) {
        return CliError::message(std::string(texts::kNoStdin));
    }
    const EchoOff hidden(input);
    TRY_ASSIGN(FirstLine line, first_line(input, deadline, kLongest));
    if (line.text.size() > kLongest) {
        return CliError::message(std::string(texts::kStdinLineTooLong));
    }
    if (!line.anything) {
        return CliError::message(std::string(texts::kStdinEmpty));
    }
    if (!line.text.empty() && line.text.back() == '\r') {
        line.text.pop_back();  // a line written on Windows ends with "\r\n"
    }
    if (line.text.empty()) {
        return CliError::message(std::string(texts::kStdinLineEmpty));
    }
    if (!is_utf8(line.text)) {
        return CliError::message(std::string(texts::kStdinNotUtf8));
    }
    return std::move(line.text);
}

Result<QueryPairs> page_query(std::uint32_t limit, std::uint32_t offset) {
    if (limit < kPageLimitMin || limit > kPageLimitMax) {
        return CliError::message(std::string(texts::kBadLimit));
    }
    return QueryPairs{{"limit", std::to_string(limit)}, {"offset", std::to_string(offset)}};
}

Result<Json> listing_body(const ListingFields& fields, BodyMode mode) {
    if (mode == BodyMode::Create) {
        TRY(check_required(fields));
    }
    for (const OptionalText* date : {&fields.start_date, &fields.end_date}) {
        TRY(check_present(*date, check::iso_date));
    }
    Json body = Json::object();
    put_str(body, "category", fields.category);
    put_str(body, "title", fields.title);
    put_str(body, "description", fields.description);
    put_str(body, "country", fields.country);
    put_str(body, "department", fields.department);
    put_str(body, "city", fields.city);
    put_str(body, "email", fields.email);
    put_str(body, "profession", fields.profession);
    put_str(body, "job_type", fields.job_type);
    put_str(body, "start_date", fields.start_date);
    put_str(body, "end_date", fields.end_date);
    put_str(body, "salary", fields.salary);
    put_str(body, "transaction_type", fields.transaction_type);
    put_str(body, "phone", fields.phone);
    if (fields.surface) {
        body["surface"] = *fields.surface;
    }
    if (fields.price) {
        TRY_ASSIGN(body["price"], check::price(*fields.price));
    }
    return body;
}

// Most branches read the token first, so that a missing sign-in is reported
// before anything else; `me listings` and `tracking list` check their
// options first, as the service's own clients always have.
Result<Document> dispatch(Command command, const Context& context) {
    return std::visit(Overloaded{
                          [&](const LoginArgs& args) { return login(args, context); },
                          [&](const Logout&) { return logout(context); },
                          [&](const Me& args) { return me(args, context); },
                          [&](const ListingsCommand& sub) { return with_client(sub, context, listings); },
                          [&](const ImagesCommand& sub) { return images(sub, context); },
                          [&](const ContactCommand& sub) { return contact(sub, context); },
                          [&](const MessagesCommand& sub) { return with_client(sub, context, messages); },
                          [&](const TrackingCommand& sub) { return tracking(sub, context); },
                          [&](const UsersCommand& sub) { return users(sub, context); },
                      },
                      command);
}

}  // namespace talvirune
