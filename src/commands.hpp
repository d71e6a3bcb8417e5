// The commands: `dispatch`, from a typed command to the service's reply,
// and the context a run sends its requests with and keeps its token in.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api.hpp"
#include "command_value.hpp"
#include "lib.hpp"
#include "token.hpp"
#include "upload_file.hpp"

namespace talvirune {

// Where a run sends its requests and keeps its token.
struct Context {
    std::string origin;
    TokenStore store;
    // The limit of each request, redirects included.
    std::chrono::milliseconds time_limit;
    // The descriptor where `--password -` reads the password: the command
    // line's standard input, none (-1) in the MCP server, whose standard
    // input is its protocol.
    int input = -1;
    // Connections kept between the runs of one server; none in the command
    // line, where each run has its own.
    std::shared_ptr<ConnectionPool> connections{};
    // Who watches the run's requests and may stop them: the server's call.
    const TransferWatch* watch = nullptr;
    // The folders inside which `images add` may read a file, and only an
    // image there, when set: the server's; anywhere when not, as the
    // command line does.
    std::optional<std::vector<AllowedFolder>> upload_folders{};

    // The service's fixed origin and the default token file.
    static Result<Context> production();
};

// Runs `command` and returns its JSON result.
Result<Document> dispatch(Command command, const Context& context);

// A client carrying the stored token, whose requests end by `ends_by` at the
// latest; the token is read first, so a missing sign-in is reported before
// any network set-up.
Result<Client> authed(const Context& context, std::chrono::steady_clock::time_point ends_by =
                                                  std::chrono::steady_clock::time_point::max());

// The "limit" and "offset" pairs; fails unless `limit` is within
// `kPageLimitMin`..`kPageLimitMax`.
Result<QueryPairs> page_query(std::uint32_t limit, std::uint32_t offset);

// The JSON body of `fields`. `BodyMode::Create` also requires the fields
// every new listing needs.
Result<Json> listing_body(const ListingFields& fields, BodyMode mode);

}  // namespace talvirune
