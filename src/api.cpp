// The service client: each request's exchanges set up on a handle of its
// lease, the redirects it follows, the one rule for replies, and libcurl's
// texts freed of the user info they quote.
#include "api.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <new>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "messages.hpp"
#include "pool.hpp"
#include "text.hpp"

namespace talvirune {

struct Upload {
    explicit Upload(UploadFile opened)
        : file(std::move(opened)), file_name(file.part_name()), content_type(file.media_type()) {}

    // The size announced in the request: never more is read, and less fails.
    curl_off_t size() const { return file.size(); }

    UploadFile file;
    std::string file_name;
    std::string content_type;
    curl_off_t offset = 0;
    // How reading ended the transfer: a system error, or the file ran out
    // before `size()`.
    int read_error = 0;
    bool cut_short = false;
};

enum class Method { Get, Post, Patch, Delete };
// Whether a request's body holds a password, which never leaves the origin.
enum class Privacy { Public, Secret };

struct Client::Request {
    Method method = Method::Get;
    // Begins with "/": the part of the URL after the origin.
    std::string path;
    QueryPairs query;
    // No body, a JSON body, or a multipart form holding one file.
    std::variant<std::monostate, Json, std::shared_ptr<Upload>> body;
    Privacy privacy = Privacy::Public;
};

namespace {

constexpr int kMaxRedirects = 10;
// Hashed folder of trusted roots (one file per root, found by subject hash).
constexpr const char* kCaFolder = "/etc/ssl/certs";
// A real page is well under 5 MB; the whole body is held in memory.
constexpr size_t kMaxReplyBytes = size_t{256} * 1024 * 1024;
// Header and trailer lines of one reply together: libcurl keeps them all.
// Under libcurl's own bound on headers alone (300 KiB), so that one text
// tells of every excess.
constexpr size_t kMaxHeaderBytes = size_t{256} * 1024;
// CURLOPT_QUICK_EXIT came with 7.87.0, CURLOPT_PROTOCOLS_STR with 7.85.0.
constexpr unsigned kLeastLibcurl = 0x075700;
constexpr std::string_view kLeastLibcurlName = "7.87.0";
// libcurl's largest upload buffer.
constexpr long kUploadBufferBytes = 2L * 1024 * 1024;

// A subject-hash link name such as "5ad8a5d6.0": eight lower-case
// hexadecimal digits, a dot and a sequence number.
bool is_hash_link_name(std::string_view name) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto hex = [&digit](char c) { return digit(c) || (c >= 'a' && c <= 'f'); };
    return name.size() > 9 && name[8] == '.' && std::all_of(name.begin(), name.begin() + 8, hex) &&
           std::all_of(name.begin() + 9, name.end(), digit);
}

// Whether `folder` holds the hash links that a lookup by subject needs: a
// folder holding only a bundle file serves none.
bool holds_hash_links(const char* folder) {
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(folder, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (is_hash_link_name(it->path().filename().native())) {
            return true;
        }
    }
    return false;
}

// A header value may hold any byte but the control characters (tab aside):
// CR and LF would start a new header.
bool fits_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

// What one exchange gave: a status, the body and where a redirect points.
struct Reply {
    explicit Reply(CURL* handle) : easy(handle) {}

