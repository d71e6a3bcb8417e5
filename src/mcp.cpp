// The protocol's methods and the running of a tool: the messages read off
// the wire dispatched by method, the client's roots asked for and kept, the
// tool list, and a call run through the command line's parser and branches,
// its result written within its bounds.
#include "mcp.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <new>
#include <utility>

#include "args.hpp"
#include "document.hpp"
#include "error_text.hpp"
#include "jq_filter.hpp"
#include "messages.hpp"
#include "pool.hpp"
#include "text.hpp"

namespace talvirune::mcp {

// The class of a call's failure: the parser's or the server's refusal, the
// service's, one of the connection, or one the program found itself.
enum class FailureClass : std::uint8_t { Usage, Service, Transport, Local };

// What the command line prints for a call, as compact JSON, or a message;
// and how it ended: no class for a success, else the failure's, with the
// status of a refusal.
struct CallResult {
    std::string text;
    std::optional<FailureClass> failure;
    std::optional<std::uint16_t> http_status;
    // Set when the call's own text was past the bound and left out, `text`
    // being the server's message about it: that text's size, and the bound.
    struct Omitted {
        std::size_t bytes;
        std::size_t bound;
    };
    std::optional<Omitted> omitted = std::nullopt;
    // What the model should do next, in a text block after the result's:
    // empty for nothing.
    std::string_view next_step = {};
};

namespace {

// The word a call's result names `failure` with.
std::string_view class_word(FailureClass failure) {
    switch (failure) {
    case FailureClass::Usage:
        return "usage";
    case FailureClass::Service:
        return "service";
    case FailureClass::Transport:
        return "transport";
    case FailureClass::Local:
        break;
    }
    return "local";
}

constexpr const char* kServerName = "talvirune-mcp";
constexpr const char* kInstructions =
    "Les commandes de talvirune, le client du service d'annonces TalViRune, une par outil. Chaque appel "
    "renvoie exactement le JSON que la commande talvirune afficherait. Le serveur utilise le jeton "
    "enregistré par « talvirune login », lancé une fois dans un terminal : login et logout ne sont pas "
    "servis, pour qu'un mot de passe ne passe jamais par un modèle. Les listes viennent par pages : "
    "limit résultats (de 1 à 100, 20 par défaut) après offset résultats sautés (0 par défaut). La réponse "
    "donne count, le nombre de résultats en tout, avec limit, offset et results ; elle n'a pas de champ "
    "next : pour la page suivante, rappeler l'outil avec les mêmes filtres et offset augmenté de limit, "
    "tant que offset reste inférieur à count. Une page peut décaler d'un résultat si la liste change "
    "entre deux appels : dédoublonner par slug ou id. Un outil dit « Réservé à un admin » est refusé à un "
    "compte ordinaire. Chaque outil prend un argument jq facultatif : un programme jq appliqué à la "
    "valeur avant qu'elle soit renvoyée, pour ne lire que ce qu'il faut, par exemple .results | "
    "map({slug, title}), sort_by(.created_at) | .[-3:] ou length. Une sortie est renvoyée telle quelle, "
    "plusieurs forment un tableau, aucune donne [] : mettre un filtre de liste entre crochets, "
    "[.results[] | .slug], car .results[] | .slug donne une valeur pour un résultat et un tableau pour "
    "deux. Les nombres passent par les doubles de jq (9007199254740993 devient 9007199254740992). Un "
    "programme qui ne compile pas est refusé et rien n'est envoyé ; il ne lit que la valeur (ni "
    "environnement ni fichier) et s'arrête après 2 s ou 512 Mio. Après une modification faite, un échec du "
    "programme n'est pas un échec de l'appel : la réponse dit que la modification est faite.";
// What the description of a tool that reads a file adds: the folders it
// may read from, filled with their paths. While there is none, the tool is
// not listed.
constexpr std::string_view kFoldersAllowed =
    "Ne lit que les fichiers de ces dossiers et de leurs sous-dossiers, sur la machine du serveur : {}.";
// What the server writes when the tools listed change.
constexpr std::string_view kListChanged = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";
// How often a call waiting for the client's roots asks whether it was
// stopped.
constexpr std::chrono::milliseconds kStopAskedEvery{50};
// The most of a name of the client's that an error echoes: a method or a
// tool named with megabytes must not make a reply line the client drops.
constexpr std::size_t kMostEchoedBytes = 256;

// What the text of a failure begins with: its class, and its status when it
// has one ("service 404 : "); a model reads the text, not always the
// structured content.
std::string failure_heading(const CallResult& result) {
    std::string heading(class_word(*result.failure));
    if (result.http_status) {
        heading += ' ' + std::to_string(*result.http_status);
    }
    return heading + " : ";
}

// Whether the text of `result` is a message rather than JSON: the parser's
// for a usage failure, or the server's for a text left out.
bool is_message(const CallResult& result) {
    return result.failure == FailureClass::Usage || result.omitted.has_value();
}

// The heading of the text block of `result`, as a model reads it: a
// failure's, else none. The text follows it.
std::string text_heading(const CallResult& result) {
    return result.failure ? failure_heading(result) : std::string();
}

// The bytes of the text block of `result`, as a model reads it, unescaped.
std::size_t text_bytes(const CallResult& result) {
    return text_heading(result).size() + result.text.size();
}

// The members that say how large a text left out was, after others.
void put_sizes(LineWriter& out, const CallResult::Omitted& omitted) {
    out.put(R"(,"max_result_bytes":)");
    out.put(std::to_string(omitted.bound));
    out.put(R"(,"result_bytes":)");
    out.put(std::to_string(omitted.bytes));
}

// The result of `tools/call`: as content the text, then the next step if
// any; as structured content the value (when it is an object), the failure,
// or the sizes of a text left out. Nothing when its line, with the line feed
// that ends it, would pass `kMaxReplyBytes`.
std::optional<std::string> call_line(std::string_view id, const CallResult& result) {
    const std::string heading = text_heading(result);
    const auto write = [&](LineWriter& out) {
        out.put(R"({"content":[{"text":")");
        out.quoted_content(heading);
        out.quoted_content(result.text);
        out.put(R"(","type":"text"})");
        if (!result.next_step.empty()) {
            out.put(R"(,{"text":)");
            out.quoted(result.next_step);
            out.put(R"(,"type":"text"})");
        }
        out.put(R"(],"isError":)");
        out.put(result.failure ? "true" : "false");
        if (!result.failure) {
            if (result.omitted) {
                out.put(R"(,"structuredContent":{"notice":)");
                out.quoted(result.text);
                put_sizes(out, *result.omitted);
                out.put("}");
            } else if (result.text.starts_with('{')) {
                out.put(R"(,"structuredContent":)");
                out.put(result.text);
            }
        } else {
            out.put(R"(,"structuredContent":{"error":)");
            if (is_message(result)) {
                out.quoted(result.text);
            } else {
                out.put(result.text);
            }
            if (result.http_status) {
                out.put(R"(,"http_status":)");
                out.put(std::to_string(*result.http_status));
            }
            out.put(R"(,"kind":")");
            out.put(class_word(*result.failure));
            out.put(R"(")");
            if (result.omitted) {
                put_sizes(out, *result.omitted);
            }
            out.put("}");
        }
        out.put("}");
    };
    return result_line(id, write, kMaxReplyBytes);
}

// What stands for `result`, a call of `tool` whose text of `bytes` bytes is
// past `bound`: a failure keeps its class and status; a reading call fails
// as asking for too much; a change that was made stays a success.
CallResult left_out(const CallResult& result, const Tool& tool, std::size_t bytes, std::size_t bound) {
    const std::string size = std::to_string(bytes);
    const std::string most = std::to_string(bound);
    const CallResult::Omitted omitted{bytes, bound};
    if (result.failure) {
        return {texts::fill(texts::kFailureTooLarge, {size, most}), result.failure, result.http_status,
                omitted};
    }
    if (tool.hints.read_only) {
        return {texts::fill(texts::kResultTooLarge, {size, most}), FailureClass::Usage, std::nullopt,
                omitted};
    }
    return {texts::fill(texts::kChangeTooLarge, {size, most}), {}, std::nullopt, omitted};
}

// The list changes when a tool reads files: it names the folders allowed,
// and is left out while there is none.
Json initialize_result(const std::string& version, bool list_changes) {
    return Json{{"protocolVersion", version},
                {"capabilities", {{"tools", {{"listChanged", list_changes}}}}},
                {"serverInfo", {{"name", kServerName}, {"version", TALVIRUNE_VERSION}}},
                {"instructions", kInstructions}};
}

CallResult usage_failure(std::string message) {
    return {std::move(message), FailureClass::Usage, std::nullopt};
}

CallResult command_failure(const CliError& error) {
    if (const auto* refusal = std::get_if<CliError::Api>(&error.kind())) {
        return {compact_error_text(error), FailureClass::Service, refusal->http_status, {}};
    }
    const auto& message = std::get<CliError::Message>(error.kind());
    if (message.fault == CliError::Fault::Usage) {
        return usage_failure(lossy_utf8(message.text));
    }
    // What the command line prints, its stand-in for a text that is not UTF-8 included.
    return {compact_error_text(error),
            message.fault == CliError::Fault::Transport ? FailureClass::Transport : FailureClass::Local,
            std::nullopt};
}

// The success of a writing call whose change was made but whose result is
// not given, for `reason`: {"changed": true, "notice": ..., "reason": ...}.
CallResult change_made(std::string_view reason) {
    const Json notice{{"changed", true}, {"notice", texts::kChangeMade}, {"reason", lossy_utf8(reason)}};
    // Every text of it is UTF-8: it renders.
    return {*render_compact(notice), std::nullopt, std::nullopt};
}

// What stops a call stops its `jq` program too.
JqCancelled cancelled_of(const TransferWatch* watch) {
    return watch != nullptr ? watch->cancelled : JqCancelled();
}

// `text` with its escapes ("%20") decoded, or nothing for a bad escape or
// one of U+0000.
std::optional<std::string> percent_decoded(std::string_view text) {
    std::string decoded;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '%') {
            decoded += text[at];
            continue;
        }
        unsigned byte = 0;
        const char* digits = text.data() + at + 1;
        const bool two_digits = at + 2 < text.size();
        if (!two_digits || std::from_chars(digits, digits + 2, byte, 16).ptr != digits + 2 || byte == 0) {
            return std::nullopt;
        }
        decoded += static_cast<char>(byte);
        at += 2;
    }
    return decoded;
}

