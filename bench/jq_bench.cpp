// Times the jq engine on one value: a program repeated at every call (a
// warm helper compiled it once) against a new program at each call (each
// one compiled). Prints a Markdown table of per-call times.
//
//   talvirune-jq-bench HELPER VALUE_FILE [CALLS]
//
// Exits with 1 when a call fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

#include "jq_filter.hpp"

namespace {

using talvirune::Document;
using talvirune::JqEngine;

// The result bound a host can carry.
constexpr std::size_t kBound = 102'400;
constexpr const char* kProgram = ".results | map({slug, title})";

// Milliseconds of each call of `program_of(i)` on `value`, after one
// discarded call; empty when a call fails.
std::vector<double> time_calls(JqEngine& engine, const Document& value, int calls,
                               const std::function<std::string(int)>& program_of) {
    if (const auto first = engine.apply(program_of(-1), value, kBound); !first) {
        const auto& message = std::get<talvirune::CliError::Message>(first.error().error.kind());
        std::fprintf(stderr, "talvirune-jq-bench: %s\n", message.text.c_str());
        return {};
    }
    std::vector<double> times;
    for (int i = 0; i < calls; ++i) {
        const std::string program = program_of(i);
        const auto start = std::chrono::steady_clock::now();
        const auto result = engine.apply(program, value, kBound);
        const auto end = std::chrono::steady_clock::now();
        if (!result) {
            return {};
        }
        times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    return times;
}

void print_row(const char* name, std::vector<double> times) {
    std::sort(times.begin(), times.end());
    const double mean = std::accumulate(times.begin(), times.end(), 0.0) / static_cast<double>(times.size());
    std::printf("| %s | %zu | %.3f | %.3f | %.3f | %.3f |\n", name, times.size(), times[times.size() / 2],
                mean, times[times.size() * 9 / 10], times.back());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: talvirune-jq-bench HELPER VALUE_FILE [CALLS]\n", stderr);
        return 2;
    }
    std::ifstream file(argv[2], std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t bytes = text.size();
    auto value = Document::parse(text);
    if (!value) {
        std::fputs("talvirune-jq-bench: the value file is not JSON\n", stderr);
        return 2;
    }
    const int calls = argc > 3 ? std::atoi(argv[3]) : 100;
    JqEngine engine(argv[1]);
    const auto repeated = time_calls(engine, *value, calls, [](int) { return std::string(kProgram); });
    // The same work, but a text the helper has never compiled.
    const auto fresh = time_calls(engine, *value, calls, [](int i) {
        return std::string(kProgram) + " | .[:" + std::to_string(1000 + i) + "]";
    });
    // Where a repeated call's time goes: the fixed cost of a call, and the
    // value's text as the engine makes it for the helper.
    std::string null_text = "null";
    const Document tiny = *Document::parse(null_text);
    const auto fixed = time_calls(engine, tiny, calls, [](int) { return std::string("."); });
    std::vector<double> text_only;
    std::size_t text_bytes = 0;
    for (int i = 0; i < calls; ++i) {
        const auto start = std::chrono::steady_clock::now();
        text_bytes = talvirune::render_compact(*value).size();
        const auto end = std::chrono::steady_clock::now();
        text_only.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    if (repeated.empty() || fresh.empty() || fixed.empty()) {
        std::fputs("talvirune-jq-bench: a call failed\n", stderr);
        return 1;
    }
    std::printf("\n### jq engine: `%s` on a %zu-byte value (%zu as compact text), one call at a time\n\n",
                kProgram, bytes, text_bytes);
    std::puts("| program | calls | median ms | mean ms | p90 ms | max ms |\n|---|---|---|---|---|---|");
    print_row("the same at every call", repeated);
    print_row("a new one at each call", fresh);
    print_row("`.` on `null`: a call's fixed cost", fixed);
    print_row("the value's compact text alone (no call)", text_only);
    return 0;
}