    // The transfer, asked for the announced length at the first write.
    CURL* easy;
    bool sized = false;
    long status = 0;
    std::string body;
    std::string location;
    size_t header_bytes = 0;
    // What the block of the latest status line, interim or final, said of
    // the body's length.
    std::optional<std::uint64_t> content_length;
    bool transfer_encoding = false;
    // The final status's block has ended: lines after it are trailers.
    bool headers_ended = false;
    // Why the reply was not read to its end, if it was not.
    bool too_large = false;
    bool headers_too_large = false;
    bool bad_content_length = false;
    bool out_of_memory = false;
};

// Room for the whole body when its length is announced, so that a large
// body is not copied over and over as it grows. The announced length only
// sizes the buffer: the bytes received still decide what the body is. One
// announced past the bound is refused before anything is reserved.
void size_for_announced_length(Reply& reply) {
    reply.sized = true;
    curl_off_t announced = -1;
    if (curl_easy_getinfo(reply.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK ||
        announced <= 0) {
        return;
    }
    if (static_cast<std::uint64_t>(announced) > kMaxReplyBytes) {
        reply.too_large = true;
        return;
    }
    reply.body.reserve(static_cast<size_t>(announced));
}

// Returning less than `count` bytes ends the transfer with a write error.
size_t append_to_reply(char* data, size_t size, size_t count, void* target) {
    auto* reply = static_cast<Reply*>(target);
    const size_t length = size * count;
    // No exception may cross libcurl's C frames.
    try {
        if (!reply->sized) {
            size_for_announced_length(*reply);
        }
        if (reply->too_large || length > kMaxReplyBytes - reply->body.size()) {
            reply->too_large = true;
            return 0;
        }
        reply->body.append(data, length);
    } catch (const std::bad_alloc&) {
        reply->out_of_memory = true;
        return 0;
    }
    return length;
}

bool is_optional_space(char c) {
    return c == ' ' || c == '\t';
}

std::string_view without_optional_space(std::string_view text) {
    while (!text.empty() && is_optional_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_optional_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// The value of `line` when it is a field named `name` (in lower case; the
// line's in any case), its line end and surrounding spaces removed.
std::optional<std::string_view> field_value(std::string_view line, std::string_view name) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    const bool named = line.size() > name.size() && line[name.size()] == ':' &&
                       std::equal(name.begin(), name.end(), line.begin(),
                                  [&lower](char wanted, char given) { return wanted == lower(given); });
    if (!named) {
        return std::nullopt;
    }
    line.remove_prefix(name.size() + 1);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    return without_optional_space(line);
}

// The length a Content-Length value gives: decimal digits, or a list of
// the same such value; nothing for any other value. A length past what 64
// bits hold is the largest they do, which the bound on bodies refuses.
std::optional<std::uint64_t> content_length_value(std::string_view value) {
    std::optional<std::uint64_t> length;
    for (size_t from = 0; from <= value.size();) {
        const size_t comma = std::min(value.find(',', from), value.size());
        const std::string_view digits = without_optional_space(value.substr(from, comma - from));
        if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) {
            return std::nullopt;
        }
        std::uint64_t number = 0;
        for (const char digit : digits) {
            const auto unit = static_cast<std::uint64_t>(digit - '0');
            number = number > (UINT64_MAX - unit) / 10 ? UINT64_MAX : number * 10 + unit;
        }
        if (length && *length != number) {
            return std::nullopt;
        }
        length = number;
        from = comma + 1;
    }
    return length;
}

// Takes one header or trailer line into what `reply` knows of its framing;
// false when it leaves the body's end unknown: a Content-Length that is not
// one decimal number, or one beside Transfer-Encoding. libcurl would take
// "0x2" as 0 and "+2" or "2abc" as 2, and the last of two lengths.
bool takes_framing(Reply& reply, std::string_view line) {
    if (line.starts_with("HTTP/")) {
        reply.content_length.reset();
        reply.transfer_encoding = false;
        reply.headers_ended = false;
        return true;
    }
    if (reply.headers_ended) {
        return true;
    }
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(reply.easy, CURLINFO_RESPONSE_CODE, &status);
        reply.headers_ended = status >= 200;
        return true;
    }
    if (field_value(line, "transfer-encoding")) {
        reply.transfer_encoding = true;
    } else if (const auto value = field_value(line, "content-length")) {
        const auto length = content_length_value(*value);
        if (!length || (reply.content_length && *reply.content_length != *length)) {
            return false;
        }
        reply.content_length = length;
    }
    return !(reply.content_length && reply.transfer_encoding);
}

// Reads the header lines of every status line, interim ones included, and
// the trailers. Returning less than `count` bytes ends the transfer.
size_t take_header(char* data, size_t size, size_t count, void* target) {
    auto* reply = static_cast<Reply*>(target);
    const size_t length = size * count;
    if (length > kMaxHeaderBytes - reply->header_bytes) {
        reply->headers_too_large = true;
        return 0;
    }
    reply->header_bytes += length;
    if (!takes_framing(*reply, std::string_view(data, length))) {
        reply->bad_content_length = true;
        return 0;
    }
    return length;
}

size_t read_upload(char* buffer, size_t size, size_t count, void* source) {
    auto* upload = static_cast<Upload*>(source);
    // Bytes past the announced size would reach a keep-alive peer as the
    // start of another request.
    const curl_off_t wanted =
        std::min(static_cast<curl_off_t>(size * count), upload->size() - upload->offset);
    if (wanted <= 0) {
        return 0;
    }
    const ssize_t read = ::pread(upload->file.fd(), buffer, static_cast<size_t>(wanted), upload->offset);
    if (read <= 0) {
        upload->read_error = read < 0 ? errno : 0;
        upload->cut_short = read == 0;
        return CURL_READFUNC_ABORT;
    }
    upload->offset += read;
    return static_cast<size_t>(read);
}

int seek_upload(void* source, curl_off_t offset, int origin) {
    if (origin != SEEK_SET) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    static_cast<Upload*>(source)->offset = offset;
    return CURL_SEEKFUNC_OK;
}

bool is_cancelled(const TransferWatch* watch) {
    return watch != nullptr && watch->cancelled && watch->cancelled();
}

// What the progress callback of one exchange keeps.
struct Watched {
    const TransferWatch* watch = nullptr;
    // The handle the exchange runs on.
    KeptHandle* kept = nullptr;
    // The file sent, if any.
    const Upload* upload = nullptr;
    std::optional<curl_off_t> reported;
    // Why the callback ended the transfer, if it did.
    bool cancelled = false;
    std::exception_ptr thrown;
};

// Reports the bytes of the file sent. libcurl has sent `body_sent` bytes
// of the form, the part's heading before the file included, and was handed
// `upload.offset` bytes of the file, some still in its buffer: neither is
// below the bytes of the file sent, and the smaller passes them by the
// heading's length at most.
void report_sent(Watched& watched, curl_off_t body_sent) {
    if (watched.upload == nullptr || !watched.watch->sent) {
        return;
    }
    const curl_off_t size = watched.upload->size();
    const curl_off_t sent = std::clamp<curl_off_t>(std::min(watched.upload->offset, body_sent), 0, size);
    if (watched.reported == sent) {
        return;
    }
    watched.reported = sent;
    watched.watch->sent(static_cast<std::uint64_t>(sent), static_cast<std::uint64_t>(size));
}

// libcurl's progress callback: nonzero ends the transfer.
int watch_transfer(void* target, curl_off_t /*download_total*/, curl_off_t /*downloaded*/,
                   curl_off_t /*upload_total*/, curl_off_t uploaded) {
    auto* watched = static_cast<Watched*>(target);
    // No exception may cross libcurl's C frames: it is thrown again after.
    try {
        if (is_cancelled(watched->watch)) {
            watched->cancelled = true;
            watched->kept->close_abortively(true);
            return 1;
        }
        report_sent(*watched, uploaded);
    } catch (...) {
        watched->thrown = std::current_exception();
        return 1;
    }
    return 0;
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Scheme, host and port of `url`, for telling whether a redirect stays on
// the same origin; empty when `url` cannot be parsed.
std::string origin_key(const std::string& url) {
    const CurlOwned<CURLU, curl_url_cleanup> handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return {};
    }
    std::string key;
    for (const CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        char* text = nullptr;
        const CURLUcode code = curl_url_get(handle.get(), part, &text, CURLU_DEFAULT_PORT);
        const CurlOwned<char, curl_free> owned(text);
        if (code != CURLUE_OK) {
            return {};
        }
        key += ascii_lower(owned.get());
        key += '|';
    }
    return key;
}

// The failure of a request that got no reply.
CliError unreachable(std::string_view origin, std::string_view why) {
    return CliError::transport(texts::fill(texts::kUnreachable, {origin, why}));
}

// The variables libcurl takes a proxy from.
constexpr std::array<const char*, 6> kProxyVariables = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                                        "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};

// Removes every copy of `piece` from `text`.
void erase_all(std::string& text, std::string_view piece) {
    for (size_t found = 0; (found = text.find(piece, found)) != std::string::npos;) {
        text.erase(found, piece.size());
    }
}

// Removes from `text` the user info ("user:password@") of the proxy
// variables: libcurl quotes an address it cannot use whole, even one that
// is no URL ("alice:pa ss@proxy").
void erase_proxy_user_info(std::string& text) {
    for (const char* name : kProxyVariables) {
        const char* value = std::getenv(name);
        const std::string_view address = value == nullptr ? "" : value;
        const size_t at = address.rfind('@');
        if (at != std::string_view::npos) {
            const size_t scheme = address.substr(0, at).find("://");
            const size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
            erase_all(text, address.substr(from, at + 1 - from));
        }
    }
}

// Removes from `text` what stands before each "@", back to the "://" before
// it or else to the start of the word: the user info of any URL.
void erase_url_user_info(std::string& text) {
    for (size_t at = 0; (at = text.find('@', at)) != std::string::npos;) {
        const size_t scheme = text.rfind("://", at);
        const size_t word = text.find_last_of(" \t\n'\"`<(", at);
        size_t from = 0;
        if (scheme != std::string::npos) {
            from = scheme + 3;
        } else if (word != std::string::npos) {
            from = word + 1;
        }
        text.erase(from, at + 1 - from);
        at = from;
    }
}

// `text` without any user info it quotes.
std::string without_user_info(std::string text) {
    erase_proxy_user_info(text);
    erase_url_user_info(text);
    return text;
}

}  // namespace