// `result` of a call, as its reply tells it: once one of its requests has
// left, a failure the program found itself leaves the service's state
// unknown all the same, and is a transport one.
CallResult as_told(CallResult result, bool request_left) {
    if (request_left && result.failure == FailureClass::Local) {
        result.failure = FailureClass::Transport;
    }
    return result;
}

// The path that the `file` URI `uri` names on this machine
// ("file:///home/a%20b" or "file://localhost/..."), or nothing for any
// other URI, one naming another host, or one this server cannot read
// exactly: a query, a fragment, a bad escape, U+0000, or a segment that no
// folder's name can be once decoded, "." or ".." or one holding a "/"
// ("%2F"), which would name a folder beside the one written.
std::optional<std::filesystem::path> file_uri_path(std::string_view uri) {
    constexpr std::string_view kScheme = "file://";
    if (ascii_lower(uri.substr(0, kScheme.size())) != kScheme) {
        return std::nullopt;
    }
    uri.remove_prefix(kScheme.size());
    const std::size_t slash = uri.find('/');
    const std::string host = ascii_lower(uri.substr(0, slash));
    if (slash == std::string_view::npos || (!host.empty() && host != "localhost") ||
        uri.find_first_of("?#") != std::string_view::npos) {
        return std::nullopt;
    }
    std::string path;
    for (std::size_t start = slash + 1, end = 0; end != std::string_view::npos; start = end + 1) {
        end = uri.find('/', start);
        const auto name =
            percent_decoded(uri.substr(start, end == std::string_view::npos ? end : end - start));
        if (!name || *name == "." || *name == ".." || name->find('/') != std::string::npos) {
            return std::nullopt;
        }
        path += '/';
        path += *name;
    }
    return std::filesystem::path(path);
}

