#include "mcp.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <new>
#include <utility>

#include "document.hpp"
#include "jq_filter.hpp"
#include "messages.hpp"
#include "output.hpp"
#include "pool.hpp"
#include "text.hpp"

namespace talvirune::mcp {

// A scalar is kept as it is; an array or an object only by its kind, as an
// empty one. Nothing else of the line is copied: a line's cost stays near
// its size whatever it holds.
struct Request {
    bool is_object = false;
    std::optional<Json> id;
    std::optional<Json> version;
    std::optional<Json> method;
    std::optional<Json> params;
    bool has_result = false;
    bool has_error = false;
    // Of `params`, when it is an object.
    std::optional<Json> name;
    std::optional<Json> protocol_version;
    std::optional<Json> arguments;
    std::optional<Json> cursor;
    std::optional<Json> request_id;  // the call a cancellation stops
    // Of `params`: in `_meta`, the token of progress notifications; in
    // `capabilities`, whether the client has roots.
    std::optional<Json> progress_token;
    std::optional<Json> roots_capability;
    // Of `arguments`, when it is an object.
    std::vector<Argument> argument_list;
    // Of `result`, a response's: whether it lists roots, and their `uri`s.
    bool lists_roots = false;
    std::vector<Json> root_uris;
};

// What the command line prints for a call, and how it ended: no kind for a
// success, else the failure's class, with the status of a refusal.
struct CallResult {
    std::string text;
    std::string_view kind;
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
constexpr std::string_view kNullId = "null";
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

// One line of output: no raw line feed can appear in it, and text that is
// not UTF-8 is replaced rather than refused. For the server's own small values.
std::string line_of(const Json& message) {
    return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Reads a message into a `Request` as the JSON library parses it (the same
// grammar, UTF-8 and number checks), keeping only the members that the
// methods use: the envelope; in `params` its name, protocol version,
// arguments, cursor, cancelled request, progress token and roots
// capability; the arguments themselves; in a response's `result` the uri of
// each root. Of equal keys the last counts.
class RequestReader {
public:
    explicit RequestReader(Request& request) : request_(request) {}

    bool null() { return scalar(nullptr); }
    bool boolean(bool value) { return scalar(value); }
    bool number_integer(Json::number_integer_t value) { return scalar(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return scalar(value); }
    bool number_float(Json::number_float_t value, const std::string& /*token*/) { return scalar(value); }
    bool string(std::string& value) {
        if (Json* target = slot()) {
            // The reader's buffer grew by doubling: a long value keeps no slack.
            value.shrink_to_fit();
            *target = std::move(value);
        }
        return true;
    }
    bool binary(Json::binary_t& /*value*/) { return false; }  // not in JSON text
    bool key(std::string& name) {
        if (depth_ < kKept && roles_.at(depth_) != Role::Other) {
            keys_.at(depth_) = std::move(name);
        }
        return true;
    }
    bool start_object(std::size_t /*size*/) { return open(Json::value_t::object); }
    bool start_array(std::size_t /*size*/) { return open(Json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t /*at*/, const std::string& /*token*/, const Json::exception& /*error*/) {
        return false;
    }

private:
    // What an array or an object holds: the message, its params, their
    // arguments, `_meta` or `capabilities`; a response's result, its list of
    // roots, one root.
    enum class Role : std::uint8_t {
        Other,
        Message,
        Params,
        Arguments,
        Meta,
        Capabilities,
        Result,
        RootList,
        Root
    };
    // Depths past a root's members keep nothing.
    static constexpr std::size_t kKept = 5;

    template <typename T>
    bool scalar(T value) {
        if (Json* target = slot()) {
            *target = value;
        }
        return true;
    }

    bool open(Json::value_t kind) {
        const bool is_object = kind == Json::value_t::object;
        Role role = Role::Other;
        if (depth_ == 0) {
            role = is_object ? Role::Message : Role::Other;
            request_.is_object = is_object;
        } else {
            role = role_of_member(is_object);
        }
        if (Json* target = slot()) {
            *target = Json(kind);
        }
        if (role == Role::RootList) {
            request_.lists_roots = true;
            request_.root_uris.clear();
        } else if (role == Role::Root) {
            request_.root_uris.emplace_back();
        }
        ++depth_;
        if (depth_ < kKept) {
            roles_.at(depth_) = role;
        }
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }

    // The role of an object (else an array) that is the value of the
    // current member, or an element of the current array.
    Role role_of_member(bool is_object) const {
        if (depth_ >= kKept) {
            return Role::Other;
        }
        const std::string& name = keys_.at(depth_);
        const Role parent = roles_.at(depth_);
        if (!is_object) {
            return parent == Role::Result && name == "roots" ? Role::RootList : Role::Other;
        }
        switch (parent) {
        case Role::Message:
            return name == "params" ? Role::Params : name == "result" ? Role::Result : Role::Other;
        case Role::Params:
            return name == "arguments"      ? Role::Arguments
                   : name == "_meta"        ? Role::Meta
                   : name == "capabilities" ? Role::Capabilities
                                            : Role::Other;
        case Role::RootList:
            return Role::Root;
        default:
            return Role::Other;
        }
    }

    // Where the value that starts now is kept, or null when it is not.
    Json* slot() {
        if (depth_ == 0 || depth_ >= kKept) {
            return nullptr;
        }
        const std::string& name = keys_.at(depth_);
        switch (roles_.at(depth_)) {
        case Role::Message:
            return message_member(name);
        case Role::Params:
            return params_member(name);
        case Role::Arguments:
            return &argument(name);
        case Role::Meta:
            return kept_member(name, {{"progressToken", &request_.progress_token}});
        case Role::Capabilities:
            return kept_member(name, {{"roots", &request_.roots_capability}});
        case Role::Root:
            return name == "uri" ? &request_.root_uris.back() : nullptr;
        case Role::Result:
        case Role::RootList:
        case Role::Other:
            break;
        }
        return nullptr;
    }

    Json* message_member(const std::string& name) {
        request_.has_result = request_.has_result || name == "result";
        request_.has_error = request_.has_error || name == "error";
        if (name == "params") {
            // A later "params" replaces all that an earlier one gave.
            request_.name.reset();
            request_.protocol_version.reset();
            request_.arguments.reset();
            request_.cursor.reset();
            request_.request_id.reset();
            request_.progress_token.reset();
            request_.roots_capability.reset();
            request_.argument_list.clear();
        }
        return kept_member(name, {{"id", &request_.id},
                                  {"jsonrpc", &request_.version},
                                  {"method", &request_.method},
                                  {"params", &request_.params}});
    }

    Json* params_member(const std::string& name) {
        if (name == "arguments") {
            request_.argument_list.clear();
        } else if (name == "_meta") {
            request_.progress_token.reset();
        } else if (name == "capabilities") {
            request_.roots_capability.reset();
        }
        return kept_member(name, {{"name", &request_.name},
                                  {"protocolVersion", &request_.protocol_version},
                                  {"arguments", &request_.arguments},
                                  {"cursor", &request_.cursor},
                                  {"requestId", &request_.request_id}});
    }

    // The slot of the member `name` among the `kept` ones, emptied for its
    // new value (the last of equal keys counts), or null.
    static Json* kept_member(const std::string& name,
                             std::initializer_list<std::pair<std::string_view, std::optional<Json>*>> kept) {
        for (const auto& [member, target] : kept) {
            if (name == member) {
                return &target->emplace();
            }
        }
        return nullptr;
    }

    Json& argument(const std::string& name) {
        auto& list = request_.argument_list;
        const auto found =
            std::find_if(list.begin(), list.end(), [&](const Argument& given) { return given.name == name; });
        if (found != list.end()) {
            return found->value;
        }
        return list.emplace_back(Argument{name, Json()}).value;
    }

    Request& request_;
    std::size_t depth_ = 0;
    // By depth: the role of the object open there, and its current key.
    std::array<Role, kKept> roles_{};
    std::array<std::string, kKept> keys_{};
};

// Calls `visit` with the offset and the byte of each byte of the JSON text
// `text` that lies outside its strings, until `visit` returns false.
template <typename Visit>
void for_each_outside_strings(std::string_view text, Visit&& visit) {
    JsonStrings strings;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (!strings.inside(text[at]) && !visit(at, text[at])) {
            return;
        }
    }
}

// Hands `put` the pieces of `printed`, a value in the output format, without
// its layout: the spaces and line feeds outside strings. The pieces make the
// value's compact JSON; each is cut between two characters.
template <typename Put>
void put_compact(std::string_view printed, Put&& put) {
    std::size_t plain = 0;
    for_each_outside_strings(printed, [&](std::size_t at, char c) {
        if (c == ' ' || c == '\n') {
            put(printed.substr(plain, at - plain));
            plain = at + 1;
        }
        return true;
    });
    put(printed.substr(plain));
}

// Counts the bytes of a reply line, or appends them to the line: the same
// steps size a line, then write it into a string reserved once, so that a
// large one is never copied as it grows.
class LineWriter {
public:
    explicit LineWriter(std::string* line = nullptr) : line_(line) {}

    std::size_t size() const { return size_; }

    void put(std::string_view piece) {
        size_ += piece.size();
        if (line_ != nullptr) {
            line_->append(piece);
        }
    }

    // `text`, which is UTF-8, as a JSON string.
    void quoted(std::string_view text) {
        put_json_string(text, [this](std::string_view piece) { put(piece); });
    }

    // `text`, which is UTF-8, as the inside of a JSON string.
    void quoted_content(std::string_view text) {
        put_json_string_content(text, [this](std::string_view piece) { put(piece); });
    }

    // `printed`, a value in the output format, as its compact JSON.
    void compact(std::string_view printed) {
        put_compact(printed, [this](std::string_view piece) { put(piece); });
    }

private:
    std::string* line_;
    std::size_t size_ = 0;
};

// The bytes of the line that `write` writes, counted without it.
template <typename Write>
std::size_t line_size(const Write& write) {
    LineWriter counter;
    write(counter);
    return counter.size();
}

// The line that `write` writes, `size` bytes long, with room for the line
// feed that ends it when it is sent: adding it must not copy a large line.
template <typename Write>
std::string sized_line(std::size_t size, const Write& write) {
    std::string line;
    line.reserve(size + 1);
    LineWriter writer(&line);
    write(writer);
    return line;
}

template <typename Write>
std::string written_line(const Write& write) {
    return sized_line(line_size(write), write);
}

std::string error_line(std::string_view id, int code, std::string_view message) {
    return written_line([&](LineWriter& out) {
        out.put(R"({"error":{"code":)");
        out.put(std::to_string(code));
        out.put(R"(,"message":)");
        out.quoted(message);
        out.put(R"(},"id":)");
        out.put(id);
        out.put(R"(,"jsonrpc":"2.0"})");
    });
}

void open_result(LineWriter& out, std::string_view id) {
    out.put(R"({"id":)");
    out.put(id);
    out.put(R"(,"jsonrpc":"2.0","result":)");
}

std::string result_line(std::string_view id, std::string_view result) {
    return written_line([&](LineWriter& out) {
        open_result(out, id);
        out.put(result);
        out.put("}");
    });
}

// What the text of a failure begins with: its class, and its status when it
// has one ("service 404 : "); a model reads the text, not always the
// structured content.
std::string failure_heading(const CallResult& result) {
    std::string heading(result.kind);
    if (result.http_status) {
        heading += ' ' + std::to_string(*result.http_status);
    }
    return heading + " : ";
}

// Whether the text of `result` is a message rather than JSON: the parser's
// for a usage failure, or the server's for a text left out.
bool is_message(const CallResult& result) {
    return result.kind == "usage" || result.omitted.has_value();
}

// Hands `put` the pieces of the text block of `result`, as a model reads
// it: a failure's heading, then a message as it is, a value as its compact
// JSON, which costs fewer tokens without the layout.
template <typename Put>
void put_text(const CallResult& result, Put&& put) {
    if (!result.kind.empty()) {
        put(std::string_view(failure_heading(result)));
    }
    if (is_message(result)) {
        put(std::string_view(result.text));
    } else {
        put_compact(result.text, put);
    }
}

// The bytes of the text block of `result`, as a model reads it, unescaped.
std::size_t text_bytes(const CallResult& result) {
    std::size_t bytes = 0;
    put_text(result, [&bytes](std::string_view piece) { bytes += piece.size(); });
    return bytes;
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
    const auto write = [&](LineWriter& out) {
        open_result(out, id);
        out.put(R"({"content":[{"text":")");
        put_text(result, [&out](std::string_view piece) { out.quoted_content(piece); });
        out.put(R"(","type":"text"})");
        if (!result.next_step.empty()) {
            out.put(R"(,{"text":)");
            out.quoted(result.next_step);
            out.put(R"(,"type":"text"})");
        }
        out.put(R"(],"isError":)");
        out.put(result.kind.empty() ? "false" : "true");
        if (result.kind.empty()) {
            if (result.omitted) {
                out.put(R"(,"structuredContent":{"notice":)");
                out.quoted(result.text);
                put_sizes(out, *result.omitted);
                out.put("}");
            } else if (result.text.starts_with('{')) {
                out.put(R"(,"structuredContent":)");
                out.compact(result.text);
            }
        } else {
            out.put(R"(,"structuredContent":{"error":)");
            if (is_message(result)) {
                out.quoted(result.text);
            } else {
                out.compact(result.text);
            }
            if (result.http_status) {
                out.put(R"(,"http_status":)");
                out.put(std::to_string(*result.http_status));
            }
            out.put(R"(,"kind":")");
            out.put(result.kind);
            out.put(R"(")");
            if (result.omitted) {
                put_sizes(out, *result.omitted);
            }
            out.put("}");
        }
        out.put("}}");
    };
    const std::size_t size = line_size(write);
    if (size + 1 > kMaxReplyBytes) {
        return std::nullopt;
    }
    return sized_line(size, write);
}

// What stands for `result`, a call of `tool` whose text of `bytes` bytes is
// past `bound`: a failure keeps its class and status; a reading call fails
// as asking for too much; a change that was made stays a success.
CallResult left_out(const CallResult& result, const Tool& tool, std::size_t bytes, std::size_t bound) {
    const std::string size = std::to_string(bytes);
    const std::string most = std::to_string(bound);
    const CallResult::Omitted omitted{bytes, bound};
    if (!result.kind.empty()) {
        return {texts::fill(texts::kFailureTooLarge, {size, most}), result.kind, result.http_status, omitted};
    }
    if (tool.hints.read_only) {
        return {texts::fill(texts::kResultTooLarge, {size, most}), "usage", std::nullopt, omitted};
    }
    return {texts::fill(texts::kChangeTooLarge, {size, most}), {}, std::nullopt, omitted};
}

// Whether arrays and objects in `line` nest deeper than `kMaxDepth`,
// brackets inside strings aside.
bool nests_too_deep(std::string_view line) {
    int depth = 0;
    bool too_deep = false;
    for_each_outside_strings(line, [&](std::size_t /*at*/, char c) {
        if (c == '[' || c == '{') {
            too_deep = ++depth > kMaxDepth;
        } else if (c == ']' || c == '}') {
            --depth;
        }
        return !too_deep;
    });
    return too_deep;
}

constexpr std::string_view kJsonBlanks = " \t\r\n";

bool is_blank_line(std::string_view line) {
    return line.find_first_not_of(kJsonBlanks) == std::string_view::npos;
}

// Whether `line` is a batch, if JSON: an array.
bool is_batch(std::string_view line) {
    const std::size_t first = line.find_first_not_of(kJsonBlanks);
    return first != std::string_view::npos && line[first] == '[';
}

// Calls `each` with the text of each member of `batch`, a valid JSON array,
// blanks around it trimmed: each is read as a line of its own, so that no
// tree of values is built for the whole batch. Returns how many there were.
template <typename Each>
std::size_t for_each_member(std::string_view batch, Each&& each) {
    int depth = 0;
    std::size_t start = 0;
    std::size_t count = 0;
    const auto member = [&](std::size_t end) {
        std::string_view text = batch.substr(start, end - start);
        text.remove_prefix(std::min(text.find_first_not_of(kJsonBlanks), text.size()));
        text.remove_suffix(text.size() - (text.find_last_not_of(kJsonBlanks) + 1));
        if (!text.empty()) {
            ++count;
            each(text);
        }
        start = end + 1;
    };
    for_each_outside_strings(batch, [&](std::size_t at, char c) {
        if (c == '[' || c == '{') {
            start = depth++ == 0 ? at + 1 : start;
        } else if (c == ']' || c == '}') {
            if (--depth == 0) {
                member(at);
            }
        } else if (c == ',' && depth == 1) {
            member(at);
        }
        return true;
    });
    return count;
}

// Protocol versions, as JSON-RPC's `id`, are strings or integers.
bool is_valid_id(const Json& id) {
    return id.is_string() || id.is_number_integer();
}

// The id to answer with: the request's when it has a valid one.
std::string id_text(const Request& request) {
    return request.id && is_valid_id(*request.id) ? line_of(*request.id) : std::string(kNullId);
}

// The list changes when a tool reads files: it names the folders allowed,
// and is left out while there is none.
Json initialize_result(const std::string& version, bool list_changes) {
    return Json{{"protocolVersion", version},
                {"capabilities", {{"tools", {{"listChanged", list_changes}}}}},
                {"serverInfo", {{"name", kServerName}, {"version", TALVIRUNE_VERSION}}},
                {"instructions", kInstructions}};
}

// The kinds of a failure the program found itself, as a call's result
// names them.
constexpr std::string_view kLocal = "local";
constexpr std::string_view kTransport = "transport";

CallResult usage_failure(std::string message) {
    return {std::move(message), "usage", std::nullopt};
}

CallResult command_failure(const CliError& error) {
    if (const auto* refusal = std::get_if<CliError::Api>(&error.kind())) {
        return {render(*refusal->body), "service", refusal->http_status, {}};
    }
    const auto& message = std::get<CliError::Message>(error.kind());
    if (message.fault == CliError::Fault::Usage) {
        return usage_failure(lossy_utf8(message.text));
    }
    // What the command line prints, its stand-in for a text that is not UTF-8 included.
    auto text = render(error_json(error));
    if (!text) {
        text = render(Json{{"detail", texts::kErrorNotUtf8}});
    }
    return {std::move(*text), message.fault == CliError::Fault::Transport ? kTransport : kLocal,
            std::nullopt};
}

// The success of a writing call whose change was made but whose result is
// not given, for `reason`: {"changed": true, "notice": ..., "reason": ...}.
CallResult change_made(std::string_view reason) {
    const Json notice{{"changed", true}, {"notice", texts::kChangeMade}, {"reason", lossy_utf8(reason)}};
    // Every text of it is UTF-8: it renders.
    return {*render(notice), {}, std::nullopt};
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
    if (request_left && result.kind == kLocal) {
        result.kind = kTransport;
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

// The id that `text`, the value of an "id" member, writes, as a reply
// writes it: "null" unless it is a string or an integer.
std::string id_of_value(std::string_view text) {
    const Json id = Json::parse(text.begin(), text.end(), nullptr, false);
    return !id.is_discarded() && is_valid_id(id) ? line_of(id) : std::string(kNullId);
}

// Whether `key`, the text of a key with its quotes, names "id".
bool is_id_key(std::string_view key) {
    if (key == R"("id")") {
        return true;
    }
    if (key.find('\\') == std::string_view::npos) {
        return false;
    }
    const Json name = Json::parse(key.begin(), key.end(), nullptr, false);
    return name.is_string() && name == "id";
}

// Appends `c` to the text `size` bytes long in `buffer` while there is room:
// a full buffer tells a text too long for it.
template <std::size_t N>
void keep_byte(std::array<char, N>& buffer, std::size_t& size, char c) {
    if (size < N) {
        buffer.at(size++) = c;
    }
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
        return texts::fill(texts::kUnknownTool, {lossy_utf8(name), joined(names, ", ")});
    }
    for (std::string& word : meant) {
        word.insert(0, "« ").append(" »");
    }
    return texts::fill(texts::kUnknownToolMeant, {lossy_utf8(name), joined_french(meant, " ou ")});
}

// What the description of a tool that reads a file says of `folders`.
std::string folders_sentence(const std::vector<AllowedFolder>& folders) {
    return texts::fill(kFoldersAllowed, {joined(folder_paths(folders), ", ")});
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

void LongLine::take(std::string_view piece) {
    for (const char c : piece) {
        step(c);
    }
}

// Only the top level counts: a key is a string after "{" or "," there, and
// the value after its ":" runs to the next "," or the closing "}" there,
// whatever it nests.
void LongLine::step(char c) {
    const bool in_string = strings_.inside(c);
    if (step_ == Step::Start) {
        if (kJsonBlanks.find(c) == std::string_view::npos) {
            step_ = c == '{' ? Step::Key : Step::Done;
            depth_ = 1;
        }
        return;
    }
    if (step_ == Step::Done || (!in_string && marks_top_level(c))) {
        return;
    }
    if (step_ == Step::Key && depth_ == 1 && in_string) {
        keep_byte(key_, key_size_, c);
    } else if (step_ == Step::IdValue) {
        keep_byte(value_, value_size_, c);
    }
}

bool LongLine::marks_top_level(char c) {
    if (c == '{' || c == '[') {
        ++depth_;
        return false;
    }
    if (c == '}' || c == ']') {
        if (--depth_ > 0) {
            return false;
        }
        end_member();
        step_ = Step::Done;
        return true;
    }
    if (depth_ != 1) {
        return false;
    }
    if (c == ',') {
        end_member();
        step_ = Step::Key;
        key_size_ = 0;
        return true;
    }
    if (c == ':' && step_ == Step::Key) {
        step_ = Step::OtherValue;
        if (key_size_ < key_.size() && is_id_key(std::string_view(key_.data(), key_size_))) {
            step_ = Step::IdValue;
            value_size_ = 0;
            id_whole_ = false;
        }
        return true;
    }
    return false;
}

void LongLine::end_member() {
    if (step_ == Step::IdValue) {
        id_whole_ = value_size_ < value_.size();
    }
}

std::string LongLine::id() const {
    return id_whole_ ? id_of_value(std::string_view(value_.data(), value_size_)) : std::string(kNullId);
}

std::size_t BatchReplies::keep_place() {
    const std::lock_guard lock(mutex_);
    ++unfilled_;
    return kept_++;
}

void BatchReplies::add(std::string reply) {
    const std::lock_guard lock(mutex_);
    replies_.at(kept_++) = std::move(reply);
}

std::optional<std::string> BatchReplies::fill(std::size_t place, std::optional<std::string> reply) {
    const std::lock_guard lock(mutex_);
    replies_.at(place) = std::move(reply);
    --unfilled_;
    return whole_when_done();
}

std::optional<std::string> BatchReplies::close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    return whole_when_done();
}

// Sized first, with room for the line feed, and each reply freed once
// copied: a large batch's replies are not held twice.
std::optional<std::string> BatchReplies::whole_when_done() {
    if (!closed_ || unfilled_ != 0) {
        return std::nullopt;
    }
    std::size_t size = 1;
    for (const auto& reply : replies_) {
        size += reply ? reply->size() + 1 : 0;
    }
    if (size == 1) {
        return std::nullopt;  // notifications, responses and cancelled calls only
    }
    std::string whole;
    whole.reserve(size + 1);
    for (auto& reply : replies_) {
        if (reply) {
            whole += whole.empty() ? '[' : ',';
            whole += *reply;
            reply.reset();
        }
    }
    whole += ']';
    return whole;
}

Server::Server(ContextSource context_source)
    : Server(std::move(context_source), tool_table(command_tree())) {}

Server::Server(ContextSource context_source, std::vector<Tool> tools, std::vector<AllowedFolder> folders,
               std::size_t max_result_bytes, Result<std::string> jq_helper)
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

std::string Server::too_long_reply(std::string_view id) {
    return error_line(id, kInvalidRequest, "Invalid Request: line longer than 16 MiB");
}

std::optional<std::string> Server::reply_within(std::string_view line, Session* session) {
    // Only the one version that defines batches takes them.
    if (!is_batch(line) || negotiated_ != kBatchVersion) {
        return message_reply(line, nullptr, session);
    }
    return batch_reply(line, session);
}

// The batch is checked whole as JSON without keeping anything, then each
// member answered as a line of its own, at once: its calls are started as
// calls alone are, and the batch's one reply waits for the last of them.
std::optional<std::string> Server::batch_reply(std::string_view line, Session* session) {
    try {
        if (nests_too_deep(line)) {
            return error_line(kNullId, kInvalidRequest, "Invalid Request: JSON nested too deep");
        }
        if (!Json::accept(line.begin(), line.end())) {
            return error_line(kNullId, kParseError, "Parse error");
        }
        const std::size_t members = for_each_member(line, [](std::string_view /*member*/) {});
        if (members == 0) {
            return error_line(kNullId, kInvalidRequest, "Invalid Request: empty batch");
        }
        const auto replies = std::make_shared<BatchReplies>(members);
        for_each_member(line, [&](std::string_view member) {
            if (auto member_reply = message_reply(member, replies, session)) {
                replies->add(std::move(*member_reply));
            }
        });
        return replies->close();
    } catch (const std::bad_alloc&) {
        // The batch, never closed, gives no reply of its own: its calls
        // started end unanswered. This short line fits.
        return error_line(kNullId, kInternalError, texts::kOutOfMemory);
    }
}

// Memory can run out anywhere: the line fails with its id when it was read,
// and the server goes on with the next line.
std::optional<std::string> Server::message_reply(std::string_view line,
                                                 const std::shared_ptr<BatchReplies>& batch,
                                                 Session* session) {
    Request request;
    try {
        if (is_blank_line(line)) {
            return std::nullopt;
        }
        if (nests_too_deep(line)) {
            return error_line(kNullId, kInvalidRequest, "Invalid Request: JSON nested too deep");
        }
        RequestReader reader(request);
        if (!Json::sax_parse(line.begin(), line.end(), &reader)) {
            return error_line(kNullId, kParseError, "Parse error");
        }
        if (!request.is_object) {
            return error_line(kNullId, kInvalidRequest,
                              batch == nullptr && is_batch(line)
                                  ? "Invalid Request: batches are served in protocol version 2025-03-26 only"
                                  : "Invalid Request: not a JSON object");
        }
        if (request.id && !is_valid_id(*request.id)) {
            return error_line(kNullId, kInvalidRequest, "Invalid Request: id must be a string or an integer");
        }
        const std::string id = id_text(request);
        if (!request.method && request.id && (request.has_result || request.has_error)) {
            take_response(request, session);
            return std::nullopt;  // a response is never answered
        }
        if (!request.version || *request.version != "2.0" || !request.method ||
            !request.method->is_string() ||
            (request.params && !request.params->is_object() && !request.params->is_array())) {
            return error_line(id, kInvalidRequest, "Invalid Request");
        }
        if (!request.id) {
            take_notification(request, session);
            return std::nullopt;  // a notification: never answered
        }
        if (batch != nullptr && *request.method == "initialize") {
            return error_line(id, kInvalidRequest, "Invalid Request: initialize cannot be part of a batch");
        }
        return answer(id, request, batch, session);
    } catch (const std::bad_alloc&) {
        // What the line held is freed by now: this short line fits.
        return error_line(id_text(request), kInternalError, texts::kOutOfMemory);
    } catch (const Json::exception& error) {
        // Not expected: every access above is checked first.
        return error_line(kNullId, kInternalError, std::string("Internal error: ") + error.what());
    }
}

void Server::take_notification(const Request& request, Session* session) {
    const auto& method = request.method->get_ref<const std::string&>();
    if (method == "notifications/cancelled") {
        if (session != nullptr && request.request_id && is_valid_id(*request.request_id)) {
            session->cancel(line_of(*request.request_id));
        }
    } else if (method == "notifications/initialized" || method == "notifications/roots/list_changed") {
        ask_roots(session);
    }
}

// Only the answer to the last `roots/list` asked counts: an earlier one
// may list roots the client has since taken back. A refusal leaves none.
// What waited for it goes on.
void Server::take_response(const Request& request, Session* session) {
    const std::string id = line_of(*request.id);
    {
        const std::lock_guard lock(roots_mutex_);
        if (id != roots_request_id_) {
            return;
        }
        roots_request_id_.clear();
    }
    auto folders = request.lists_roots ? root_folders(request.root_uris) : std::vector<AllowedFolder>();
    bool folders_changed = false;
    {
        const std::lock_guard lock(roots_mutex_);
        folders_changed = folder_paths(folders) != folder_paths(roots_);
        roots_ = std::move(folders);
    }
    roots_answered_.notify_all();
    if (session != nullptr) {
        write_held_lists(*session);
        // A tool that reads files names other folders now, or comes or goes.
        if (folders_changed && std::any_of(tools_.begin(), tools_.end(), reads_files)) {
            session->send(std::string(kListChanged));
        }
    }
}

void Server::ask_roots(Session* session) {
    if (session == nullptr) {
        return;
    }
    std::string id;
    {
        const std::lock_guard lock(roots_mutex_);
        if (!client_has_roots_) {
            return;
        }
        id = line_of("talvirune-roots-" + std::to_string(++roots_requests_));
        // Asked again before an answer: what waits for the first answer
        // waits no longer than it would have.
        if (!roots_awaited()) {
            roots_due_ = std::chrono::steady_clock::now() + kRootsWait;
        }
        roots_request_id_ = id;
    }
    session->send(R"({"id":)" + id + R"(,"jsonrpc":"2.0","method":"roots/list"})");
}

std::optional<std::string> Server::answer(const std::string& id, Request& request,
                                          const std::shared_ptr<BatchReplies>& batch, Session* session) {
    const auto& method = request.method->get_ref<const std::string&>();
    const bool known =
        method == "initialize" || method == "ping" || method == "tools/list" || method == "tools/call";
    if (!known) {
        return error_line(id, kMethodNotFound, "Method not found: " + lossy_utf8(method));
    }
    if (request.params && !request.params->is_object()) {
        return error_line(id, kInvalidParams, "Invalid params: params must be an object");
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
            return error_line(id, kInvalidParams, "Invalid params: unknown cursor");
        }
        return list_tools(id, batch == nullptr, session);
    }
    return call_tool(id, request, batch, session);
}

// The asked version when it is served, else the latest. A new session
// starts without roots until the client lists them.
std::optional<std::string> Server::initialize(const std::string& id, const Request& request) {
    const auto& asked = request.protocol_version;
    const auto served = std::find_if(kProtocolVersions.begin(), kProtocolVersions.end(),
                                     [&](const std::string& version) { return asked && *asked == version; });
    const auto index =
        static_cast<std::size_t>(served == kProtocolVersions.end() ? 0 : served - kProtocolVersions.begin());
    std::string line = result_line(id, initialize_results_[index]);
    negotiated_ = kProtocolVersions[index];
    {
        const std::lock_guard lock(roots_mutex_);
        client_has_roots_ = request.roots_capability && request.roots_capability->is_object();
        roots_request_id_.clear();
        roots_.clear();
    }
    roots_answered_.notify_all();
    return line;
}

// Held back in a session while the client's roots are awaited, so that the
// folders it names are those a call will read from; the reading goes on.
std::optional<std::string> Server::list_tools(const std::string& id, bool alone, Session* session) {
    if (session != nullptr && alone) {
        const std::lock_guard lock(roots_mutex_);
        if (roots_awaited()) {
            lists_held_.push_back(id);
            return std::nullopt;
        }
    }
    return result_line(id, tool_list());
}

std::string Server::tool_list() const {
    std::vector<AllowedFolder> folders = folders_;
    {
        const std::lock_guard lock(roots_mutex_);
        folders.insert(folders.end(), roots_.begin(), roots_.end());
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

bool Server::roots_awaited() const {
    return !roots_request_id_.empty() && std::chrono::steady_clock::now() < roots_due_;
}

std::optional<std::vector<AllowedFolder>> Server::roots_for(const TransferWatch* watch) const {
    std::unique_lock lock(roots_mutex_);
    while (roots_awaited()) {
        lock.unlock();
        if (watch != nullptr && watch->cancelled && watch->cancelled()) {
            return std::nullopt;
        }
        lock.lock();
        roots_answered_.wait_until(lock,
                                   std::min(roots_due_, std::chrono::steady_clock::now() + kStopAskedEvery));
    }
    return roots_;
}

void Server::write_held_lists(Session& session) {
    std::vector<std::string> ids;
    {
        const std::lock_guard lock(roots_mutex_);
        ids.swap(lists_held_);
    }
    if (ids.empty()) {
        return;
    }
    const std::string list = tool_list();
    for (const std::string& id : ids) {
        session.send(result_line(id, list));
    }
}

std::optional<std::chrono::steady_clock::time_point> Server::held_replies_due() const {
    const std::lock_guard lock(roots_mutex_);
    if (lists_held_.empty()) {
        return std::nullopt;
    }
    return roots_due_;
}

void Server::write_due_replies(Session& session) {
    {
        const std::lock_guard lock(roots_mutex_);
        if (roots_awaited()) {
            return;
        }
    }
    write_held_lists(session);
}

void Server::input_ended(Session& session) {
    {
        const std::lock_guard lock(roots_mutex_);
        roots_request_id_.clear();
    }
    roots_answered_.notify_all();
    write_held_lists(session);
}

std::optional<std::string> Server::call_tool(const std::string& id, Request& request,
                                             const std::shared_ptr<BatchReplies>& batch,
                                             Session* session) const {
    if (!request.name || !request.name->is_string()) {
        return error_line(id, kInvalidParams, "Invalid params: name must be a string");
    }
    if (request.arguments && !request.arguments->is_object()) {
        return error_line(id, kInvalidParams, "Invalid params: arguments must be an object");
    }
    const auto& name = request.name->get_ref<const std::string&>();
    const Tool* tool = find_tool(tools_, name);
    if (tool == nullptr) {
        return error_line(id, kInvalidParams, unknown_tool_message(name, tools_));
    }
    const auto& token = request.progress_token;
    Call call{id, tool, std::move(request.argument_list),
              token && is_valid_id(*token) ? line_of(*token) : ""};
    if (session == nullptr) {
        return answer_call(call, nullptr);
    }
    switch (session->start(std::move(call), batch)) {
    case Session::Started::Yes:
        return std::nullopt;
    case Session::Started::IdInUse:
        return error_line(id, kInvalidRequest, "Invalid Request: a call with this id is still running");
    case Session::Started::Full:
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
std::string Server::answer_call(const Call& call, const TransferWatch* watch) const {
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
std::string Server::bounded_call_line(std::string_view id, const Tool& tool, const CallResult& result) const {
    const std::size_t bytes = text_bytes(result);
    std::optional<std::string> line;
    if (bytes <= max_result_bytes_) {
        line = call_line(id, result);
    }
    if (!line) {
        line = call_line(id, left_out(result, tool, bytes, max_result_bytes_));
    }
    return line ? std::move(*line) : error_line(kNullId, kInvalidRequest, "Invalid Request: id too long");
}

// A `jq` program is compiled before anything is sent: one that does not
// compile changes nothing.
CallResult Server::tool_result(const Tool& tool, const std::vector<Argument>& arguments,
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
                                   : CallResult{render(*value), {}, std::nullopt};
    // Nobody knows the password the server made: its owner sets theirs.
    if (!tool.made_by_server.empty() && result.kind.empty()) {
        result.next_step = texts::kPasswordMadeByServer;
    }
    return result;
}

// Once a change was made, nothing that befalls the program makes the call
// look failed: a model would make the change again.
CallResult Server::filtered(const Tool& tool, std::string_view program, const Document& value,
                            const TransferWatch* watch) const {
    const JqResult result = (*jq_)->apply(program, value, max_result_bytes_, cancelled_of(watch));
    if (result) {
        return {render(*result), {}, std::nullopt};
    }
    const JqFailure& failure = result.failure();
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
