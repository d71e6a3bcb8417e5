#include "mcp.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <new>
#include <utility>

#include "document.hpp"
#include "messages.hpp"
#include "output.hpp"
#include "text.hpp"

namespace talvirune::mcp {
namespace {

constexpr const char* kServerName = "talvirune-mcp";
constexpr const char* kInstructions =
    "Les commandes de talvirune, le client du service d'annonces TalViRune, une par outil. Chaque appel "
    "renvoie exactement le JSON que la commande talvirune afficherait. Le serveur utilise le jeton "
    "enregistré par « talvirune login », lancé une fois dans un terminal : login et logout ne sont pas "
    "servis, pour qu'un mot de passe ne passe jamais par un modèle.";
// Written as it stands when memory ran out: nothing left to allocate.
constexpr std::string_view kOutOfMemoryReply =
    R"({"error":{"code":-32603,"message":"Mémoire insuffisante."},"id":null,"jsonrpc":"2.0"})";
static_assert(kOutOfMemoryReply.find(texts::kOutOfMemory) != std::string_view::npos);

// One line of output: no raw line feed can appear in it, and text that is
// not UTF-8 is replaced rather than refused.
std::string line_of(const Json& message) {
    return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json error_reply(const Json& id, int code, const std::string& message) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

Json result_reply(const Json& id, Json result) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// Whether arrays and objects in `line` nest deeper than `kMaxDepth`,
// brackets inside strings aside.
bool nests_too_deep(std::string_view line) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : line) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) {
                return true;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

bool is_blank_line(std::string_view line) {
    return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Protocol versions, as JSON-RPC's `id`, are strings or integers.
bool is_valid_id(const Json& id) {
    return id.is_string() || id.is_number_integer();
}

Json initialize_result(const Json& params) {
    std::string version = kProtocolVersions.front();
    const auto asked = params.find("protocolVersion");
    if (asked != params.end() && asked->is_string() &&
        std::find(kProtocolVersions.begin(), kProtocolVersions.end(), asked->get<std::string>()) !=
            kProtocolVersions.end()) {
        version = asked->get<std::string>();
    }
    return Json{{"protocolVersion", version},
                {"capabilities", {{"tools", {{"listChanged", false}}}}},
                {"serverInfo", {{"name", kServerName}, {"version", TALVIRUNE_VERSION}}},
                {"instructions", kInstructions}};
}

Json text_content(std::string text) {
    return Json::array({{{"type", "text"}, {"text", std::move(text)}}});
}

Json failure(std::string text, Json error, const char* kind) {
    return Json{{"content", text_content(std::move(text))},
                {"structuredContent", {{"error", std::move(error)}, {"kind", kind}}},
                {"isError", true}};
}

Json usage_failure(const std::string& message) {
    return failure(message, message, "usage");
}

Json command_failure(const CliError& error) {
    if (const auto* refusal = std::get_if<CliError::Api>(&error.kind())) {
        Json result = failure(render(*refusal->body), refusal->body->to_json(), "service");
        result["structuredContent"]["http_status"] = refusal->http_status;
        return result;
    }
    // What the command line prints, its stand-in for a text that is not UTF-8 included.
    Json value = error_json(error);
    auto text = render(value);
    if (!text) {
        value = Json{{"detail", texts::kErrorNotUtf8}};
        text = render(value);
    }
    const bool transport = std::get<CliError::Message>(error.kind()).transport;
    return failure(std::move(*text), std::move(value), transport ? "transport" : "local");
}

Json success(const Document& value) {
    Json result{{"content", text_content(render(value))}, {"isError", false}};
    Json structured = value.to_json();
    if (structured.is_object()) {
        result["structuredContent"] = std::move(structured);
    }
    return result;
}

}  // namespace

Server::Server(ContextSource context_source)
    : context_source_(std::move(context_source)),
      tools_(tool_table(command_tree())),
      tool_list_(Json::array()) {
    for (const Tool& tool : tools_) {
        tool_list_.push_back(tool.definition);
    }
}

std::string Server::too_long_reply() {
    return line_of(error_reply(nullptr, kInvalidRequest, "Invalid Request: line longer than 16 MiB"));
}

// Memory can run out in any call, with a huge reply above all: the call
// fails and the server goes on with the next line.
std::optional<std::string> Server::reply(std::string_view line) const try {
    if (is_blank_line(line)) {
        return std::nullopt;
    }
    if (nests_too_deep(line)) {
        return line_of(error_reply(nullptr, kInvalidRequest, "Invalid Request: JSON nested too deep"));
    }
    const Json message = Json::parse(line, nullptr, false);
    if (message.is_discarded()) {
        return line_of(error_reply(nullptr, kParseError, "Parse error"));
    }
    if (!message.is_object()) {
        return line_of(error_reply(nullptr, kInvalidRequest, "Invalid Request: not a JSON object"));
    }
    const auto id = message.find("id");
    if (id != message.end() && !is_valid_id(*id)) {
        return line_of(
            error_reply(nullptr, kInvalidRequest, "Invalid Request: id must be a string or an integer"));
    }
    const Json reply_id = id == message.end() ? Json() : *id;
    if (!message.contains("method") && id != message.end() &&
        (message.contains("result") || message.contains("error"))) {
        return std::nullopt;  // a response: this server sends no requests
    }
    const auto version = message.find("jsonrpc");
    const auto method = message.find("method");
    const auto params = message.find("params");
    if (version == message.end() || *version != "2.0" || method == message.end() || !method->is_string() ||
        (params != message.end() && !params->is_object() && !params->is_array())) {
        return line_of(error_reply(reply_id, kInvalidRequest, "Invalid Request"));
    }
    if (id == message.end()) {
        return std::nullopt;  // a notification: never answered
    }
    return line_of(answer(reply_id, message));
} catch (const std::bad_alloc&) {
    return std::string(kOutOfMemoryReply);
} catch (const Json::exception& error) {
    // Not expected: every access above is checked first.
    return line_of(error_reply(nullptr, kInternalError, std::string("Internal error: ") + error.what()));
}

Json Server::answer(const Json& id, const Json& message) const {
    const auto& method = message.at("method").get_ref<const std::string&>();
    const Json params = message.value("params", Json::object());
    const bool known =
        method == "initialize" || method == "ping" || method == "tools/list" || method == "tools/call";
    if (!known) {
        return error_reply(id, kMethodNotFound, "Method not found: " + lossy_utf8(method));
    }
    if (!params.is_object()) {
        return error_reply(id, kInvalidParams, "Invalid params: params must be an object");
    }
    if (method == "initialize") {
        return result_reply(id, initialize_result(params));
    }
    if (method == "ping") {
        return result_reply(id, Json::object());
    }
    if (method == "tools/list") {
        // Every tool fits in one page: a cursor is accepted and ignored.
        return result_reply(id, Json{{"tools", tool_list_}});
    }
    return call_tool(id, params);
}

Json Server::call_tool(const Json& id, const Json& params) const {
    const auto name = params.find("name");
    if (name == params.end() || !name->is_string()) {
        return error_reply(id, kInvalidParams, "Invalid params: name must be a string");
    }
    const Json arguments = params.value("arguments", Json::object());
    if (!arguments.is_object()) {
        return error_reply(id, kInvalidParams, "Invalid params: arguments must be an object");
    }
    const Tool* tool = find_tool(tools_, name->get_ref<const std::string&>());
    if (tool == nullptr) {
        return error_reply(id, kInvalidParams,
                           "Unknown tool: " + lossy_utf8(name->get_ref<const std::string&>()));
    }
    // A call that runs out of memory (a huge reply) fails as the command
    // line does, and the reply keeps its id.
    Json result;
    try {
        result = tool_result(*tool, arguments);
    } catch (const std::bad_alloc&) {
        result = command_failure(CliError::message(std::string(texts::kOutOfMemory)));
    }
    return result_reply(id, std::move(result));
}

Json Server::tool_result(const Tool& tool, const Json& arguments) const {
    const auto words = command_words(tool, arguments);
    if (!words) {
        return usage_failure(std::get<CliError::Message>(words.error().kind()).text);
    }
    const std::vector<const char*> argv = argv_of(*words);
    auto parsed = Cli::try_parse(static_cast<int>(argv.size()), argv.data());
    if (const auto* parser_exit = std::get_if<ParseExit>(&parsed)) {
        return usage_failure(lossy_utf8(parser_exit->text));
    }
    const auto context = context_source_();
    if (!context) {
        return command_failure(context.error());
    }
    const auto value = dispatch(std::move(std::get<Cli>(parsed).command), *context);
    return value ? success(*value) : command_failure(value.error());
}

void serve(const Server& server, int input, std::FILE* output) {
    constexpr std::size_t kChunk = std::size_t{64} * 1024;
    std::array<char, kChunk> chunk{};
    std::string line;
    bool too_long = false;
    // Answers the line gathered so far; false once the output is closed.
    // Written whole even to a non-blocking output, as the command line's is.
    const int output_fd = ::fileno(output);
    const auto finish_line = [&]() -> bool {
        std::optional<std::string> answer;
        bool written = std::fflush(output) == 0;
        try {
            answer = too_long ? Server::too_long_reply() : server.reply(line);
            if (answer) {
                answer->push_back('\n');
            }
        } catch (const std::bad_alloc&) {
            answer.reset();
            written = written && write_all(output_fd, kOutOfMemoryReply) && write_all(output_fd, "\n");
        }
        line.clear();
        line.shrink_to_fit();
        too_long = false;
        return written && (!answer || write_all(output_fd, *answer));
    };
    for (;;) {
        const ssize_t count = ::read(input, chunk.data(), chunk.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        std::string_view rest(chunk.data(), static_cast<std::size_t>(count));
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            const std::string_view piece = rest.substr(0, end);
            if (!too_long && line.size() + piece.size() <= kMaxLineBytes) {
                line.append(piece);
            } else {
                too_long = true;
                line.clear();
            }
            if (end == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(end + 1);
            if (!finish_line()) {
                return;
            }
        }
    }
    if (!line.empty() || too_long) {
        finish_line();
    }
}

}  // namespace talvirune::mcp