// The folders that the roots `uris` name now; a root that is no folder here
// is left out.
std::vector<AllowedFolder> root_folders(const std::vector<Json>& uris) {
    std::vector<AllowedFolder> folders;
    for (const Json& uri : uris) {
        const auto path = uri.is_string() ? file_uri_path(uri.get_ref<const std::string&>()) : std::nullopt;
        if (auto folder = path ? AllowedFolder::named(*path) : std::nullopt) {
            folders.push_back(std::move(*folder));
        }
    }
    return folders;
}

// Whether `tool` reads a file of the server's machine: its description names
// the folders it may read from, and its calls need the client's roots.
bool reads_files(const Tool& tool) {
    return std::any_of(tool.arguments.begin(), tool.arguments.end(),
                       [](const ArgumentDescription& argument) { return argument.kind == ValueKind::Path; });
}

// The paths of `folders`, as descriptions show them.
std::vector<std::string> folder_paths(const std::vector<AllowedFolder>& folders) {
    std::vector<std::string> paths;
    paths.reserve(folders.size());
    for (const AllowedFolder& folder : folders) {
        paths.push_back(lossy_utf8(folder.path().native()));
    }
    return paths;
}

// The message of a call to a tool not served: the nearest names served, by
// the command line's rule, else all of them.
std::string unknown_tool_message(const std::string& name, const std::vector<Tool>& tools) {
    std::vector<std::string> names;
    names.reserve(tools.size());
    for (const Tool& tool : tools) {
        names.push_back(tool.name);
    }
    std::vector<std::string> meant = closest_words(name, names);
    if (meant.empty()) {
        return texts::fill(texts::kUnknownTool,
                           {lossy_utf8_excerpt(name, kMostEchoedBytes), joined(names, ", ")});
    }
    for (std::string& word : meant) {
        word.insert(0, "« ").append(" »");
    }
    return texts::fill(texts::kUnknownToolMeant,
                       {lossy_utf8_excerpt(name, kMostEchoedBytes), joined_french(meant, " ou ")});
}

