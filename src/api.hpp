// The service client: one HTTP request at a time to one origin, every
// reply turned into a JSON value or a `CliError` by one rule; what a client
// shares and who watches its requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "document.hpp"
#include "lib.hpp"
#include "upload_file.hpp"
#include "url.hpp"

namespace talvirune {

// The value of a reply: for a 2xx status, the body's JSON, {"ok": true} for
// an empty or white-space body, {"detail": text} for other text; for any
// other status, `CliError::Api` holding the same kind of value. Invalid
// UTF-8 is replaced; JSON nested deeper than 128 levels counts as text.
Result<Document> interpret_reply(long status, std::string body);

// Defined with the handles it lends (pool.hpp).
class ConnectionPool;

// What the one who asked for a request sees of it while it runs, and how
// they stop it. Any may be empty. All are called on the thread that
// sends the request, the first two inside libcurl's transfer: they must
// return quickly, and may throw nothing but what the request should end
// with (the exception is thrown again once libcurl has let go of the
// transfer).
struct TransferWatch {
    // Asked before each exchange starts (each redirect too) and while it is
    // under way, at least once a second even when the peer is silent; true
    // ends it at once and resets its connection: the request fails with
    // `texts::kCancelled` as a transport failure, and what was not sent yet,
    // even what the system had queued, is never sent.
    std::function<bool()> cancelled;
    // Told how many bytes of an upload's file were sent (its form's framing
    // left out, to within the few hundred bytes that head the file), of
    // how many: first 0, then at each change, up to the file's size. A
    // redirect that repeats the upload starts again from 0. Not called for
    // a request without a file.
    std::function<void(std::uint64_t sent, std::uint64_t total)> sent;
    // Told as each exchange is handed to the network (each redirect too):
    // from then on the service may receive the request, whatever comes of
    // the reply.
    std::function<void()> sending{};
};

// What a client shares with others and who watches its requests; nothing
// by default, as in the command line.
struct ClientSetup {
    std::shared_ptr<ConnectionPool> connections;
    const TransferWatch* watch = nullptr;
    // When its requests end at the latest, if sooner than their time limit:
    // the end of a command whose password reading took part of that limit.
    // A time-out still names the limit.
    std::chrono::steady_clock::time_point ends_by = std::chrono::steady_clock::time_point::max();
};

class Client {
public:
    // A client for `origin` (trailing "/" removed) whose requests, redirects
    // included, each end after `time_limit`.
    // Fails, saying which version serves, when the libcurl loaded is too old
    // for the options the client sets.
    static Result<Client> create(std::string_view origin, std::chrono::milliseconds time_limit,
                                 ClientSetup setup = {});

    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    // Every later request carries "Authorization: Bearer `token`".
    void set_bearer(std::string token);

    Result<Document> get(std::string path, QueryPairs query);
    Result<Document> post_json(std::string path, Json body);
    // `post_json` for a body that holds a password, which never leaves the
    // origin: a 307 or 308 redirect to another origin fails as unreachable,
    // and nothing is sent there.
    Result<Document> post_secret(std::string path, Json body);
    Result<Document> patch_json(std::string path, Json body);
    Result<Document> remove(std::string path);
    // POSTs a multipart form with one part named "image" holding the bytes
    // of `file`, streamed from disk: exactly its size at opening, named
    // after its path. Fails at once, naming it, when it reads shorter.
    Result<Document> post_image(std::string path, UploadFile file);

    // One request: its method, path, query and body. Defined with the client.
    struct Request;

private:
    struct Handle;
    Result<Document> send(Request request);
    Client(ClientSetup setup, std::unique_ptr<Handle> own, std::string origin,
           std::chrono::milliseconds time_limit);

    // Declared first, destroyed last: the pool outlives every handle of its.
    ClientSetup setup_;
    // The client's own connection, when it has no pool to borrow one from.
    std::unique_ptr<Handle> own_;
    std::string origin_;
    std::chrono::milliseconds time_limit_;
    std::optional<std::string> bearer_;
};

}  // namespace talvirune