struct Client::Handle {
    std::unique_ptr<KeptHandle> kept;
};

namespace {

// The value of a body: {"ok": true} for a blank body of a success, its
// JSON, else {"detail": body}.
Result<Document> reply_value(bool success, std::string body) {
    if (!is_utf8(body)) {
        body = lossy_utf8(body);
    }
    if (success && is_blank(body)) {
        return Document::from(ok_value());
    }
    if (auto parsed = Document::parse(body)) {
        return std::move(*parsed);
    }
    return Document::object_with("detail", std::move(body));
}

Result<Document> interpret(long status, std::string body, CliError::Source source) {
    const bool success = status >= 200 && status <= 299;
    TRY_ASSIGN(Document value, reply_value(success, std::move(body)));
    if (success) {
        return value;
    }
    return CliError::api(static_cast<std::uint16_t>(status),
                         std::make_shared<const Document>(std::move(value)), source);
}

}  // namespace

Result<Document> interpret_reply(long status, std::string body) {
    return interpret(status, std::move(body), CliError::Source::Service);
}

Result<Client> Client::create(std::string_view origin, std::chrono::milliseconds time_limit,
                              ClientSetup setup) {
    init_curl_once();
    // Older versions refuse an option the client sets, and every request
    // would fail with "An unknown option was passed in to libcurl".
    const curl_version_info_data* loaded = curl_version_info(CURLVERSION_NOW);
    if (loaded->version_num < kLeastLibcurl) {
        return CliError::message(texts::fill(texts::kOldLibcurl, {loaded->version, kLeastLibcurlName}));
    }
    // A client with a pool borrows a handle for each request instead.
    std::unique_ptr<Handle> own;
    if (!setup.connections) {
        TRY_ASSIGN(std::unique_ptr<KeptHandle> kept, KeptHandle::create());
        own = std::make_unique<Handle>(Handle{std::move(kept)});
    }
    while (!origin.empty() && origin.back() == '/') {
        origin.remove_suffix(1);
    }
    return Client(std::move(setup), std::move(own), std::string(origin), time_limit);
}