// What the description of a tool that reads a file says of `folders`.
std::string folders_sentence(const std::vector<AllowedFolder>& folders) {
    return texts::fill(kFoldersAllowed, {joined(folder_paths(folders), ", ")});
}

// The properties of a call's arguments as the request gave them, for the
// tool's command line.
std::vector<Argument> tool_arguments(std::vector<Request::Argument>&& given) {
    std::vector<Argument> arguments;
    arguments.reserve(given.size());
    for (auto& [name, value] : given) {
        arguments.push_back(Argument{std::move(name), std::move(value)});
    }
    return arguments;
}

// A watch that passes on to `watch`, if any, what it is asked and told,
// and besides sets `left` as a request is about to leave.
TransferWatch noting_requests(const TransferWatch* watch, bool& left) {
    TransferWatch noting;
    if (watch != nullptr && watch->cancelled) {
        noting.cancelled = std::cref(watch->cancelled);
    }
    if (watch != nullptr && watch->sent) {
        noting.sent = std::cref(watch->sent);
    }
    noting.sending = [watch, &left] {
        left = true;
        if (watch != nullptr && watch->sending) {
            watch->sending();
        }
    };
    return noting;
}

}  // namespace

Dispatcher::Dispatcher(ContextSource context_source)
    : Dispatcher(std::move(context_source), tool_table(command_tree())) {}

Dispatcher::Dispatcher(ContextSource context_source, std::vector<Tool> tools,
                       std::vector<AllowedFolder> folders, std::size_t max_result_bytes,
                       Result<std::string> jq_helper)
    : context_source_(std::move(context_source)),
      tools_(std::move(tools)),
      jq_(jq_helper ? Result<std::unique_ptr<JqEngine>>(std::make_unique<JqEngine>(*jq_helper))
                    : Result<std::unique_ptr<JqEngine>>(std::move(jq_helper.error()))),
      folders_(std::move(folders)),
      max_result_bytes_(max_result_bytes) {
    // Without a pool each call connects anew: slower, never wrong.
    if (auto pool = ConnectionPool::create()) {
        connections_ = std::move(*pool);
    }
    const bool list_changes = std::any_of(tools_.begin(), tools_.end(), reads_files);
    for (const std::string& version : kProtocolVersions) {
        initialize_results_.push_back(line_of(initialize_result(version, list_changes)));
    }
}

std::optional<std::string> Dispatcher::reply_within(std::string_view line, Stream* stream) {
    // Only the one version that defines batches takes them.
    if (!is_batch(line) || session_.version != kBatchVersion) {
        return message_reply(line, nullptr, stream);
    }
    return batch_reply(line, stream);
}

