// talvirune-jq-helper: runs the jq programs of talvirune-mcp's calls, one
// request at a time, on the socket that is its standard input (see
// jq_protocol.hpp). Started by the engine with no environment, standard
// output and error on /dev/null, in a removed folder; before reading any
// request it bounds its memory and makes every open fail, so that a
// program reaches nothing but the value it is given.

// libjq's header declares C functions without saying so.
extern "C" {
#include <jq.h>
}
#include <rapidjson/reader.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "jq_protocol.hpp"

namespace {

namespace protocol = talvirune::jq_protocol;

constexpr int kChannel = 0;
// The descriptors held: the channel, standard output and error.
constexpr rlim_t kHeldDescriptors = 3;
constexpr rlim_t kAddressSpace = rlim_t{512} << 20U;
// Past the engine's 2 s: a helper whose engine is gone stops by itself.
constexpr unsigned kAlarmSeconds = 3;
constexpr std::size_t kCachedPrograms = 32;
// jq's messages can hold a whole value (`error(.)`): only their start goes back.
constexpr std::size_t kMaxMessageBytes = 4096;

bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::send(kChannel, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (wrote <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

bool read_exactly(char* into, std::size_t length) {
    while (length > 0) {
        const ssize_t got = ::read(kChannel, into, length);
        if (got <= 0) {
            return false;
        }
        into += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

// The next request; none when the engine closed the channel or sent a
// frame out of bounds.
std::optional<std::string> read_request() {
    std::string header(protocol::kHeaderBytes, '\0');
    if (!read_exactly(header.data(), header.size())) {
        return std::nullopt;
    }
    const std::uint64_t length = protocol::get_number(header, protocol::kHeaderBytes);
    if (length == 0 || length > protocol::kMaxFrameBytes) {
        return std::nullopt;
    }
    std::string request(length, '\0');
    if (!read_exactly(request.data(), request.size())) {
        return std::nullopt;
    }
    return request;
}

// Memory ran out: libjq calls this where it cannot go on, and so does the
// helper for its own allocations. The reply is written without allocating.
[[noreturn]] void out_of_memory(void* /*unused*/ = nullptr) {
    static constexpr char kReply[] = {1, 0, 0, 0, protocol::kOutOfMemory};
    write_all({kReply, sizeof kReply});
    ::_exit(0);
}

std::string reply(char tag, std::string_view text = {}) {
    std::string frame = protocol::frame_start(tag, text.size());
    frame.append(text);
    return frame;
}

// The start of `text`, cut on a character's first byte, with "…" when cut.
std::string bounded_message(std::string text) {
    if (text.size() <= kMaxMessageBytes) {
        return text;
    }
    std::size_t end = kMaxMessageBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0U) == 0x80U) {
        --end;
    }
    text.resize(end);
    return text.append("…");
}

// `value` as jq's compact text; takes `value` over.
std::string dumped(jv value) {
    const jv text = jv_dump_string(value, 0);
    std::string copy(jv_string_value(text), static_cast<std::size_t>(jv_string_length_bytes(jv_copy(text))));
    jv_free(text);
    return copy;
}

// A message of jq's, a string or any value; takes `message` over.
std::string message_text(jv message) {
    if (jv_get_kind(message) == JV_KIND_STRING) {
        std::string text(jv_string_value(message));
        jv_free(message);
        return text;
    }
    return "(not a string) " + dumped(message);
}

// One compiled program and the messages jq reported while compiling it.
class Program {
public:
    Program() : jq_(jq_init()) {}
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    ~Program() { jq_teardown(&jq_); }

    // Compiles `text`; false with jq's messages in `messages()` when it is
    // not a program.
    bool compile(const std::string& text) {
        if (jq_ == nullptr) {
            out_of_memory();
        }
        jq_set_nomem_handler(jq_, out_of_memory, nullptr);
        jq_set_error_cb(jq_, collect_message, this);
        // Set, or libjq calls whatever its fresh state holds there.
        jq_set_debug_cb(jq_, ignore_message, nullptr);
        jq_set_input_cb(jq_, no_input, nullptr);
        // No library folder: `import`, `include` and `get_search_list`
        // find nothing to name (and no open would succeed anyway).
        jq_set_attr(jq_, jv_string("JQ_LIBRARY_PATH"), jv_array());
        return jq_compile(jq_, text.c_str()) != 0;
    }

    const std::string& messages() const { return messages_; }
    jq_state* state() const { return jq_; }

private:
    // `debug` writes nowhere.
    static void ignore_message(void* /*unused*/, jv message) { jv_free(message); }
    // `input` and `inputs` find no other input.
    static jv no_input(jq_state* /*unused*/, void* /*unused*/) { return jv_invalid(); }

    static void collect_message(void* data, jv message) {
        auto* program = static_cast<Program*>(data);
        if (!program->messages_.empty()) {
            program->messages_.push_back('\n');
        }
        program->messages_.append(message_text(jq_format_error(message)));
    }

    jq_state* jq_;
    std::string messages_;
};

// Compiled programs by their text, the oldest forgotten first.
class Programs {
public:
    // The compiled `text`, or jq's messages when it does not compile.
    const Program* find_or_compile(const std::string& text, std::string& messages) {
        if (const auto found = compiled_.find(text); found != compiled_.end()) {
            return found->second.get();
        }
        auto program = std::make_unique<Program>();
        if (!program->compile(text)) {
            messages = program->messages();
            return nullptr;
        }
        if (order_.size() == kCachedPrograms) {
            compiled_.erase(order_.front());
            order_.pop_front();
        }
        order_.push_back(text);
        return compiled_.emplace(text, std::move(program)).first->second.get();
    }

private:
    std::unordered_map<std::string, std::unique_ptr<Program>> compiled_;
    std::deque<std::string> order_;
};

// The outputs of a run, joined as the result's text will hold them.
class Outputs {
public:
    explicit Outputs(std::uint64_t bound) : bound_(bound) {}

    // Adds `value` (taken over); false once the result passes the bound.
    bool add(jv value) {
        if (count_ > 0) {
            joined_.push_back(',');
        }
        joined_.append(dumped(value));
        ++count_;
        return joined_.size() + brackets() <= bound_;
    }

    // One output as it is, several in an array, none as an empty array.
    std::string result_reply() const {
        std::string frame = protocol::frame_start(protocol::kValue, joined_.size() + brackets());
        if (count_ == 1) {
            return frame.append(joined_);
        }
        return frame.append("[").append(joined_).append("]");
    }

private:
    std::size_t brackets() const { return count_ == 1 ? 0 : 2; }

    std::uint64_t bound_;
    std::string joined_;
    std::size_t count_ = 0;
};

// The value of a request made into jq's values as RapidJSON reads it,
// without recursion, about three times faster than libjq's own parser,
// where most of a call's time would otherwise go.
class ValueBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, ValueBuilder> {
public:
    ValueBuilder() = default;
    ValueBuilder(const ValueBuilder&) = delete;
    ValueBuilder& operator=(const ValueBuilder&) = delete;
    ~ValueBuilder() {
        for (const jv open : open_) {
            jv_free(open);
        }
        for (const jv key : keys_) {
            jv_free(key);
        }
        jv_free(root_);
    }

    // The value of the JSON text `text`, which ends with a NUL. What
    // RapidJSON refuses (a number past a double's range, a nesting deeper
    // than it takes) is left to libjq's parser, which decides as jq does.
    static jv build(const char* text, std::size_t length) {
        ValueBuilder builder;
        rapidjson::Reader reader;
        rapidjson::StringStream stream(text);
        constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
        if (!reader.Parse<kFlags>(stream, builder) || stream.Tell() != length) {
            return jv_parse_sized(text, static_cast<int>(length));
        }
        return std::exchange(builder.root_, jv_invalid());
    }

    bool Null() { return add(jv_null()); }
    bool Bool(bool value) { return add(jv_bool(value)); }
    // Read as libjq reads a number: the nearest double, past its range an
    // infinity (which jq writes as the largest double).
    bool RawNumber(const char* text, rapidjson::SizeType length, bool /*copy*/) {
        number_.assign(text, length);
        return add(jv_number(std::strtod(number_.c_str(), nullptr)));
    }
    bool String(const char* text, rapidjson::SizeType length, bool /*copy*/) {
        return add(jv_string_sized(text, static_cast<int>(length)));
    }
    bool Key(const char* text, rapidjson::SizeType length, bool /*copy*/) {
        keys_.push_back(jv_string_sized(text, static_cast<int>(length)));
        return true;
    }
    bool StartObject() { return open(jv_object()); }
    bool EndObject(rapidjson::SizeType /*members*/) { return close(); }
    bool StartArray() { return open(jv_array()); }
    bool EndArray(rapidjson::SizeType /*elements*/) { return close(); }

private:
    // Deeper values are left to libjq's parser, which has a bound of its own.
    static constexpr std::size_t kMaxDepth = 256;

    bool add(jv value) {
        if (open_.empty()) {
            root_ = value;
        } else if (jv_get_kind(open_.back()) == JV_KIND_ARRAY) {
            open_.back() = jv_array_append(open_.back(), value);
        } else {
            const jv key = keys_.back();
            keys_.pop_back();
            open_.back() = jv_object_set(open_.back(), key, value);
        }
        return true;
    }
    bool open(jv container) {
        open_.push_back(container);
        return open_.size() <= kMaxDepth;
    }
    bool close() {
        const jv done = open_.back();
        open_.pop_back();
        return add(done);
    }

    std::vector<jv> open_;
    std::vector<jv> keys_;
    jv root_ = jv_invalid();
    std::string number_;
};

// How a run that gave no further output ended: its last output, an error,
// or a halt (an error only with a non-zero exit code).
std::optional<std::string> run_error(jq_state* jq, jv last) {
    if (jv_invalid_has_msg(jv_copy(last))) {
        return "jq: error: " + message_text(jv_invalid_get_msg(last));
    }
    jv_free(last);
    if (jq_halted(jq) == 0) {
        return std::nullopt;
    }
    const jv code = jq_get_exit_code(jq);
    const bool failed = jv_get_kind(code) == JV_KIND_NUMBER && jv_number_value(code) != 0;
    jv_free(code);
    const jv message = jq_get_error_message(jq);
    if (!failed) {
        jv_free(message);
        return std::nullopt;
    }
    if (!jv_is_valid(message)) {
        return std::string("jq: error: halt_error");
    }
    return message_text(message);
}

std::string run(const Program& program, std::string_view value, std::uint64_t bound) {
    jq_state* const jq = program.state();
    const jv input = ValueBuilder::build(value.data(), value.size());
    if (!jv_is_valid(input)) {
        return reply(protocol::kRuntimeError,
                     bounded_message("jq: error: " + message_text(jv_invalid_get_msg(input))));
    }
    jq_start(jq, input, 0);
    Outputs outputs(bound);
    for (jv result = jq_next(jq);; result = jq_next(jq)) {
        if (!jv_is_valid(result)) {
            if (auto error = run_error(jq, result)) {
                return reply(protocol::kRuntimeError, bounded_message(std::move(*error)));
            }
            return outputs.result_reply();
        }
        if (!outputs.add(result)) {
            return reply(protocol::kOutputTooLarge);
        }
    }
}

// run: 'r' BOUND(8) LENGTH(4) PROGRAM VALUE. The value ends the request,
// whose text ends with a NUL as a string's does.
std::string answer_run(const std::string& request, Programs& programs) {
    constexpr std::size_t kFixed = 1 + 8 + 4;
    const std::string_view fields(request);
    if (fields.size() < kFixed) {
        return reply(protocol::kRuntimeError, "malformed request");
    }
    const std::uint64_t bound = protocol::get_number(fields.substr(1), 8);
    const std::uint64_t length = protocol::get_number(fields.substr(1 + 8), 4);
    if (length > fields.size() - kFixed) {
        return reply(protocol::kRuntimeError, "malformed request");
    }
    std::string messages;
    const Program* program = programs.find_or_compile(std::string(fields.substr(kFixed, length)), messages);
    if (program == nullptr) {
        return reply(protocol::kCompileError, bounded_message(messages));
    }
    return run(*program, fields.substr(kFixed + length), bound);
}

// compile: 'c' PROGRAM.
std::string answer_compile(std::string_view request, Programs& programs) {
    std::string messages;
    if (programs.find_or_compile(std::string(request.substr(1)), messages) == nullptr) {
        return reply(protocol::kCompileError, bounded_message(messages));
    }
    return reply(protocol::kCompiled);
}

std::string answer(const std::string& request, Programs& programs) {
    switch (request.front()) {
    case protocol::kRun:
        return answer_run(request, programs);
    case protocol::kCompile:
        return answer_compile(request, programs);
    default:
        return reply(protocol::kRuntimeError, "malformed request");
    }
}

// The bounds of every request, set once libjq is loaded (it is linked: by
// the time this runs, no open is left to make).
bool confine() {
    const rlimit memory{kAddressSpace, kAddressSpace};
    const rlimit no_core{0, 0};
    const rlimit descriptors{kHeldDescriptors, kHeldDescriptors};
    // Empty already; replaced, not cleared, since libjq reads `environ`
    // without checking it for null.
    static char* no_variables[] = {nullptr};
    environ = no_variables;
    return ::close_range(kHeldDescriptors, ~0U, 0) == 0 && ::setrlimit(RLIMIT_AS, &memory) == 0 &&
           ::setrlimit(RLIMIT_CORE, &no_core) == 0 && ::setrlimit(RLIMIT_NOFILE, &descriptors) == 0;
}

}  // namespace

int main() {
    if (!confine()) {
        return 1;
    }
    Programs programs;
    while (const auto request = read_request()) {
        std::string frame;
        try {
            ::alarm(kAlarmSeconds);
            frame = answer(*request, programs);
            ::alarm(0);
        } catch (const std::bad_alloc&) {
            out_of_memory();
        }
        if (!write_all(frame)) {
            return 0;
        }
    }
    return 0;
}
