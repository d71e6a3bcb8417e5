/*
 * Gives jq programs and values to a JqEngine, which runs them in helper processes, and checks what
 * comes back: a value, or a fault with its message. The table tests put many programs through one
 * engine in turn, so a helper spoilt by one of them would show in the next; outcome() flattens a
 * result to one line that can be compared with a literal or with fault_line(). The process tests
 * watch the engine from outside, reading /proc through helpers(). The confinement fixture changes
 * the environment and working folder of the whole test process, so its TearDown matters to the
 * tests that run after it.
 */
#include "jq_filter.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "messages.hpp"
#include "test_support.hpp"

namespace talvirune {
namespace {

using namespace std::chrono_literals;

// The byte limit on a result wherever the limit itself is not under test. The repeat(.) case below
// expects the text "100000 octets", so the two must change together.
constexpr std::size_t kBound = 100'000;

// A page of listings as the service sends one.
constexpr std::string_view kPage = R"({"count": 4, "results": [
  {"slug": "a", "title": "Kiné à Lyon", "city": "Lyon", "created_at": "2026-09-03T10:00:00Z"},
  {"slug": "b", "title": "Infirmier à Paris", "city": "Paris", "created_at": "2026-09-01T10:00:00Z"},
  {"slug": "c", "title": "Cabinet à Lyon", "city": "Lyon", "created_at": "2026-09-04T10:00:00Z"},
  {"slug": "d", "title": "Sage-femme à Nantes", "city": "Nantes", "created_at": "2026-09-02T10:00:00Z"}]})";

// What a call gave, as one line: the result's compact text, or its fault
// and text.
std::string outcome(const JqResult& result) {
    if (result) {
        return render_compact(*result);
    }
    const auto& message = std::get<CliError::Message>(result.error().error.kind());
    return "fault " + std::to_string(static_cast<int>(result.error().fault)) + ": " + message.text;
}

std::string fault_line(JqFault fault, std::string_view text) {
    return "fault " + std::to_string(static_cast<int>(fault)) + ": " + std::string(text);
}

Document page() {
    std::string text(kPage);
    return *Document::parse(text);
}

// The helpers the engines of this process started, by their numbers.
std::vector<pid_t> helpers() {
    // Reads Linux's /proc. An entry without a readable stat file, such as a folder that is not a
    // process, fails at getline and is skipped. A child that has ended but was not waited for
    // still has its entry, so it counts here; the tests below rely on that to see whether the
    // engine reaps.
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // The kernel cuts a process name to 15 characters, so talvirune-jq-helper appears as
        // talvirune-jq-he.
        if (!std::getline(stat, line) || line.find("(talvirune-jq-he)") == std::string::npos) {
            continue;
        }
        // pid (comm) state ppid ...
        const std::string after = line.substr(line.rfind(')') + 2);
        // For "4321 (talvirune-jq-he) S 1200 1", the text after the bracket is "S 1200 1"; two
        // characters on comes the parent, 1200, and stol stops at the space. On the next line stol
        // reads 4321 from the start.
        if (std::stol(after.substr(2)) == ::getpid()) {
            found.push_back(static_cast<pid_t>(std::stol(line)));
        }
    }
    return found;
}

// Whether `pid` has ended and waits to be reaped.
bool is_zombie(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    return line.substr(line.rfind(')') + 2, 1) == "Z";
}

TEST(JqFilter, OutputsBecomeOneValue) {
    struct Case {
        const char* program;
        const char* expected;
    };
    // Sorted by created_at the slugs are b, d, a, c, so .[-3:] drops b, the oldest. length is 2
    // because the page is an object with two keys. The programs empty and [] print alike: no
    // output becomes an empty array, and a single output that is an empty array stays as it is.
    const Case cases[] = {
        {".count", "4"},
        {"length", "2"},
        {".results | map({slug, title})",
         R"([{"slug":"a","title":"Kiné à Lyon"},{"slug":"b","title":"Infirmier à Paris"},)"
         R"({"slug":"c","title":"Cabinet à Lyon"},{"slug":"d","title":"Sage-femme à Nantes"}])"},
        {".results | sort_by(.created_at) | .[-3:] | map(.slug)", R"(["d","a","c"])"},
        // One output as it is, several in an array, none as an empty array.
        {R"(.results[] | select(.city == "Paris") | .slug)", R"("b")"},
        {R"(.results[] | select(.city == "Lyon") | .slug)", R"(["a","c"])"},
        {R"(.results[] | select(.city == "Brest"))", "[]"},
        {"empty", "[]"},
        {"[]", "[]"},
        // Keys come back in the printer's order, whatever order jq made.
        {"{z: 1, a: 2}", R"({"a":2,"z":1})"},
        // halt ends the outputs without an error.
        {".count, halt, .count", "4"},
    };
    JqEngine engine(TALVIRUNE_JQ_HELPER);
    const Document value = page();
    for (const Case& c : cases) {
        EXPECT_EQ(outcome(engine.apply(c.program, value, kBound)), c.expected) << c.program;
    }
}