// The batch is checked whole as JSON without keeping anything, then each
// member answered as a line of its own, at once: its calls are started as
// calls alone are, and the batch's one reply waits for the last of them.
std::optional<std::string> Dispatcher::batch_reply(std::string_view line, Stream* stream) {
    try {
        if (nests_too_deep(line)) {
            return error_line(kNullId, ErrorCode::InvalidRequest, "Invalid Request: JSON nested too deep");
        }
        if (!Json::accept(line.begin(), line.end())) {
            return error_line(kNullId, ErrorCode::ParseError, "Parse error");
        }
        const std::size_t members = for_each_member(line, [](std::string_view /*member*/) {});
        if (members == 0) {
            return error_line(kNullId, ErrorCode::InvalidRequest, "Invalid Request: empty batch");
        }
        const auto replies = std::make_shared<BatchReplies>(members);
        for_each_member(line, [&](std::string_view member) {
            if (auto member_reply = message_reply(member, replies, stream)) {
                replies->add(std::move(*member_reply));
            }
        });
        return replies->close();
    } catch (const std::bad_alloc&) {
        // The batch, never closed, gives no reply of its own: its calls
        // started end unanswered. This short line fits.
        return error_line(kNullId, ErrorCode::InternalError, texts::kOutOfMemory);
    }
}

// Memory can run out anywhere: the line fails with its id when it was read,
// and the server goes on with the next line.
std::optional<std::string> Dispatcher::message_reply(std::string_view line,
                                                     const std::shared_ptr<BatchReplies>& batch,
                                                     Stream* stream) {
    Request request;
    try {
        if (is_blank_line(line)) {
            return std::nullopt;
        }
        if (nests_too_deep(line)) {
            return error_line(kNullId, ErrorCode::InvalidRequest, "Invalid Request: JSON nested too deep");
        }
        if (!read_request(line, request)) {
            return error_line(kNullId, ErrorCode::ParseError, "Parse error");
        }
        if (!request.is_object) {
            return error_line(kNullId, ErrorCode::InvalidRequest,
                              batch == nullptr && is_batch(line)
                                  ? "Invalid Request: batches are served in protocol version 2025-03-26 only"
                                  : "Invalid Request: not a JSON object");
        }
        if (request.id && !is_valid_id(*request.id)) {
            return error_line(kNullId, ErrorCode::InvalidRequest,
                              "Invalid Request: id must be a string or an integer");
        }
        const std::string id = id_text(request);
        if (!request.method && request.id && (request.has_result || request.has_error)) {
            take_response(request, stream);
            return std::nullopt;  // a response is never answered
        }
        if (!request.version || *request.version != "2.0" || !request.method ||
            !request.method->is_string() ||
            (request.params && !request.params->is_object() && !request.params->is_array())) {
            return error_line(id, ErrorCode::InvalidRequest, "Invalid Request");
        }
        if (!request.id) {
            take_notification(request, stream);
            return std::nullopt;  // a notification: never answered
        }
        if (batch != nullptr && *request.method == "initialize") {
            return error_line(id, ErrorCode::InvalidRequest,
                              "Invalid Request: initialize cannot be part of a batch");
        }
        return answer(id, request, batch, stream);
    } catch (const std::bad_alloc&) {
        // What the line held is freed by now: this short line fits.
        return error_line(id_text(request), ErrorCode::InternalError, texts::kOutOfMemory);
    } catch (const Json::exception& error) {
        // Not expected: every access above is checked first.
        return error_line(kNullId, ErrorCode::InternalError, std::string("Internal error: ") + error.what());
    }
}

void Dispatcher::take_notification(const Request& request, Stream* stream) {
    const auto& method = request.method->get_ref<const std::string&>();
    if (method == "notifications/cancelled") {
        if (stream != nullptr && request.request_id && is_valid_id(*request.request_id)) {
            stream->cancel(line_of(*request.request_id));
        }
    } else if (method == "notifications/initialized" || method == "notifications/roots/list_changed") {
        ask_roots(stream);
    }
}

