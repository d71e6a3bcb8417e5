// The JSON-RPC wire: the reader of a request's members, the scans of a
// line's text outside its strings (depth, batch members, a long line's id),
// the reply lines, and a batch's replies gathered.
#include "mcp_wire.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <utility>

#include "text.hpp"

namespace talvirune::mcp {
namespace {

// The handler of the JSON library's events that `read_request` parses with.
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
        const auto found = std::find_if(list.begin(), list.end(),
                                        [&](const Request::Argument& given) { return given.name == name; });
        if (found != list.end()) {
            return found->value;
        }
        return list.emplace_back(Request::Argument{name, Json()}).value;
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

// The bytes of the line that `write` writes, counted without it.
std::size_t line_size(const WriteResult& write) {
    LineWriter counter;
    write(counter);
    return counter.size();
}

// The line that `write` writes, `size` bytes long, with room for the line
// feed that ends it when it is sent: adding it must not copy a large line.
std::string sized_line(std::size_t size, const WriteResult& write) {
    std::string line;
    line.reserve(size + 1);
    LineWriter writer(&line);
    write(writer);
    return line;
}

std::string written_line(const WriteResult& write) {
    return sized_line(line_size(write), write);
}

void open_result(LineWriter& out, std::string_view id) {
    out.put(R"({"id":)");
    out.put(id);
    out.put(R"(,"jsonrpc":"2.0","result":)");
}

constexpr std::string_view kJsonBlanks = " \t\r\n";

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

}  // namespace

std::string line_of(const Json& message) {
    return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool read_request(std::string_view line, Request& request) {
    RequestReader reader(request);
    return Json::sax_parse(line.begin(), line.end(), &reader);
}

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

bool is_blank_line(std::string_view line) {
    return line.find_first_not_of(kJsonBlanks) == std::string_view::npos;
}

bool is_batch(std::string_view line) {
    const std::size_t first = line.find_first_not_of(kJsonBlanks);
    return first != std::string_view::npos && line[first] == '[';
}

std::size_t for_each_member(std::string_view batch, const std::function<void(std::string_view)>& each) {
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

bool is_valid_id(const Json& id) {
    return id.is_string() || id.is_number_integer();
}

std::string id_text(const Request& request) {
    return request.id && is_valid_id(*request.id) ? line_of(*request.id) : std::string(kNullId);
}

void LineWriter::put(std::string_view piece) {
    size_ += piece.size();
    if (line_ != nullptr) {
        line_->append(piece);
    }
}

void LineWriter::quoted(std::string_view text) {
    put_json_string(text, [this](std::string_view piece) { put(piece); });
}

void LineWriter::quoted_content(std::string_view text) {
    put_json_string_content(text, [this](std::string_view piece) { put(piece); });
}

std::string error_line(std::string_view id, ErrorCode code, std::string_view message) {
    return written_line([&](LineWriter& out) {
        out.put(R"({"error":{"code":)");
        out.put(std::to_string(static_cast<int>(code)));
        out.put(R"(,"message":)");
        out.quoted(message);
        out.put(R"(},"id":)");
        out.put(id);
        out.put(R"(,"jsonrpc":"2.0"})");
    });
}

std::string result_line(std::string_view id, std::string_view result) {
    return written_line([&](LineWriter& out) {
        open_result(out, id);
        out.put(result);
        out.put("}");
    });
}

std::optional<std::string> result_line(std::string_view id, const WriteResult& write, std::size_t max_bytes) {
    const WriteResult whole = [&](LineWriter& out) {
        open_result(out, id);
        write(out);
        out.put("}");
    };
    const std::size_t size = line_size(whole);
    if (size + 1 > max_bytes) {
        return std::nullopt;
    }
    return sized_line(size, whole);
}

std::string too_long_reply(std::string_view id) {
    return error_line(id, ErrorCode::InvalidRequest, "Invalid Request: line longer than 16 MiB");
}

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

}  // namespace talvirune::mcp