Client::Client(ClientSetup setup, std::unique_ptr<Handle> own, std::string origin,
               std::chrono::milliseconds time_limit)
    : setup_(std::move(setup)), own_(std::move(own)), origin_(std::move(origin)), time_limit_(time_limit) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

void Client::set_bearer(std::string token) {
    bearer_ = std::move(token);
}

Result<Document> Client::get(std::string path, QueryPairs query) {
    return send(Request{Method::Get, std::move(path), std::move(query), std::monostate{}});
}

Result<Document> Client::post_json(std::string path, Json body) {
    return send(Request{Method::Post, std::move(path), {}, std::move(body)});
}

Result<Document> Client::post_secret(std::string path, Json body) {
    return send(Request{Method::Post, std::move(path), {}, std::move(body), Privacy::Secret});
}

Result<Document> Client::patch_json(std::string path, Json body) {
    return send(Request{Method::Patch, std::move(path), {}, std::move(body)});
}

Result<Document> Client::remove(std::string path) {
    return send(Request{Method::Delete, std::move(path), {}, std::monostate{}});
}

Result<Document> Client::post_image(std::string path, UploadFile file) {
    return send(Request{Method::Post, std::move(path), {}, std::make_shared<Upload>(std::move(file))});
}

namespace {

// Sets up and performs one exchange on `easy`.
class Exchange {
public:
    Exchange(KeptHandle& kept, const Lease& lease, const std::string& origin,
             std::chrono::milliseconds time_limit, const ClientSetup& setup)
        : easy_(kept.easy()),
          kept_(kept),
          lease_(lease),
          origin_(origin),
          time_limit_(time_limit),
          setup_(setup) {}