// Only the answer to the last `roots/list` asked counts: an earlier one
// may list roots the client has since taken back. A refusal leaves none.
// What waited for it goes on.
void Dispatcher::take_response(const Request& request, Stream* stream) {
    const std::string id = line_of(*request.id);
    {
        const std::lock_guard lock(session_.roots_mutex);
        if (id != session_.roots_request_id) {
            return;
        }
        session_.roots_request_id.clear();
    }
    auto folders = request.lists_roots ? root_folders(request.root_uris) : std::vector<AllowedFolder>();
    bool folders_changed = false;
    {
        const std::lock_guard lock(session_.roots_mutex);
        folders_changed = folder_paths(folders) != folder_paths(session_.roots);
        session_.roots = std::move(folders);
    }
    session_.roots_answered.notify_all();
    if (stream != nullptr) {
        write_held_lists(*stream);
        // A tool that reads files names other folders now, or comes or goes.
        if (folders_changed && std::any_of(tools_.begin(), tools_.end(), reads_files)) {
            stream->send(std::string(kListChanged));
        }
    }
}

void Dispatcher::ask_roots(Stream* stream) {
    if (stream == nullptr) {
        return;
    }
    std::string id;
    {
        const std::lock_guard lock(session_.roots_mutex);
        if (!session_.client_has_roots) {
            return;
        }
        id = line_of("talvirune-roots-" + std::to_string(++session_.roots_requests));
        // Asked again before an answer: what waits for the first answer
        // waits no longer than it would have.
        if (!roots_awaited()) {
            session_.roots_due = std::chrono::steady_clock::now() + kRootsWait;
        }
        session_.roots_request_id = id;
    }
    stream->send(R"({"id":)" + id + R"(,"jsonrpc":"2.0","method":"roots/list"})");
}

std::optional<std::string> Dispatcher::answer(const std::string& id, Request& request,
                                              const std::shared_ptr<BatchReplies>& batch, Stream* stream) {
    const auto& method = request.method->get_ref<const std::string&>();
    const bool known =
        method == "initialize" || method == "ping" || method == "tools/list" || method == "tools/call";
    if (!known) {
        return error_line(id, ErrorCode::MethodNotFound,
                          "Method not found: " + lossy_utf8_excerpt(method, kMostEchoedBytes));
    }
    if (request.params && !request.params->is_object()) {
        return error_line(id, ErrorCode::InvalidParams, "Invalid params: params must be an object");
    }
    if (method == "initialize") {
        return initialize(id, request);
    }
    if (method == "ping") {
        return result_line(id, "{}");
    }
    if (method == "tools/list") {
        // Every tool fits in one page and no cursor is ever handed out, so
        // none is valid; null stands for none given.
        if (request.cursor && !request.cursor->is_null()) {
            return error_line(id, ErrorCode::InvalidParams, "Invalid params: unknown cursor");
        }
        return list_tools(id, batch == nullptr, stream);
    }
    return call_tool(id, request, batch, stream);
}

// The asked version when it is served, else the latest. A new session
// starts without roots until the client lists them.
std::optional<std::string> Dispatcher::initialize(const std::string& id, const Request& request) {
    const auto& asked = request.protocol_version;
    const auto served = std::find_if(kProtocolVersions.begin(), kProtocolVersions.end(),
                                     [&](const std::string& version) { return asked && *asked == version; });
    const auto index =
        static_cast<std::size_t>(served == kProtocolVersions.end() ? 0 : served - kProtocolVersions.begin());
    std::string line = result_line(id, initialize_results_[index]);
    session_.version = kProtocolVersions[index];
    {
        const std::lock_guard lock(session_.roots_mutex);
        session_.client_has_roots = request.roots_capability && request.roots_capability->is_object();
        session_.roots_request_id.clear();
        session_.roots.clear();
    }
    session_.roots_answered.notify_all();
    return line;
}

// Held back in a session while the client's roots are awaited, so that the
// folders it names are those a call will read from; the reading goes on.
std::optional<std::string> Dispatcher::list_tools(const std::string& id, bool alone, Stream* stream) {
    if (stream != nullptr && alone) {
        const std::lock_guard lock(session_.roots_mutex);
        if (roots_awaited()) {
            session_.lists_held.push_back(id);
            return std::nullopt;
        }
    }
    return result_line(id, tool_list());
}