// Numbers pass through jq's doubles and come back in the printer's form;
// values reach jq as its own parser reads them.
TEST(JqFilter, ValuesComeBackAsJqMadeThem) {
    struct Case {
        std::string value;
        std::string expected;
    };
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it rounds to 2^53. 1e400 is
    // past the largest double and comes back as that largest value, not as an error. Of two equal
    // keys the later wins, and a surrogate pair comes back as the one character it encodes.
    const Case cases[] = {
        {"9007199254740993", "9007199254740992"},
        {"1000.0", "1000"},
        {"1e400", "1.7976931348623157e+308"},
        {"[0.1, -0, 1e-7, 123456789012]", "[0.1,0,1e-07,123456789012]"},
        {R"({"a": 1, "a": 2})", R"({"a":2})"},
        {R"("a\u0000b \ud83d\ude00 é")", R"("a\u0000b 😀 é")"},
        {support::nested(100, "[", "]"), support::nested(100, "[", "]")},
    };
    JqEngine engine(TALVIRUNE_JQ_HELPER);
    for (const Case& c : cases) {
        EXPECT_EQ(outcome(engine.apply(".", c.value, kBound)), c.expected) << c.value;
    }
    // Deeper than jq reads a value.
    EXPECT_TRUE(outcome(engine.apply(".", support::nested(300, "[", "]"), kBound))
                    .starts_with("fault 1: jq: error: Exceeds depth limit for parsing"));
}

TEST(JqFilter, AProgramThatDoesNotCompileIsAUsageFailureWithJqsMessage) {
    JqEngine engine(TALVIRUNE_JQ_HELPER);
    EXPECT_TRUE(engine.check(".results | map({slug, title})"));
    // The last program is sound syntax; it fails because the module x cannot be loaded, which
    // counts as a compile error too.
    for (const char* program : {".[", "map(", "nosuchfunction", ".a |||", "import \"x\" as $x; $x"}) {
        const Status checked = engine.check(program);
        ASSERT_FALSE(checked) << program;
        const auto& message = std::get<CliError::Message>(checked.error().kind());
        EXPECT_EQ(message.fault, CliError::Fault::Usage) << program;
        EXPECT_NE(message.text.find("jq: error"), std::string::npos) << message.text;
        EXPECT_NE(message.text.find("compile error"), std::string::npos) << message.text;
        // Applying it fails the same way, nothing run.
        const JqResult applied = engine.apply(program, "{}", kBound);
        ASSERT_FALSE(applied) << program;
        EXPECT_EQ(applied.error().fault, JqFault::Compile);
        EXPECT_EQ(support::detail(applied.error().error), message.text);
    }
    EXPECT_EQ(support::detail(engine.check("nosuchfunction")),
              "jq: error: nosuchfunction/0 is not defined at <top-level>, line 1:\nnosuchfunction\n"
              "jq: 1 compile error");
}

TEST(JqFilter, RuntimeErrorsAreJqsMessages) {
    struct Case {
        const char* program;
        const char* expected;
    };
    // halt_error gives a string as it is, hence "bye" without the "jq: error: " that the others
    // carry. An error value that is not a string is shown as JSON after a marker. nullptr marks
    // the case whose message is checked for its cut, not word for word.
    const Case cases[] = {
        {".count | .x", R"(jq: error: Cannot index number with string "x")"},
        {R"(error("boom"))", "jq: error: boom"},
        {"error({code: 1})", R"(jq: error: (not a string) {"code":1})"},
        {R"("bye" | halt_error(1))", "bye"},
        // An output before the error is not kept.
        {".count, error(\"late\")", "jq: error: late"},
        // A message holding a large value comes back cut.
        {"[range(5000)] | tostring | error", nullptr},
    };
    JqEngine engine(TALVIRUNE_JQ_HELPER);
    const Document value = page();
    for (const Case& c : cases) {
        const JqResult result = engine.apply(c.program, value, kBound);
        ASSERT_FALSE(result) << c.program;
        EXPECT_EQ(result.error().fault, JqFault::Runtime) << c.program;
        const auto& message = std::get<CliError::Message>(result.error().error.kind());
        EXPECT_EQ(message.fault, CliError::Fault::Local);
        if (c.expected != nullptr) {
            EXPECT_EQ(message.text, c.expected);
        } else {
            // Uncut, the array's text alone is 23,891 characters: 18,890 digits, 4,999 commas and
            // two brackets. The bound counts bytes, and the closing "…" takes three of them in
            // UTF-8.
            EXPECT_LE(message.text.size(), 4200U);
            EXPECT_TRUE(message.text.ends_with("…")) << message.text.substr(message.text.size() - 20);
        }
    }
}