    Result<Reply> perform(const std::string& url, const Client::Request& request,
                          const std::optional<std::string>& authorization,
                          std::chrono::milliseconds remaining) {
        // Stopped before it starts, it sends nothing, not even a connection.
        if (is_cancelled(setup_.watch)) {
            return cancelled();
        }
        curl_easy_reset(easy_);
        error_[0] = '\0';
        TRY(set_common(url, remaining));
        lease_.share_with(easy_);
        set_connection(request);
        set_watch(request);
        TRY(set_method_and_body(request));
        TRY(add_header("Expect:"));
        if (authorization) {
            TRY(add_header(*authorization));
        }
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_.get());

        Reply reply(easy_);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &reply);
        curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &reply);
        if (setup_.watch != nullptr && setup_.watch->sending) {
            setup_.watch->sending();
        }
        const CURLcode code = curl_easy_perform(easy_);
        kept_.close_abortively(false);
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &reply.status);
        return outcome(code, std::move(reply), request);
    }

    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    // Drops the handle's pointers to this exchange's buffers and lists.
    ~Exchange() { curl_easy_reset(easy_); }

private:
    // What the transfer that ended with `code` gave.
    Result<Reply> outcome(CURLcode code, Reply reply, const Client::Request& request) const {
        if (watched_.thrown) {
            std::rethrow_exception(watched_.thrown);
        }
        if (reply.out_of_memory) {
            // Ends the run at its edge, as every other allocation failure does.
            throw std::bad_alloc();
        }
        if (watched_.cancelled) {
            return cancelled();
        }
        if (reply.too_large || code == CURLE_FILESIZE_EXCEEDED) {
            return unreachable(origin_, texts::kReplyTooLarge);
        }
        if (reply.headers_too_large) {
            return unreachable(origin_, texts::kHeadersTooLarge);
        }
        if (reply.bad_content_length) {
            return unreachable(origin_, texts::kBadContentLength);
        }
        if (const auto refused = refused_header(code, reply)) {
            return unreachable(origin_, *refused);
        }
        if (auto failed = upload_failure(request)) {
            return *failed;
        }
        if (code != CURLE_OK) {
            return failure(code, reply.status);
        }
        char* location = nullptr;
        if (curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
            reply.location = location;
        }
        return reply;
    }

    static CliError cancelled() { return CliError::transport(std::string(texts::kCancelled)); }

    // What libcurl refuses of a reply's header lines in words of its own,
    // in the program's: a Content-Length it cannot read at all ("-2", an
    // empty one); one header line past 100 KiB or one trailer line past
    // 4 KiB, which it holds no longer and fails as if out of memory ("in
    // chunked-encoding" for a trailer).
    std::optional<std::string_view> refused_header(CURLcode code, const Reply& reply) const {
        const std::string_view said(error_.data());
        if (!reply.headers_ended) {
            if (code == CURLE_WEIRD_SERVER_REPLY && said.starts_with("Invalid Content-Length")) {
                return texts::kBadContentLength;
            }
            return code == CURLE_OUT_OF_MEMORY ? std::optional(texts::kHeaderLineTooLong) : std::nullopt;
        }
        const bool out_of_memory = said.starts_with(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        return reply.transfer_encoding && code == CURLE_RECV_ERROR && out_of_memory
                   ? std::optional(texts::kTrailerLineTooLong)
                   : std::nullopt;
    }

    // libcurl 7.88 sends a request again, on a new connection, when the
    // connection it reused closes before any byte of the reply, whatever its
    // method: the service may then act twice. A request that is not a GET
    // goes on a connection of its own, which libcurl never retries, closed
    // after it; a GET changes nothing when repeated. The handle records the
    // sockets of its connections.
    void set_connection(const Client::Request& request) {
        const long own_connection = request.method == Method::Get ? 0L : 1L;
        curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, own_connection);
        curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, own_connection);
        kept_.record_sockets();
    }

    void set_watch(const Client::Request& request) {
        if (setup_.watch == nullptr) {
            return;
        }
        watched_.watch = setup_.watch;
        watched_.kept = &kept_;
        if (const auto* upload = std::get_if<std::shared_ptr<Upload>>(&request.body)) {
            watched_.upload = upload->get();
        }
        curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, watch_transfer);
        curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, &watched_);
        curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    }

    // Why reading the uploaded file ended the transfer, if it did.
    static std::optional<CliError> upload_failure(const Client::Request& request) {
        const auto* upload = std::get_if<std::shared_ptr<Upload>>(&request.body);
        if (upload == nullptr) {
            return std::nullopt;
        }
        if ((*upload)->read_error != 0) {
            return CliError::from_errno((*upload)->read_error);
        }
        if ((*upload)->cut_short) {
            return CliError::message(
                texts::fill(texts::kFileCutShort, {lossy_utf8((*upload)->file.path().native())}));
        }
        return std::nullopt;
    }

    Status set_common(const std::string& url, std::chrono::milliseconds remaining) {
        curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_.data());
        curl_easy_setopt(easy_, CURLOPT_USERAGENT, "talvirune");
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
        // Redirects are followed by `send`, which decides what each hop carries.
        curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
        // A slug "." or ".." is one segment: never let it climb the path
        // ("listings delete .." must not become DELETE /api/).
        curl_easy_setopt(easy_, CURLOPT_PATH_AS_IS, 1L);
        // The name server may never answer: the process must not outlive
        // its time limit waiting for the resolver thread.
        curl_easy_setopt(easy_, CURLOPT_QUICK_EXIT, 1L);
        // An https origin never falls back to plain http. A security control
        // that could not be set stops the request.
        const bool secure = origin_.rfind("https://", 0) == 0;
        if (const CURLcode code =
                curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, secure ? "https" : "http,https");
            code != CURLE_OK) {
            return unreachable(origin_, curl_easy_strerror(code));
        }
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, append_to_reply);
        curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, take_header);
        // Without a maximum, libcurl reads a Content-Length too large for it
        // as "until the connection closes", and a body cut anywhere would
        // pass for a whole one. With it, such a length fails the transfer.
        curl_easy_setopt(easy_, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBytes));
        // The same roots as the bundle file, looked up one by one when a chain
        // needs them instead of parsing the whole bundle on every run. A
        // folder without hash links serves no lookup: libcurl's default stays.
        static const bool hashed_folder = holds_hash_links(kCaFolder);
        if (hashed_folder) {
            curl_easy_setopt(easy_, CURLOPT_CAINFO, nullptr);
            curl_easy_setopt(easy_, CURLOPT_CAPATH, kCaFolder);
        }
        return Done{};
    }

    Status set_method_and_body(const Client::Request& request) {
        switch (request.method) {
        case Method::Get:
            curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
            break;
        case Method::Post:
            curl_easy_setopt(easy_, CURLOPT_POST, 1L);
            break;
        case Method::Patch:
            curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, "PATCH");
            break;
        case Method::Delete:
            curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, "DELETE");
            break;
        }
        if (const auto* json = std::get_if<Json>(&request.body)) {
            return set_json_body(*json);
        }
        if (const auto* upload = std::get_if<std::shared_ptr<Upload>>(&request.body)) {
            return set_upload(**upload);
        }
        return Done{};
    }

    Status set_json_body(const Json& body) {
        TRY_ASSIGN(json_body_, render_compact(body));
        TRY(add_header("Content-Type: application/json"));
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body_.size()));
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, json_body_.data());
        return Done{};
    }

    Status set_upload(Upload& upload) {
        upload.offset = 0;
        upload.read_error = 0;
        upload.cut_short = false;
        mime_.reset(curl_mime_init(easy_));
        curl_mimepart* part = curl_mime_addpart(mime_.get());
        const bool built =
            part != nullptr && curl_mime_name(part, "image") == CURLE_OK &&
            curl_mime_filename(part, upload.file_name.c_str()) == CURLE_OK &&
            curl_mime_type(part, upload.content_type.c_str()) == CURLE_OK &&
            curl_mime_data_cb(part, upload.size(), read_upload, seek_upload, nullptr, &upload) == CURLE_OK;
        if (!built) {
            return CliError::message(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        }
        curl_easy_setopt(easy_, CURLOPT_MIMEPOST, mime_.get());
        // Fewer, larger reads and sends of a big file; a failure leaves
        // libcurl's 64 KiB, which only costs time.
        curl_easy_setopt(easy_, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
        // Over HTTP/2, libcurl 7.88 keeps waiting to send the rest of a body
        // the server answered with a success before reading it, until the
        // time limit. Over HTTP/1.1 such an upload ends with its answer.
        curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        return Done{};
    }

    // A request without one of its headers, Authorization above all, must
    // not leave.
    Status add_header(const std::string& line) {
        curl_slist* extended = curl_slist_append(headers_.get(), line.c_str());
        if (extended == nullptr) {
            return CliError::message(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        }
        (void)headers_.release();
        headers_.reset(extended);
        return Done{};
    }

    // A final status was received (1xx are interim) when the failure came
    // while reading the body: the request arrived. Before that, the service
    // could not be reached.
    CliError failure(CURLcode code, long status) const {
        const bool reached = status >= 200;
        if (code == CURLE_OPERATION_TIMEDOUT) {
            // One text per case, whatever step libcurl was at.
            const std::string limit = duration_text(time_limit_);
            return reached ? CliError::transport(texts::fill(texts::kReplyTimedOut, {limit}))
                           : unreachable(origin_, texts::fill(texts::kTimedOut, {limit}));
        }
        return reached ? CliError::transport(description(code)) : unreachable(origin_, description(code));
    }

    // libcurl's own text may quote a URL, a proxy's with its password.
    std::string description(CURLcode code) const {
        return without_user_info(error_[0] != '\0' ? std::string(error_.data())
                                                   : std::string(curl_easy_strerror(code)));
    }

    CURL* easy_;
    KeptHandle& kept_;
    const Lease& lease_;
    const std::string& origin_;
    std::chrono::milliseconds time_limit_;
    const ClientSetup& setup_;
    Watched watched_;
    std::array<char, CURL_ERROR_SIZE> error_{};
    CurlOwned<curl_slist, curl_slist_free_all> headers_;
    CurlOwned<curl_mime, curl_mime_free> mime_;
    std::string json_body_;
};

}  // namespace

// Sends `request` and interprets the reply: a 2xx reply gives its JSON
// (empty → {"ok": true}, other text → {"detail": text}); any other
// status gives `CliError::Api` with the same value, its source
// `Elsewhere` when a redirect led away from the origin. A body past
// 256 MiB, header and trailer lines past 256 KiB, one header line past
// 100 KiB or one trailer line past 4 KiB, or a Content-Length that is not
// one decimal number are not read: the request fails as if unreachable,
// as does a secret body that a redirect would send to another origin.
Result<Document> Client::send(Request request) {
    std::optional<std::string> authorization;
    if (bearer_) {
        if (!fits_header_value(*bearer_)) {
            return unreachable(origin_, texts::kControlInToken);
        }
        authorization = "Authorization: Bearer " + *bearer_;
    }
    TRY_ASSIGN(Lease lease, Lease::of(own_ ? &own_->kept : nullptr, setup_.connections.get()));
    const std::string home = origin_key(origin_);
    const auto deadline = std::min(std::chrono::steady_clock::now() + time_limit_, setup_.ends_by);
    std::string url = origin_ + request.path + query_string(request.query);
    for (int hop = 0;; ++hop) {
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (remaining.count() <= 0) {
            return unreachable(origin_, texts::fill(texts::kTimedOut, {duration_text(time_limit_)}));
        }
        // The token goes only to the origin it was issued for.
        const bool same_origin = origin_key(url) == home;
        TRY_ASSIGN(KeptHandle * kept, lease.next());
        Exchange exchange(*kept, lease, origin_, time_limit_, setup_);
        TRY_ASSIGN(Reply reply,
                   exchange.perform(url, request, same_origin ? authorization : std::nullopt, remaining));
        if (!is_redirect(reply.status) || reply.location.empty()) {
            return interpret(reply.status, std::move(reply.body),
                             same_origin ? CliError::Source::Service : CliError::Source::Elsewhere);
        }
        if (hop == kMaxRedirects) {
            return unreachable(origin_, curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS));
        }
        // 301, 302 and 303 go on as a GET without body; 307 and 308 repeat the request.
        if (reply.status <= 303 && request.method != Method::Get) {
            request.method = Method::Get;
            request.body = std::monostate{};
        }
        const bool keeps_body = !std::holds_alternative<std::monostate>(request.body);
        if (keeps_body && request.privacy == Privacy::Secret && origin_key(reply.location) != home) {
            return unreachable(origin_, texts::kSecretRedirect);
        }
        url = std::move(reply.location);
    }
}

}  // namespace talvirune