std::string Dispatcher::tool_list() const {
    std::vector<AllowedFolder> folders = folders_;
    {
        const std::lock_guard lock(session_.roots_mutex);
        folders.insert(folders.end(), session_.roots.begin(), session_.roots.end());
    }
    const std::string sentence = folders_sentence(folders);
    Json list = Json::array();
    for (const Tool& tool : tools_) {
        // Every call would be refused: a model would only try it in vain.
        if (reads_files(tool) && folders.empty()) {
            continue;
        }
        Json definition = tool.definition;
        if (reads_files(tool)) {
            definition["description"] = definition["description"].get<std::string>() + ' ' + sentence;
        }
        list.push_back(std::move(definition));
    }
    return line_of(Json{{"tools", std::move(list)}});
}

bool Dispatcher::roots_awaited() const {
    return !session_.roots_request_id.empty() && std::chrono::steady_clock::now() < session_.roots_due;
}

std::optional<std::vector<AllowedFolder>> Dispatcher::roots_for(const TransferWatch* watch) const {
    std::unique_lock lock(session_.roots_mutex);
    while (roots_awaited()) {
        lock.unlock();
        if (watch != nullptr && watch->cancelled && watch->cancelled()) {
            return std::nullopt;
        }
        lock.lock();
        session_.roots_answered.wait_until(
            lock, std::min(session_.roots_due, std::chrono::steady_clock::now() + kStopAskedEvery));
    }
    return session_.roots;
}

void Dispatcher::write_held_lists(Stream& stream) {
    std::vector<std::string> ids;
    {
        const std::lock_guard lock(session_.roots_mutex);
        ids.swap(session_.lists_held);
    }
    if (ids.empty()) {
        return;
    }
    const std::string list = tool_list();
    for (const std::string& id : ids) {
        stream.send(result_line(id, list));
    }
}

std::optional<std::chrono::steady_clock::time_point> Dispatcher::held_replies_due() const {
    const std::lock_guard lock(session_.roots_mutex);
    if (session_.lists_held.empty()) {
        return std::nullopt;
    }
    return session_.roots_due;
}

void Dispatcher::write_due_replies(Stream& stream) {
    {
        const std::lock_guard lock(session_.roots_mutex);
        if (roots_awaited()) {
            return;
        }
    }
    write_held_lists(stream);
}

void Dispatcher::input_ended(Stream& stream) {
    {
        const std::lock_guard lock(session_.roots_mutex);
        session_.roots_request_id.clear();
    }
    session_.roots_answered.notify_all();
    write_held_lists(stream);
}

std::optional<std::string> Dispatcher::call_tool(const std::string& id, Request& request,
                                                 const std::shared_ptr<BatchReplies>& batch,
                                                 Stream* stream) const {
    if (!request.name || !request.name->is_string()) {
        return error_line(id, ErrorCode::InvalidParams, "Invalid params: name must be a string");
    }
    if (request.arguments && !request.arguments->is_object()) {
        return error_line(id, ErrorCode::InvalidParams, "Invalid params: arguments must be an object");
    }
    const auto& name = request.name->get_ref<const std::string&>();
    const Tool* tool = find_tool(tools_, name);
    if (tool == nullptr) {
        return error_line(id, ErrorCode::InvalidParams, unknown_tool_message(name, tools_));
    }
    const auto& token = request.progress_token;
    Call call{id, tool, tool_arguments(std::move(request.argument_list)),
              token && is_valid_id(*token) ? line_of(*token) : ""};
    if (stream == nullptr) {
        return answer_call(call, nullptr);
    }
    switch (stream->start(std::move(call), batch)) {
    case Stream::Started::Yes:
        return std::nullopt;
    case Stream::Started::IdInUse:
        return error_line(id, ErrorCode::InvalidRequest,
                          "Invalid Request: a call with this id is still running");
    case Stream::Started::Full:
        break;
    }
    // Told at once rather than read no further, in a batch too: pings must
    // still be answered.
    return bounded_call_line(
        id, *tool,
        command_failure(CliError::message(texts::fill(
            texts::kTooManyCalls, {std::to_string(kCallsAtOnce), std::to_string(kCallsWaiting)}))));
}