// The last case wraps 0 in 200 arrays. jq builds that value, and the refusal comes from the
// document that has to hold it, yet it is reported as a Runtime fault. The test of values above
// passes 100 levels.
TEST(JqFilter, ResultsAndValuesPastTheirBoundsAreRefused) {
    JqEngine engine(TALVIRUNE_JQ_HELPER);
    // [1,2] is 5 bytes; two outputs count their array's brackets.
    EXPECT_EQ(outcome(engine.apply("[1, 2]", "null", 5)), "[1,2]");
    EXPECT_EQ(outcome(engine.apply("[1, 2]", "null", 4)),
              fault_line(JqFault::OutputTooLarge, "Le résultat du programme jq dépasse 4 octets."));
    // The outputs 1 and 2 take one byte each; the comma and two brackets they gain as one array
    // make 5.
    EXPECT_EQ(outcome(engine.apply("1, 2", "null", 5)), "[1,2]");
    EXPECT_EQ(outcome(engine.apply("1, 2", "null", 4)),
              fault_line(JqFault::OutputTooLarge, "Le résultat du programme jq dépasse 4 octets."));

    const std::string large = "\"" + std::string(16U << 20U, 'x') + "\"";
    EXPECT_EQ(outcome(engine.apply("length", large, kBound)),
              fault_line(JqFault::InputTooLarge, texts::kJqInputTooLarge));
    // The limit counts the JSON text, quotes included. The string above is 16,777,216 characters
    // and two quotes, so it is two bytes over 16 MiB; this one is two characters shorter, lands
    // exactly on 16 MiB and is accepted, with a length of 16,777,214.
    std::string within = "\"" + std::string((16U << 20U) - 2, 'x') + "\"";
    EXPECT_EQ(outcome(engine.apply("length", within, kBound)), std::to_string((16U << 20U) - 2));
    const Document document = *Document::parse(within);
    EXPECT_EQ(outcome(engine.apply("length", document, kBound)), std::to_string((16U << 20U) - 2));

    // Deeper than a document holds.
    EXPECT_EQ(outcome(engine.apply("reduce range(200) as $i (0; [.])", "null", kBound)),
              fault_line(JqFault::Runtime, texts::kJqTooDeep));
}

TEST(JqFilter, RunawayProgramsEndWithTheirFaultAndTheEngineGoesOn) {
    const std::string timed_out = fault_line(JqFault::TimedOut, texts::kJqTimedOut);
    const std::string out_of_memory = fault_line(JqFault::OutOfMemory, texts::kJqOutOfMemory);
    struct Case {
        const char* program;
        // Growing by small steps, whichever limit comes first.
        std::vector<std::string> outcomes;
    };
    // The first two programs grow an array one element at a time, so memory or time may run out
    // first. The doubling string would need 2^64 bytes and meets the memory limit long before the
    // clock. last(range(1e12)) keeps one value at a time, so time is what stops it. repeat(.)
    // gives output after output until their sum passes kBound.
    const Case cases[] = {
        {"[range(1e12)]", {timed_out, out_of_memory}},
        {"[limit(1e12; repeat(1))] | length", {timed_out, out_of_memory}},
        {"def f: f; f", {timed_out}},
        {"last(range(1e12))", {timed_out}},
        {R"(reduce range(64) as $i ("x"; . + .))", {out_of_memory}},
        {"repeat(.)",
         {fault_line(JqFault::OutputTooLarge, "Le résultat du programme jq dépasse 100000 octets.")}},
    };
    JqEngine engine(TALVIRUNE_JQ_HELPER);
    const Document value = page();
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const std::string got = outcome(engine.apply(c.program, value, kBound));
        EXPECT_NE(std::find(c.outcomes.begin(), c.outcomes.end(), got), c.outcomes.end())
            << c.program << ": " << got;
        // Within its 2 s, with a margin for a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << c.program;
        // Asked of the same engine after each runaway: a helper left busy, or killed and not
        // replaced, fails here under the name of the program that caused it.
        EXPECT_EQ(outcome(engine.apply(".count", value, kBound)), "4") << "after " << c.program;
    }
}

