// URL building: a slug as one path segment and query pairs in form encoding.
// Whatever the bytes, the URL parses, the slug stays one segment, and every
// slug, name and value decodes back unchanged.
#include <curl/curl.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "require.hpp"
#include "url.hpp"

namespace {

using fuzzing::require;

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;  // lower-case digits are not what the builders write
}

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Decodes `text`, failing on any byte the encoder should not have left:
// `kept` are the punctuation bytes left as they are, `plus` reads "+" as space.
std::string decode(std::string_view text, std::string_view kept, bool plus) {
    std::string out;
    for (size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '%') {
            require(at + 2 < text.size());
            const int high = hex_value(text[at + 1]);
            const int low = hex_value(text[at + 2]);
            require(high >= 0 && low >= 0);
            out += static_cast<char>(high * 16 + low);
            at += 2;
        } else if (plus && c == '+') {
            out += ' ';
        } else {
            require(is_alnum(c) || kept.find(c) != std::string_view::npos);
            out += c;
        }
    }
    return out;
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::string part(CURLU* url, CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, 0) != CURLUE_OK) {
        return "<none>";
    }
    std::string copy(text);
    curl_free(text);
    return copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string slug = input.ConsumeRandomLengthString(256);
    talvirune::QueryPairs query;
    while (input.remaining_bytes() > 0 && query.size() < 16) {
        std::string name = input.ConsumeRandomLengthString(64);
        std::string value = input.ConsumeRandomLengthString(256);
        query.emplace_back(std::move(name), std::move(value));
    }

    const std::string segment = talvirune::path_segment(slug);
    require(decode(segment, "-._~", false) == slug);

    const std::string encoded = talvirune::query_string(query);
    require(encoded.empty() == query.empty());
    if (!query.empty()) {
        require(encoded.front() == '?');
        size_t at = 1;
        for (const auto& [name, value] : query) {
            const size_t equals = encoded.find('=', at);
            require(equals != std::string::npos);
            const size_t end = std::min(encoded.find('&', equals), encoded.size());
            require(decode(std::string_view(encoded).substr(at, equals - at), "*-._", true) == name);
            require(decode(std::string_view(encoded).substr(equals + 1, end - equals - 1), "*-._", true) ==
                    value);
            at = end + 1;
        }
        require(at == encoded.size() + 1);
    }

    // libcurl reads the URL back with the slug as the last path segment and
    // the whole query as built. The client sends paths as they are, so that
    // a slug "." or ".." is not resolved away; so is the URL read here.
    const std::string path = "/api/listings/" + segment;
    const std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    require(url != nullptr);
    const std::string whole = "https://example.invalid" + path + encoded;
    require(curl_url_set(url.get(), CURLUPART_URL, whole.c_str(), CURLU_PATH_AS_IS) == CURLUE_OK);
    require(part(url.get(), CURLUPART_PATH) == path);
    require(part(url.get(), CURLUPART_QUERY) == (encoded.empty() ? "<none>" : encoded.substr(1)));
    require(part(url.get(), CURLUPART_FRAGMENT) == "<none>");
    return 0;
}