// A call that runs out of memory (a huge reply) fails with the command
// line's text, and the reply keeps its id. Once its request has left, the
// service may have acted on it: a failure is then a transport one, which
// leaves the service's state unknown, never a local one.
std::string Dispatcher::answer_call(const Call& call, const TransferWatch* watch) const {
    bool request_left = false;
    try {
        const TransferWatch noting = noting_requests(watch, request_left);
        CallResult result = tool_result(*call.tool, call.arguments, &noting);
        return bounded_call_line(call.id, *call.tool, as_told(std::move(result), request_left));
    } catch (const std::bad_alloc&) {
        const CliError failure = CliError::message(std::string(texts::kOutOfMemory));
        return bounded_call_line(call.id, *call.tool, as_told(command_failure(failure), request_left));
    }
}

// A text past the bound is never cut: it is left out, and said to be. The
// line is measured before it is written; only an id of the client's can
// make even the server's own message too long for it, and then no reply
// can carry that id.
std::string Dispatcher::bounded_call_line(std::string_view id, const Tool& tool,
                                          const CallResult& result) const {
    const std::size_t bytes = text_bytes(result);
    std::optional<std::string> line;
    if (bytes <= max_result_bytes_) {
        line = call_line(id, result);
    }
    if (!line) {
        line = call_line(id, left_out(result, tool, bytes, max_result_bytes_));
    }
    return line ? std::move(*line)
                : error_line(kNullId, ErrorCode::InvalidRequest, "Invalid Request: id too long");
}

// A `jq` program is compiled before anything is sent: one that does not
// compile changes nothing.
CallResult Dispatcher::tool_result(const Tool& tool, const std::vector<Argument>& arguments,
                                   const TransferWatch* watch) const {
    const auto parted = parted_arguments(arguments);
    if (!parted) {
        return usage_failure(std::get<CliError::Message>(parted.error().kind()).text);
    }
    const auto words = command_words(tool, parted->command);
    if (!words) {
        return usage_failure(std::get<CliError::Message>(words.error().kind()).text);
    }
    const std::vector<const char*> argv = argv_of(*words);
    auto parsed = Cli::try_parse(static_cast<int>(argv.size()), argv.data());
    if (const auto* parser_exit = std::get_if<ParseExit>(&parsed)) {
        return usage_failure(lossy_utf8(parser_exit->text));
    }
    if (parted->jq) {
        if (!jq_) {
            return command_failure(jq_.error());
        }
        if (const Status compiled = (*jq_)->check(*parted->jq, cancelled_of(watch)); !compiled) {
            return command_failure(compiled.error());
        }
    }
    auto context = context_source_();
    if (!context) {
        return command_failure(context.error());
    }
    context->connections = connections_;
    context->watch = watch;
    // Through the server a file is read only where the operator or the
    // client allowed it.
    auto& folders = context->upload_folders.emplace(folders_);
    if (reads_files(tool)) {
        auto roots = roots_for(watch);
        if (!roots) {
            return command_failure(CliError::transport(std::string(texts::kCancelled)));
        }
        folders.insert(folders.end(), roots->begin(), roots->end());
    }
    const auto value = dispatch(std::move(std::get<Cli>(parsed).command), *context);
    if (!value) {
        return command_failure(value.error());
    }
    CallResult result = parted->jq ? filtered(tool, *parted->jq, *value, watch)
                                   : CallResult{render_compact(*value), std::nullopt, std::nullopt};
    // Nobody knows the password the server made: its owner sets theirs.
    if (!tool.made_by_server.empty() && !result.failure) {
        result.next_step = texts::kPasswordMadeByServer;
    }
    return result;
}

// Once a change was made, nothing that befalls the program makes the call
// look failed: a model would make the change again.
CallResult Dispatcher::filtered(const Tool& tool, std::string_view program, const Document& value,
                                const TransferWatch* watch) const {
    const JqResult result = (*jq_)->apply(program, value, max_result_bytes_, cancelled_of(watch));
    if (result) {
        return {render_compact(*result), std::nullopt, std::nullopt};
    }
    const JqFailure& failure = result.error();
    const std::string& text = std::get<CliError::Message>(failure.error.kind()).text;
    if (!tool.hints.read_only) {
        return change_made(text);
    }
    switch (failure.fault) {
    case JqFault::Cancelled:
        return command_failure(CliError::transport(text));
    case JqFault::Helper:
        return command_failure(failure.error);
    default:
        return usage_failure(lossy_utf8(text));
    }
}

}  // namespace talvirune::mcp