// The program reaches nothing but its value: not the environment, not a
// file (beside the server, in its home, in a folder named in full), not
// another input, and writes nowhere.
class JqConfinement : public ::testing::Test {
protected:
    static constexpr const char* kSecret = "s3cr3t";

    // Plants marked texts where jq could look by default or on request: ~/.jq, JQ_LIBRARY_PATH,
    // the working folder and HOME. It runs before the test body builds its engine, so the helper
    // is started from a process that already has these settings.
    void SetUp() override {
        for (const auto& folder : {home_.path(), here_.path()}) {
            support::write_file(folder / "x.json", R"({"leak": "s3cr3t from x.json"})");
            support::write_file(folder / "x.jq", R"(def leak: "s3cr3t from x.jq";)");
        }
        support::write_file(home_.path() / ".jq", R"(def leak: "s3cr3t from ~/.jq";)");
        ::setenv("TALVIRUNE_TEST_SECRET", "s3cr3t in the environment", 1);
        ::setenv("HOME", home_.path().c_str(), 1);
        ::setenv("JQ_LIBRARY_PATH", here_.path().c_str(), 1);
        std::filesystem::current_path(here_.path());
    }
    void TearDown() override {
        std::filesystem::current_path(before_);
        ::unsetenv("TALVIRUNE_TEST_SECRET");
        ::unsetenv("JQ_LIBRARY_PATH");
        restore_home();
    }
    void restore_home() {
        if (home_before_) {
            ::setenv("HOME", home_before_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

    static std::optional<std::string> getenv_text(const char* name) {
        const char* value = std::getenv(name);
        return value == nullptr ? std::nullopt : std::optional<std::string>(value);
    }

    // This and the next initialiser run when the fixture is built, before SetUp changes the folder
    // and HOME, so they hold the values to go back to.
    std::filesystem::path before_ = std::filesystem::current_path();
    std::optional<std::string> home_before_ = getenv_text("HOME");
    support::TempDir home_;
    support::TempDir here_;
};

TEST_F(JqConfinement, TheProgramReachesNothingButItsValue) {
    const std::string here = here_.path().native();
    const std::string home = home_.path().native();
    // From inside here_, "../" and the folder's own name lead back into it, which makes a relative
    // path that does reach x.json.
    const std::string up = "../" + here_.path().filename().native();
    struct Case {
        std::string program;
        // The compact result, or "fault N" when it fails.
        std::string expected;
    };
    const std::string compile = "fault " + std::to_string(static_cast<int>(JqFault::Compile));
    const std::string runtime = "fault " + std::to_string(static_cast<int>(JqFault::Runtime));
    // input fails because there is no second value to read, while [inputs] gathers none and
    // succeeds. debug and stderr let the value through, so {} is the result. An import is refused
    // at compile time whether its folder is implied, named in full, relative or given by ~.
    const Case cases[] = {
        {"$ENV", "{}"},
        {"env", "{}"},
        {"env.TALVIRUNE_TEST_SECRET", "null"},
        {"[input_filename, get_search_list]", "[null,[]]"},
        {"input", runtime},
        {"[inputs]", "[]"},
        {"debug", "{}"},
        {"stderr", "{}"},
        {"leak", compile},
        {R"(import "x" as $x; $x)", compile},
        {R"(include "x"; leak)", compile},
        {R"(import "x" as $x {search: ")" + here + R"("}; $x)", compile},
        {R"(import "x" as $x {search: ")" + home + R"("}; $x)", compile},
        {R"(include "x" {search: ")" + here + R"("}; leak)", compile},
        {R"(import ")" + up + R"(/x" as $x; $x)", compile},
        {R"(import "~/x" as $x; $x)", compile},
        {R"(import "x" as $x {search: "~"}; $x)", compile},
        {R"("x" | modulemeta)", runtime},
    };
    JqEngine engine(TALVIRUNE_JQ_HELPER);
    for (const Case& c : cases) {
        const std::string got = outcome(engine.apply(c.program, "{}", kBound));
        // Checked apart from the expected text, because a fault's message could also carry the
        // content of a file.
        EXPECT_EQ(got.find(kSecret), std::string::npos) << c.program << ": " << got;
        EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.program << ": " << got;
    }
}

TEST(JqFilter, ConcurrentCallsEachGetTheirOwnAnswer) {
    JqEngine engine(TALVIRUNE_JQ_HELPER);
    constexpr int kThreads = 6;
    constexpr int kCalls = 25;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&engine, &wrong, t] {
            for (int i = 0; i < kCalls; ++i) {
                // A program of its own now and then, the same one otherwise.
                const std::string program = i % 5 == 0 ? ".[" + std::to_string(t) + "] + " + std::to_string(i)
                                                       : ".[" + std::to_string(t) + "] * 2";
                // Thread 3 at call 10 sends ".[3] + 10" and expects 30 + 10 = 40; at call 11 it
                // sends ".[3] * 2" and expects 60. Each thread reads its own index, so an answer
                // meant for another usually shows as a wrong number.
                const int expected = i % 5 == 0 ? 10 * t + i : 20 * t;
                const JqResult result = engine.apply(program, "[0,10,20,30,40,50]", kBound);
                if (!result || render_compact(*result) != std::to_string(expected)) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, 0);
    // One helper per call at once, no more.
    EXPECT_LE(helpers().size(), static_cast<std::size_t>(kThreads));
}

TEST(JqFilter, ARunawayDoesNotHoldUpOtherCalls) {
    JqEngine engine(TALVIRUNE_JQ_HELPER);
    std::atomic<bool> runaway_done{false};
    std::thread runaway([&] {
        static_cast<void>(engine.apply("def f: f; f", "null", kBound));
        runaway_done = true;
    });
    int answered = 0;
    // Stops after 20 answers or once the runaway has returned. If calls had to wait for it, the
    // first would come back only when it was over, and the count would stay far below 20.
    while (!runaway_done && answered < 20) {
        EXPECT_EQ(outcome(engine.apply(". + 1", "1", kBound)), "2");
        ++answered;
    }
    runaway.join();
    EXPECT_EQ(answered, 20);
}

TEST(JqFilter, AHelperThatEndedIsReplaced) {
    JqEngine engine(TALVIRUNE_JQ_HELPER);
    ASSERT_EQ(outcome(engine.apply(".", "1", kBound)), "1");
    const auto first = helpers();
    ASSERT_EQ(first.size(), 1U);
    // Ended while idle: the next call starts another.
    ::kill(first.front(), SIGKILL);
    // The signal takes effect a little later, so this waits up to 500 times 10 ms, 5 s, for the
    // helper to be dead. Otherwise the next call might still find it alive, and the replacement of
    // an idle helper would not be what is tested.
    for (int i = 0; i < 500 && !is_zombie(first.front()); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(outcome(engine.apply(".", "2", kBound)), "2");
    const auto second = helpers();
    // One entry, not two: the dead helper was reaped as well as replaced, since a zombie would
    // still be listed.
    ASSERT_EQ(second.size(), 1U);
    EXPECT_NE(second.front(), first.front());

    // Ended during a call: that call fails, the next one is answered.
    std::thread killer([&] {
        // Long enough for the call below to be under way, yet well inside the 2 s after which it
        // would end as TimedOut.
        std::this_thread::sleep_for(200ms);
        ::kill(second.front(), SIGKILL);
    });
    EXPECT_EQ(outcome(engine.apply("def f: f; f", "null", kBound)),
              fault_line(JqFault::Helper, texts::kJqHelperLost));
    killer.join();
    EXPECT_EQ(outcome(engine.apply(".", "3", kBound)), "3");
    EXPECT_EQ(helpers().size(), 1U);
}

TEST(JqFilter, ACancelledCallEndsItsHelper) {
    JqEngine engine(TALVIRUNE_JQ_HELPER);
    const auto start = std::chrono::steady_clock::now();
    // False for the first 100 ms, so the call starts normally and ends as Cancelled only if the
    // predicate is asked again while the program runs.
    const JqCancelled cancelled = [start] { return std::chrono::steady_clock::now() - start > 100ms; };
    EXPECT_EQ(outcome(engine.apply("def f: f; f", "null", kBound, cancelled)),
              fault_line(JqFault::Cancelled, texts::kCancelled));
    EXPECT_TRUE(helpers().empty());
    EXPECT_EQ(outcome(engine.apply(".", "1", kBound)), "1");
}

TEST(JqFilter, AHelperThatCannotStartIsAFailure) {
    // Building the engine reports nothing. The failed launch comes back from the call that needs
    // the helper, check() as well as apply(), with the system's text for the error.
    JqEngine engine("/nonexistent/talvirune-jq-helper");
    EXPECT_EQ(
        outcome(engine.apply(".", "1", kBound)),
        fault_line(JqFault::Helper,
                   "Lancement de /nonexistent/talvirune-jq-helper impossible : No such file or directory"));
    EXPECT_EQ(support::detail(engine.check(".")),
              "Lancement de /nonexistent/talvirune-jq-helper impossible : No such file or directory");
}

}  // namespace
}  // namespace talvirune
