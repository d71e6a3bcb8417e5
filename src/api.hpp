// The service client: one HTTP request at a time to one origin, every
// reply turned into a JSON value or a `CliError` by one rule.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "document.hpp"
#include "lib.hpp"

namespace talvirune {

// Query pairs, sent in order.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// `text` as one URL path segment: every byte but ASCII letters, digits and
// "-._~" percent-encoded with upper-case hexadecimal digits.
std::string path_segment(std::string_view text);

// "?name=value&..." form-encoded in order (space as "+"); empty without pairs.
std::string query_string(const QueryPairs& query);

// "Fichier introuvable : " and `file` as text: an upload of something that
// is not an existing regular file.
CliError missing_file(const std::filesystem::path& file);

// The value of a reply: for a 2xx status, the body's JSON, {"ok": true} for
// an empty or white-space body, {"detail": text} for other text; for any
// other status, `CliError::Api` holding the same kind of value. Invalid
// UTF-8 is replaced; JSON nested deeper than 128 levels counts as text.
Result<Document> interpret_reply(long status, std::string body);

class Client {
public:
    // A client for `origin` (trailing "/" removed) whose requests, redirects
    // included, each end after `time_limit`.
    // Fails, saying which version serves, when the libcurl loaded is too old
    // for the options the client sets.
    static Result<Client> create(std::string_view origin, std::chrono::milliseconds time_limit);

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
    // of `file`, streamed from disk: exactly its size at opening. Fails
    // without sending when the file cannot be opened or is not a regular
    // file, and at once, naming it, when it reads shorter than that size.
    Result<Document> post_image(std::string path, const std::filesystem::path& file);

    // One request: its method, path, query and body. Defined with the client.
    struct Request;

private:
    struct Handle;
    Result<Document> send(Request request);
    Client(std::unique_ptr<Handle> inner, std::string origin, std::chrono::milliseconds time_limit);

    std::unique_ptr<Handle> inner_;
    std::string origin_;
    std::chrono::milliseconds time_limit_;
    std::optional<std::string> bearer_;
};

}  // namespace talvirune
