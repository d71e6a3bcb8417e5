// The command line read in process: how option texts become typed values,
// usage errors that say what would be right, and help that carries examples
// and the output contract.
#include "args.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>

#include "error_text.hpp"
#include "help_text.hpp"
#include "test_support.hpp"

namespace talvirune {
namespace {

using support::all_commands;
using support::exit_of;
using support::help_of;
using support::lines_of;
using support::parse;
using support::parse_command;
using support::section;

// What the parser makes of an integer text: its value, or a refusal whose
// text holds `refusal`.
struct Reading {
    // An engaged value means the text must be accepted and read as exactly this number; an empty
    // one means it must be refused. Zero is a legitimate reading, so only the presence of a value
    // tells the two apart.
    std::optional<std::uint64_t> value;
    // Looked at only when value is empty. It is a part of the error text, not the whole of it, so
    // a case can name just the words that tell one refusal from another.
    const char* refusal = "";
};

// The aggregate names only its first member, so refusal keeps its default empty text.
Reading read_as(std::uint64_t value) {
    return {value};
}

// Only the pointer is kept, so the text passed in must outlive the Reading; the callers here pass
// string literals.
Reading refused(const char* why) {
    return {std::nullopt, why};
}

// The quotes let an empty text, or one with a space at either end, stand in a command line as a
// single word. Without them " 5" and "5" could not be told apart. A text holding a single quote
// itself would break the line.
std::string quoted(const std::string& text) {
    return "'" + text + "'";
}

// Runs one command line and compares the outcome with the wanted Reading. The caller supplies read
// to pull the number out of the typed command, so one helper serves options and positionals alike.
// A failed ASSERT returns from this helper only, and the table loop that called it goes on to the
// next case.
void expect_reading(const std::string& line, const Reading& wanted, std::uint64_t (*read)(const Command&)) {
    const auto parsed = parse_command(line);
    if (wanted.value) {
        // Must be an ASSERT, since the next line dereferences parsed. The streamed message is
        // evaluated only on failure, so error() is called only when the parse did fail.
        ASSERT_TRUE(parsed) << line << ": " << error_json(parsed.error()).dump();
        EXPECT_EQ(read(*parsed), *wanted.value) << line;
    } else {
        // Stops here if the text was accepted, because there would be no error to read below.
        ASSERT_FALSE(parsed) << line;
        EXPECT_NE(error_json(parsed.error()).dump().find(wanted.refusal), std::string::npos)
            << line << ": " << error_json(parsed.error()).dump();
    }
}

// The 32-bit kind reads a signed 64-bit decimal and bounds it; the 64-bit
// kind reads an unsigned decimal. Neither takes a sign, space or base of its own.
TEST(IntegerReading, EachKindReadsDecimalWithinItsRange) {
    // The refusal for a text that is not a number at all, as opposed to a number outside the
    // range, which gets one of the two texts below.
    constexpr const char* kNotDecimal = "n'est pas un entier décimal";
    // The upper bound is 2^32 - 1, the largest value an unsigned 32-bit integer holds.
    constexpr const char* k32 = "entre 0 et 4294967295";
    // The upper bound is 2^64 - 1. The next number up, 18446744073709551616, is the first one this
    // kind refuses for its size.
    constexpr const char* k64 = "entre 0 et 18446744073709551615";
    // Each text carries two outcomes, since the kinds differ at the edges. "-0" is 0 for the
    // 32-bit kind, which accepts a minus sign before checking the range, but not a decimal for the
    // 64-bit kind; "-1" is out of range for the first and not a decimal for the second. A number
    // too big even for 64 bits still gets the range text, not the "not a decimal" one. "08" and
    // "019" show that a leading zero does not switch to octal, where 8 and 9 are no digits.
    const struct Case {
        std::string text;
        Reading u32;
        Reading u64;
    } cases[] = {
        {"0", read_as(0), read_as(0)},
        {"7", read_as(7), read_as(7)},
        {"010", read_as(10), read_as(10)},
        {"08", read_as(8), read_as(8)},
        {"019", read_as(19), read_as(19)},
        {"-0", read_as(0), refused(kNotDecimal)},
        {"4294967295", read_as(4294967295), read_as(4294967295)},
        {"0004294967295", read_as(4294967295), read_as(4294967295)},
        {"-1", refused(k32), refused(kNotDecimal)},
        {"4294967296", refused(k32), read_as(4294967296)},
        {"5000000000", refused(k32), read_as(5000000000)},
        {"18446744073709551615", refused(k32), read_as(18446744073709551615U)},
        {"00018446744073709551615", refused(k32), read_as(18446744073709551615U)},
        {"18446744073709551616", refused(k32), refused(k64)},
        {"99999999999999999999", refused(k32), refused(k64)},
        {"+5", refused(kNotDecimal), refused(kNotDecimal)},
        {" 5", refused(kNotDecimal), refused(kNotDecimal)},
        {"5 ", refused(kNotDecimal), refused(kNotDecimal)},
        {"0x10", refused(kNotDecimal), refused(kNotDecimal)},
        {"1e3", refused(kNotDecimal), refused(kNotDecimal)},
        {"", refused(kNotDecimal), refused(kNotDecimal)},
        {"-", refused(kNotDecimal), refused(kNotDecimal)},
        {"abc", refused(kNotDecimal), refused(kNotDecimal)},
        {"12a", refused(kNotDecimal), refused(kNotDecimal)},
    };
    for (const Case& c : cases) {
        // The page limit stands for the 32-bit kind. The lambda captures nothing, which is what
        // allows it to convert to the plain function pointer expect_reading takes.
        expect_reading("messages list --limit " + quoted(c.text), c.u32, [](const Command& command) {
            // Brace initialisation only compiles if the limit widens without narrowing, so
            // changing the field to a signed type would break the build here. std::get throws if
            // the line was parsed as some other command.
            return std::uint64_t{std::get<MessageList>(std::get<MessagesCommand>(command)).page.limit};
        });
        // The message id stands for the 64-bit kind, and it is a positional. So "-1" and "-" must
        // arrive as values and be refused as numbers, not be reported as unknown options.
        expect_reading("messages delete " + quoted(c.text), c.u64, [](const Command& command) {
            return std::get<MessageDelete>(std::get<MessagesCommand>(command)).id;
        });
    }
}

// The text 010 separates the two possible bases: read as octal it would give 8, so expecting 10
// catches any of these fields that follows the C prefix rules.
TEST(IntegerReading, EveryIntegerOptionReadsInDecimal) {
    // The first 010 is the positional id and the second the value of --order; they land in
    // separate fields, and both are checked.
    const auto order = parse_command("images order s 010 --order 010");
    ASSERT_TRUE(order);
    // Commands are variants in two levels: the outer one picks the group, the inner one the
    // command within it. The ASSERT above has to come first, as this dereferences order.
    const auto& image = std::get<ImageOrder>(std::get<ImagesCommand>(*order));
    EXPECT_EQ(image.id, 10U);
    EXPECT_EQ(image.order, 10U);

    const auto surface = parse_command("listings update s --surface 010");
    ASSERT_TRUE(surface);
    EXPECT_EQ(std::get<ListingUpdate>(std::get<ListingsCommand>(*surface)).fields.surface, 10U);
}

bool starts_with(const std::string& text, const std::string& prefix) {
    // Searching backwards from position 0 can match only at the very start, so the rest of the
    // text is not scanned. An empty prefix matches, and a text shorter than the prefix does not.
    return text.rfind(prefix, 0) == 0;
}

// Compares whole messages, down to the final newline, so any change of wording, line order or
// spacing shows up here. The table further down covers many more mistakes but checks them line by
// line.
TEST(UsageError, SaysWhatWasWrongAndWhatWouldBeRight) {
    const struct Case {
        const char* line;
        const char* err;
    } cases[] = {
        {"listings list --cty Lyon",
         "talvirune listings list : option inconnue « --cty »\n"
         "Vouliez-vous dire « --city » ?\n"
         "Utilisation : talvirune listings list [OPTIONS]\n"
         "Pour en savoir plus : talvirune listings list --help\n"},
        {"listings lst",
         "talvirune listings : commande inconnue « lst »\n"
         "Vouliez-vous dire « list » ?\n"
         "Utilisation : talvirune listings [OPTIONS] COMMANDE\n"
         "Pour en savoir plus : talvirune listings --help\n"},
        {"listings list --status actif",
         "talvirune listings list : valeur refusée pour --status : « actif » n'est pas une valeur possible. "
         "Valeurs possibles : active, archived, all\n"
         "Vouliez-vous dire « active » ?\n"
         "Utilisation : talvirune listings list [OPTIONS]\n"
         "Pour en savoir plus : talvirune listings list --help\n"},
        {"images order my-slug 12",
         "talvirune images order : il manque --order N\n"
         "Utilisation : talvirune images order SLUG ID --order N [OPTIONS]\n"
         "Pour en savoir plus : talvirune images order --help\n"},
        {"listings get",
         "talvirune listings get : il manque SLUG\n"
         "Utilisation : talvirune listings get SLUG [OPTIONS]\n"
         "Pour en savoir plus : talvirune listings get --help\n"},
        {"frob",
         "talvirune : commande inconnue « frob »\n"
         "Commandes possibles : login, logout, me, listings, images, contact, messages, tracking, users, "
         "help\n"
         "Utilisation : talvirune [OPTIONS] COMMANDE\n"
         "Pour en savoir plus : talvirune --help\n"},
    };
    for (const Case& c : cases) {
        const ParseExit exit = exit_of(c.line);
        // Status 2 is the one the help lists for usage errors, apart from 1 for failure.
        EXPECT_EQ(exit.status, 2) << c.line;
        EXPECT_EQ(exit.text, c.err) << c.line;
    }
}

// The same form everywhere: the command and the problem, a hint when one
// helps, the usage line of that command, then where to read more.
TEST(UsageError, EveryMistakeGetsTheSameForm) {
    const struct Case {
        // One line holds the byte 0xE9 at the end of a word. In UTF-8 that byte opens a three-byte
        // sequence, so with nothing after it the word is invalid and must be refused before it is
        // used as a value.
        const char* line;
        const char* command;  // the command the error is about
        // The problem as it follows "command : " on the first line, compared in full.
        const char* what;
        const char* hint;  // "" when none is given
    } cases[] = {
        {"list", "talvirune", "commande inconnue « list »", "Vouliez-vous dire « listings » ?"},
        {"listings lsit", "talvirune listings", "commande inconnue « lsit »", "Vouliez-vous dire « list » ?"},
        {"users send-pass 3", "talvirune users", "commande inconnue « send-pass »",
         "Vouliez-vous dire « send-password-reset » ?"},
        {"me lst", "talvirune me", "commande inconnue « lst »", "Commandes possibles : listings, help"},
        {"help listings lst", "talvirune help", "commande inconnue « lst »", "Vouliez-vous dire « list » ?"},
        {"listings list --offest 5", "talvirune listings list", "option inconnue « --offest »",
         "Vouliez-vous dire « --offset » ?"},
        // The unknown option is reported, not the required one it leaves missing.
        {"login --emial a@b.fr --password p", "talvirune login", "option inconnue « --emial »",
         "Vouliez-vous dire « --email » ?"},
        {"users update 1 --is-stuff true", "talvirune users update", "option inconnue « --is-stuff »",
         "Vouliez-vous dire « --is-staff » ?"},
        {"listings update s --is-actif true", "talvirune listings update", "option inconnue « --is-actif »",
         "Vouliez-vous dire « --is-active » ?"},
        // The French and English names agents give options.
        {"listings list --ville Lyon", "talvirune listings list", "option inconnue « --ville »",
         "Vouliez-vous dire « --city » ?"},
        {"listings create --prix 3", "talvirune listings create", "option inconnue « --prix »",
         "Vouliez-vous dire « --price » ?"},
        {"images add s --fichier photo.jpg", "talvirune images add", "option inconnue « --fichier »",
         "Vouliez-vous dire « --file » ?"},
        {"listings list --query kine", "talvirune listings list", "option inconnue « --query »",
         "Vouliez-vous dire « --q » ?"},
        {"users list --search kine", "talvirune users list", "option inconnue « --search »",
         "Vouliez-vous dire « --q » ?"},
        {"listings update s --département rhone", "talvirune listings update",
         "option inconnue « --département »", "Vouliez-vous dire « --department » ?"},
        {"listings create --titre T", "talvirune listings create", "option inconnue « --titre »",
         "Vouliez-vous dire « --title » ?"},
        {"listings list --vile Lyon", "talvirune listings list", "option inconnue « --vile »",
         "Vouliez-vous dire « --city » ?"},
        // Paging by pages, as other programs do, is by offset and limit here.
        {"listings list --page 2", "talvirune listings list", "option inconnue « --page »",
         "Vouliez-vous dire « --offset » ? (avec --limit)"},
        {"users list --page=2", "talvirune users list", "option inconnue « --page=2 »",
         "Vouliez-vous dire « --offset » ? (avec --limit)"},
        {"me --page 2", "talvirune me", "option inconnue « --page »",
         "Vouliez-vous dire « talvirune me listings --offset » ? (avec --limit)"},
        {"messages list --per-page 5", "talvirune messages list", "option inconnue « --per-page »",
         "Vouliez-vous dire « --limit » ?"},
        {"tracking list --page-size 5", "talvirune tracking list", "option inconnue « --page-size »",
         "Vouliez-vous dire « --limit » ?"},
        {"login --user a@b.fr --password p", "talvirune login", "option inconnue « --user »",
         "Vouliez-vous dire « --email » ?"},
        // The start of an option of the command comes before another name.
        {"listings update s --user a@b.fr", "talvirune listings update", "option inconnue « --user »",
         "Vouliez-vous dire « --user-email » ?"},
        // The output has one format; the hint names the option as typed.
        {"listings list --json", "talvirune listings list", "option inconnue « --json »",
         "La sortie est toujours du JSON : retire --json."},
        {"listings get s -o json", "talvirune listings get", "option inconnue « -o »",
         "La sortie est toujours du JSON : retire -o."},
        {"users list --format=json", "talvirune users list", "option inconnue « --format=json »",
         "La sortie est toujours du JSON : retire --format."},
        {"me --Output json", "talvirune me", "option inconnue « --Output »",
         "La sortie est toujours du JSON : retire --Output."},
        // The image's path is an option's value, not a second positional.
        {"images add s photo.jpg", "talvirune images add", "argument en trop « photo.jpg »",
         "Vouliez-vous dire « --file photo.jpg » ?"},
        {"images add s --file a.jpg b.jpg", "talvirune images add", "argument en trop « b.jpg »", ""},
        // A name only counts on a command that has its option.
        {"listings list --prix 3", "talvirune listings list", "option inconnue « --prix »", ""},
        {"listings get s --page 2", "talvirune listings get", "option inconnue « --page »", ""},
        // An option of a subcommand, given to its parent.
        {"me --limit 5", "talvirune me", "option inconnue « --limit »",
         "Vouliez-vous dire « talvirune me listings --limit » ?"},
        {"me --ville Lyon", "talvirune me", "option inconnue « --ville »",
         "Vouliez-vous dire « talvirune me listings --city » ?"},
        {"tracking --listing s", "talvirune tracking", "option inconnue « --listing »",
         "Vouliez-vous dire « talvirune tracking list --listing » ?"},
        {"listings list -l 10", "talvirune listings list", "option inconnue « -l »", ""},
        {"users --version", "talvirune users", "option inconnue « --version »", ""},
        {"listings list --cty Lyon --zzz", "talvirune listings list", "option inconnue « --cty »",
         "Vouliez-vous dire « --city » ?"},
        {"users get 1 2", "talvirune users get", "argument en trop « 2 »", ""},
        {"users update 1 --is-active TRUE", "talvirune users update",
         "valeur refusée pour --is-active : « TRUE » n'est pas une valeur possible. Valeurs possibles : "
         "true, "
         "false",
         "Vouliez-vous dire « true » ?"},
        {"listings list --is-external yes", "talvirune listings list",
         "valeur refusée pour --is-external : « yes » n'est pas une valeur possible. Valeurs possibles : "
         "true, "
         "false",
         ""},
        {"listings list --status Archived", "talvirune listings list",
         "valeur refusée pour --status : « Archived » n'est pas une valeur possible. Valeurs possibles : "
         "active, archived, all",
         "Vouliez-vous dire « archived » ?"},
        {"login", "talvirune login", "il manque --email EMAIL et --password PASSWORD", ""},
        {"images order s", "talvirune images order", "il manque ID et --order N", ""},
        {"contact send --email a@b.fr", "talvirune contact send", "il manque --message TEXT", ""},
        {"messages get", "talvirune messages get", "il manque ID", ""},
        {"login --email", "talvirune login", "valeur manquante après « --email »", ""},
        {"login --email a --password p --password q", "talvirune login",
         "« --password » est donnée plusieurs fois", "Une seule valeur est permise."},
        {"login --email caf\xe9 --password p", "talvirune login",
         "valeur refusée pour --email : ce texte n'est pas de l'UTF-8 valide", ""},
    };
    for (const Case& c : cases) {
        const ParseExit exit = exit_of(c.line);
        EXPECT_EQ(exit.status, 2) << c.line;
        auto lines = lines_of(exit.text);
        // The shortest message has three lines: the problem, the usage and where to read more. The
        // indexing below relies on that, so a shorter text ends the test here.
        ASSERT_GE(lines.size(), 3U) << exit.text;
        EXPECT_EQ(lines.front(), std::string(c.command) + " : " + c.what) << c.line;
        // A fourth line can only be the hint, and it sits second. "listings lsit" gives four lines
        // with the hint at index 1; "users get 1 2" gives three, which reads as an empty hint.
        EXPECT_EQ(lines.size() == 4 ? lines[1] : "", c.hint) << c.line;
        // Counted from the end, so the index holds with or without a hint. Only the start is
        // compared, because what follows the command name differs from one command to the next.
        EXPECT_TRUE(starts_with(lines[lines.size() - 2], std::string("Utilisation : ") + c.command))
            << exit.text;
        EXPECT_EQ(lines.back(), std::string("Pour en savoir plus : ") + c.command + " --help") << c.line;
    }
}

// Whatever the parser refuses ends the run as a usage error; a refused
// boolean names both values.
TEST(UsageError, MalformedArgumentsAreRefused) {
    const struct Case {
        const char* line;
        // True where the refused value belongs to a true/false option, so that the message has to
        // list both words.
        bool lists_booleans;
    } cases[] = {
        {"users get", false},
        {"users get abc", false},
        {"users get 12a", false},
        {"users get 18446744073709551616", false},
        {"users update", false},
        {"users send-password-reset -1", false},
        {"messages get 18446744073709551616", false},
        {"messages delete x", false},
        {"users create --email a@b.fr", false},
        {"users create --password p", false},
        {"contact send --email a@b.fr", false},
        {"contact send --message m", false},
        {"users update 1 --is-active TRUE", true},
        {"users update 1 --is-staff yes", true},
        {"users update 1 --is-active 1", true},
        {"listings update s --is-active FALSE", true},
        {"listings update s --is-external 0", true},
        {"listings list --is-external True", true},
        {"users list --limit 4294967296", false},
        {"users list --limit -1", false},
        {"messages list --limit +5", false},
        {"tracking list --limit 0x10", false},
        {"tracking list --offset abc", false},
        {"listings create --surface 12.5", false},
        {"listings create --surface 4294967296", false},
        {"listings create --is-active true", false},
        {"listings create --user-email a@b.fr", false},
        {"listings list --status Archived", false},
        {"listings get", false},
        {"images add my-slug", false},
        {"images order my-slug 12 --order -1", false},
        {"images delete my-slug abc", false},
    };
    for (const Case& c : cases) {
        const ParseExit exit = exit_of(c.line);
        EXPECT_EQ(exit.status, 2) << c.line;
        EXPECT_FALSE(exit.text.empty()) << c.line;
        // A one-way check: cases marked false are not searched for the list, and nothing here pins
        // down why they were refused. The exact texts are the business of the tests above.
        if (c.lists_booleans) {
            EXPECT_NE(exit.text.find("Valeurs possibles : true, false"), std::string::npos)
                << c.line << ": " << exit.text;
        }
    }
}

// A typed word reaches the terminal as text: control characters in it,
// C1 ones included, are shown as \xHH byte by byte instead of acting there.
TEST(UsageError, ControlCharactersOfTypedWordsAreEscaped) {
    const struct Case {
        // Given as separate words and not as one line, so that tabs, newlines and escape
        // characters reach the parser untouched by any splitting.
        std::vector<std::string> words;
        // The doubled backslashes mean the output must hold the visible characters \x1b, not the
        // byte. The byte 0xFF, which is never valid in UTF-8, is expected as the replacement
        // character EF BF BD instead. One input literal is cut in two after \x9b because a hex
        // escape takes in every hex digit that follows, and would swallow the "31".
        const char* shown;
    } cases[] = {
        {{"listings", "list", "--ci\x1b]0;pwned\aty"}, "« --ci\\x1b]0;pwned\\x07ty »"},
        {{"frob\tx\ny"}, "« frob\\x09x\\x0ay »"},
        {{"listings",
          "l\xc2\x9b"
          "31mst"},
         "« l\\xc2\\x9b31mst »"},
        {{"users", "get", "1\x7f"}, "1\\x7f"},
        {{"listings", "list", "--status", "\x1b[2J"}, "\\x1b[2J"},
        {{"listings", "list", "--ci\xff"}, "« --ci\xef\xbf\xbd »"},
    };
    for (const Case& c : cases) {
        const auto parsed = parse(c.words);
        // get_if gives null when the words were accepted as a command, hence the ASSERT before
        // exit is dereferenced.
        const auto* exit = std::get_if<ParseExit>(&parsed);
        ASSERT_NE(exit, nullptr) << c.shown;
        EXPECT_EQ(exit->status, 2) << c.shown;
        EXPECT_NE(exit->text.find(c.shown), std::string::npos) << exit->text;
        // Looks at the whole message and not just the quoted word, since a raw byte anywhere in it
        // would reach the terminal. Newline is let through because the message separates its own
        // lines with it; one typed by the user is covered by the \x0a case.
        const bool raw_control = std::any_of(exit->text.begin(), exit->text.end(), [](char ch) {
            // Where char is signed, the bytes of accented letters are negative and would pass for
            // values below 0x20. The cast keeps "é" from counting as a control character.
            const auto byte = static_cast<unsigned char>(ch);
            return (byte < 0x20 && byte != '\n') || byte == 0x7F;
        });
        EXPECT_FALSE(raw_control) << exit->text;
        // C1 characters need a search for the full pair C2 9B. A test on the single byte would not
        // do, as 0x9B is also the second byte of ordinary letters such as "Û", which is C3 9B.
        EXPECT_EQ(exit->text.find("\xc2\x9b"), std::string::npos) << exit->text;
    }
}

// What a command cannot do without is spelled out ahead of [OPTIONS], required options included,
// as in "SLUG ID --order N [OPTIONS]". Brackets mark what may be left out: "me" runs without a
// subcommand, so its COMMANDE is bracketed, while the top level's is not.
TEST(Help, UsageLinesShowWhatACommandNeeds) {
    const struct Case {
        // The words after the program name; empty stands for the top level.
        const char* command;
        const char* usage;
    } cases[] = {
        {"", "Utilisation : talvirune [OPTIONS] COMMANDE"},
        {"me", "Utilisation : talvirune me [OPTIONS] [COMMANDE]"},
        {"login", "Utilisation : talvirune login --email EMAIL --password PASSWORD [OPTIONS]"},
        {"images order", "Utilisation : talvirune images order SLUG ID --order N [OPTIONS]"},
        {"images add", "Utilisation : talvirune images add SLUG --file PATH [OPTIONS]"},
        {"users update", "Utilisation : talvirune users update ID [OPTIONS]"},
        {"help", "Utilisation : talvirune help [COMMANDE...] [OPTIONS]"},
    };
    for (const Case& c : cases) {
        const auto lines = lines_of(help_of(c.command));
        // The usage is the second line of the help, so there must be at least two before it is
        // indexed.
        ASSERT_GE(lines.size(), 2U);
        EXPECT_EQ(lines[1], c.usage);
    }
}

// Every command and group has examples, at the end of its help (the top
// level ends with the output contract), and each example is a command line
// of that command which the parser accepts; it may read the password from
// `printenv VARIABLE |`.
TEST(Help, EveryCommandHasExamplesThatParse) {
    for (const std::string& command : all_commands()) {
        const std::string help = help_of(command);
        const auto examples = section(help, "Exemples :");
        EXPECT_FALSE(examples.empty()) << command;
        // The order of the conditions matters: back() on an empty vector is undefined, so the
        // empty case has to short-circuit first. The top level is let off because its help goes on
        // after the examples. The two spaces are the indent that section leaves off its lines.
        EXPECT_TRUE(examples.empty() || command.empty() || help.ends_with("  " + examples.back() + "\n"))
            << command;
        for (const std::string& line : examples) {
            const std::size_t pipe = line.find(" | ");
            // Skips the three characters of " | ", so "printenv VARIABLE | talvirune login"
            // becomes "talvirune login". An example without a pipe is used whole.
            const std::string example = pipe == std::string::npos ? line : line.substr(pipe + 3);
            EXPECT_TRUE(starts_with(example, "talvirune " + command)) << example;
            const auto words = support::split_words(example);
            // The first word is the program name, which parse does not expect; it takes the words
            // from the command on.
            const auto parsed = parse({words.begin() + 1, words.end()});
            // The other outcome is a ParseExit, so an example that ends in a usage error fails
            // here.
            EXPECT_TRUE(std::holds_alternative<Cli>(parsed)) << example;
        }
    }
}

// The help is read as plain text: no markup, such as backticks, in it.
TEST(Help, IsPlainText) {
    for (const std::string& command : all_commands()) {
        EXPECT_EQ(help_of(command).find('`'), std::string::npos) << command;
    }
}

// Accented words in the first column must not shift the second.
TEST(Help, ColumnsLineUpInCharacters) {
    // Group 1 is the first column: words parted by single spaces. The gap after it needs two
    // spaces or more, which is how "--order N" stays one column while its padding ends it.
    const std::regex row(R"(^(\S+( \S+)*)  +\S.*$)");
    for (const std::string& command : all_commands()) {
        const std::string help = help_of(command);
        for (const char* title : {"Arguments :", "Options :", "Commandes :"}) {
            for (const std::string& line : section(help, title)) {
                std::smatch match;
                if (!std::regex_match(line, match, row)) {
                    continue;  // a name too long, its description on the next line
                }
                // Keeps the name together with its padding, up to where the description starts.
                // match.length counts bytes, which is right for find_first_not_of, as it takes a
                // byte position.
                const std::string first =
                    line.substr(0, line.find_first_not_of(' ', static_cast<std::size_t>(match.length(1))));
                // Counts characters by leaving out UTF-8 continuation bytes, those of the form
                // 10xxxxxx. "é" is C3 A9: C3 counts and A9 does not, giving one character where
                // size() would say two.
                const auto characters =
                    std::count_if(first.begin(), first.end(), [](char c) { return (c & 0xC0) != 0x80; });
                // The added 2 is the indent missing from the section's lines. A name of 10
                // characters must therefore be followed by 18 spaces: 28 and 2 make 30, the column
                // where each description begins.
                EXPECT_EQ(characters + 2, 30) << command << ": " << line;
            }
        }
    }
}

TEST(Help, TopLevelEndsWithTheOutputContractAndTheToken) {
    const std::string help = help_of("");
    // Takes everything from the contract's heading to the end of the help. If the heading is
    // missing, find returns npos and substr throws std::out_of_range, so the test fails here and
    // not on some later part.
    const std::string contract = help.substr(help.find("Sortie : un seul texte JSON sur la sortie standard"));
    for (const char* part : {"  0  succès", "  1  échec", "  2  erreur d'utilisation",
                             "$XDG_CONFIG_HOME/talvirune/token", "~/.config/talvirune/token"}) {
        EXPECT_NE(contract.find(part), std::string::npos) << part;
    }
    // The list of commands must come before the contract; finding its title in this tail would
    // mean the contract is no longer what the help ends with.
    EXPECT_EQ(contract.find("Commandes :"), std::string::npos);
}

}  // namespace
}  // namespace talvirune
