// The command line's definitions: every group and command declared once
// on CLI11 with each fact of its options recorded where it is declared, the
// parse into the typed `Cli`, and `command_tree()`, that tree as data.
#include "args.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <functional>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib.hpp"
#include "messages.hpp"
#include "parser_input.hpp"
#include "text.hpp"
#include "tree_export.hpp"
#include "usage.hpp"

namespace talvirune {
namespace {

// The program as its help and its version line name it.
constexpr const char* kName = "talvirune";
// The macro has to expand to a string literal: adjacent literals are joined at compile time, which
// is what lets the line stay a `constexpr` pointer.
constexpr const char* kVersionLine = "talvirune " TALVIRUNE_VERSION;
constexpr const char* kDescription =
    "CLI TalViRune pour les agents. Chaque commande écrit un objet JSON sur la sortie standard.";
// What every run promises, shown at the end of the top-level help.
constexpr const char* kContract =
    "Sortie : un seul texte JSON sur la sortie standard, puis un saut de ligne.\n"
    "Codes de retour :\n"
    "  0  succès : la valeur JSON de la commande ; l'aide et la version aussi\n"
    "  1  échec : un objet JSON, {\"detail\": \"...\"} ou le refus du service tel qu'il l'a envoyé\n"
    "  2  erreur d'utilisation : rien sur la sortie standard, le message sur la sortie d'erreur\n"
    "Jeton : $XDG_CONFIG_HOME/talvirune/token, sinon ~/.config/talvirune/token.\n"
    "Un XDG_CONFIG_HOME différent par compte permet d'en utiliser plusieurs.\n"
    "Langue : le programme parle français (aide, messages, pages de manuel talvirune(1) et "
    "talvirune-mcp(1)).\n";

// What the help of a field a new listing needs says of it, after its name;
// a change needs none of them.
constexpr std::string_view kNeededNote = ". Obligatoire à la création";

// What a served command promises: it only reads; it changes what exists
// (overwrites, reorders, archives, restores, deletes), which hosts must
// treat as destructive, the same however often repeated; it adds something
// new at each call and changes nothing that was there.
constexpr ToolHints kReads{true, false, true};
// The flags stand in the order the sentence above tells them: only reads, changes what exists,
// same when repeated. Swapping two of them still compiles, so check the order against `ToolHints`
// when adding a set.
constexpr ToolHints kChanges{false, true, true};
// The last flag is false because a repeated call repeats its effect: a second `listings create`
// asks for a second listing, and a second `users send-password-reset` for a second email.
constexpr ToolHints kAdds{false, false, false};

// What the replies of the served commands hold, as their tools say.
constexpr const char* kPageOf =
    "une page : count (le nombre de résultats en tout), limit, offset et results, ";
// Starts with its own " : " because `listing_reply` puts it straight after a noun. The three lists
// below carry no separator, so their callers write " : " themselves.
constexpr const char* kListingFields =
    " : slug, category, title, description, country, department, city, profession, job_type, "
    "start_date, end_date, salary, transaction_type, surface, price, is_active, created_at, updated_at, "
    "images";
constexpr const char* kMessageFields = "id, email, message, phone, created_at";
constexpr const char* kUserFields = "id, email, is_staff, is_active, date_joined";
constexpr const char* kImageFields = "id, order, url";
// The same value `interpret_reply` gives for a 2xx reply with an empty body, so what a tool
// announces for a deletion matches what such a reply is turned into.
constexpr const char* kNoContent = R"({"ok": true})";

// Returns a `std::string`, which is what lets callers write `kPageOf + listing_reply(...)`: with
// "les annonces" the result reads "une page : ... et results, les annonces : slug, category, ...".
std::string listing_reply(const std::string& which) {
    return which + kListingFields;
}

// The parser's own conversion guesses the base from the text ("010" is
// octal 8 to it, "0x10" hexadecimal), so integers are read here, in decimal,
// and handed on as canonical digits that any base reads alike. A 32-bit value
// is read as a signed 64-bit one first, so that "-1" is out of range rather
// than unreadable and "-0" is 0.
template <typename Integer>
CLI::Validator decimal_integer() {
    // The choice of `Reading` below knows just these two types: anything but `std::uint32_t` would
    // be read as unsigned 64-bit, which is wrong for a signed type. Extend that choice before
    // allowing another one here.
    static_assert(std::is_same_v<Integer, std::uint32_t> || std::is_same_v<Integer, std::uint64_t>);
    using Reading = std::conditional_t<std::is_same_v<Integer, std::uint32_t>, std::int64_t, std::uint64_t>;
    // A constant read by value, so the lambda uses it without capturing it. It is 4294967295 for
    // 32 bits and 18446744073709551615 for 64 bits.
    constexpr Integer kMax = std::numeric_limits<Integer>::max();
    return CLI::Validator(
        [](std::string& text) -> std::string {
            // Stays 0 when `from_chars` fails, since a failed conversion leaves its output
            // untouched. The value therefore means nothing until both tests below have passed.
            Reading value = 0;
            const char* end = text.data() + text.size();
            const auto [stop, error] = std::from_chars(text.data(), end, value);
            // Two tests, for two kinds of bad text. "12a" converts 12 and stops at the "a", so
            // `stop` is not the end. The empty text stops where it began, which is also its end,
            // so only the error code reveals it. For a 64-bit option "-1" is refused here too,
            // because an unsigned reading takes no minus sign.
            if (stop != end || error == std::errc::invalid_argument) {
                return texts::fill(texts::kNotDecimal, {in_guillemets(text)});
            }
            // Too many digits for `Reading` give `result_out_of_range` with `stop` at the end, so
            // they pass the first test and are caught here. A 32-bit option given 4294967296 reads
            // well as 64-bit and fails the comparison with `kMax`; "-1" fails the one with 0. The
            // `std::cmp_` functions compare by value, where plain operators would convert a
            // negative number to a large unsigned one.
            if (error == std::errc::result_out_of_range || std::cmp_less(value, 0) ||
                std::cmp_greater(value, kMax)) {
                return texts::fill(texts::kNotInRange, {in_guillemets(text), std::to_string(kMax)});
            }
            // Rewrites the text the parser will convert next: "010" becomes "10" and a 32-bit "-0"
            // becomes "0". The empty string returned after it is how a CLI11 validator reports
            // success; any other text would be the refusal.
            text = std::to_string(value);
            return {};
        },
        "");
}

// Built once, on first use, and shared by the text options. It keeps no state and changes no text,
// so sharing it between options and parsers has no effect on the result.
const CLI::Validator& utf8_text() {
    static const CLI::Validator validator(
        [](std::string& text) -> std::string {
            // An empty text returned means accepted, so an option given an empty value passes.
            // Both branches are spelled as `std::string` because the conditional needs one common
            // type.
            return is_utf8(text) ? std::string() : std::string(texts::kTextNotUtf8);
        },
        "");
    return validator;
}

// The value of an enumerated option: one of `names`, exactly. A refusal
// lists them, and the one meant when the text is a slip away.
CLI::Validator one_of(const std::vector<std::string>& names) {
    // Captures `names` by copy: the option keeps the validator until the parse, long after the
    // vector that `enum_option` built has gone. The last argument is the description CLI11 adds to
    // the option's type name, such as "{a,b}" for the words a and b.
    return CLI::Validator(
        [names](std::string& text) -> std::string {
            // Case and spaces count: "Active" is refused where "active" is a choice. `enum_option`
            // relies on this exactness, as it looks the accepted text up again with the same
            // comparison.
            if (std::find(names.begin(), names.end(), text) != names.end()) {
                return {};
            }
            std::string refusal =
                texts::fill(texts::kNotAChoice, {in_guillemets(text), CLI::detail::join(names, ", ")});
            // The suggestion goes on a line of its own after the list of choices, and is left out
            // when no name is close enough, so that the refusal never ends in an empty line.
            const std::string hint = did_you_mean(text, names);
            return hint.empty() ? refusal : refusal + "\n" + hint;
        },
        "{" + CLI::detail::join(names, ",") + "}");
}

// How many commands hold `app`.
std::size_t depth(const CLI::App& app) {
    // The root counts 0, `me` 1 and `me listings` 2. `chosen_leaf` compares these numbers to
    // prefer the inner of two parsed commands.
    std::size_t levels = 0;
    for (const CLI::App* parent = app.get_parent(); parent != nullptr; parent = parent->get_parent()) {
        ++levels;
    }
    return levels;
}

// The subcommand of `parent` called `name`, if it has one.
const CLI::App* subcommand_named(const CLI::App& parent, const std::string& name) {
    // The empty filter matters: with `{}` CLI11 returns the declared subcommands, whereas the call
    // without an argument returns just those parsed on this command line, among which a name given
    // to `help` would not be found.
    for (const CLI::App* candidate : parent.get_subcommands({})) {
        if (candidate->get_name() == name) {
            return candidate;
        }
    }
    // Null means an unknown name. `run_help_command` tests for it and turns it into a usage error
    // before following the pointer.
    return nullptr;
}

// The command tree, with the storage its options write into.
class Parser {
public:
    Parser();
    // Call it once per object: building the command moves the values out of the leaf's storage, so
    // a second call could start from emptied fields. `Cli::try_parse` makes a new `Parser` each
    // time.
    std::variant<Cli, ParseExit> parse(int argc, const char* const* argv);
    const CLI::App& root() const { return app_; }
    // What the declarations record beside the tree: each command's examples,
    // the facts of an option's value, the commands served as tools.
    const TreeNotes& notes() const { return notes_; }

private:
    // A subcommand that completes a command; `make` builds it from the
    // values its options received.
    struct Leaf {
        // Owned by the tree under `app_`; the pointer serves to ask, after the parse, whether this
        // command was named.
        CLI::App* app;
        // To be called at most once, after the parse: it moves the payload out. Before the parse
        // it would give the fields as they were declared, defaults included.
        std::function<Command()> make;
    };
    // The `help` subcommand of a group and the names given to it.
    struct HelpCommand {
        CLI::App* app;
        CLI::App* group;
        // CLI11 writes the words into this vector through a reference taken when the argument is
        // declared, so a `HelpCommand` must not move afterwards.
        std::vector<std::string> names;
    };

    // The tree's frame: groups, commands, their help subcommands, examples,
    // and what the tools say of them.
    CLI::App& group(const std::string& name, const std::string& about);
    CLI::App& subcommand(CLI::App& parent, const std::string& name, const std::string& about);
    void add_help_command(CLI::App& group);
    void examples(CLI::App& app, std::initializer_list<const char*> command_lines);
    // Leaves `app`, and every command under it, to admins: its help says so.
    void for_admins(CLI::App& app);
    // Serves `app` as a tool that promises `hints`, titled `title`, whose
    // success holds `result`; `description` replaces the command's own where
    // it speaks of the command line.
    void serve(CLI::App& app, ToolHints hints, std::string title, std::string result,
               std::string description = {});

    // Storage for the values of a leaf, wrapped into `Command` by `wrap`.
    template <typename Payload, typename Wrap>
    Payload& leaf(CLI::App& app, Wrap wrap) {
        // On the heap, so that the reference returned stays good while `leaves_` grows and moves
        // its elements: the options declared on this command write through it during the parse.
        // Shared rather than unique because `std::function` demands a callable that can be copied.
        auto payload = std::make_shared<Payload>();
        // The closure keeps the payload alive for as long as the leaf exists. The values are
        // wrapped when `make` runs, not here, since the parse has yet to fill them.
        leaves_.push_back({&app, [payload, wrap] { return Command{wrap(std::move(*payload))}; }});
        return *payload;
    }
    template <typename Group, typename Payload>
    Payload& leaf_of(CLI::App& app) {
        // Wraps twice: a `ListingGet` goes into a `ListingsCommand`, which goes into a `Command`.
        // A command without a group names the same type twice, as in `leaf_of<Logout, Logout>`,
        // and the inner braces then merely move the payload.
        return leaf<Payload>(app, [](Payload payload) { return Group{std::move(payload)}; });
    }

    // Options and arguments, each recording the facts of its value.
    template <typename Enum, std::size_t Count>
    CLI::Option* enum_option(CLI::App& app, const std::string& name, std::optional<Enum>& field,
                             const EnumWord<Enum> (&words)[Count], const std::string& value_name,
                             const std::string& help);
    CLI::Option* bool_option(CLI::App& app, const std::string& name, std::optional<BoolArg>& field,
                             const std::string& help);
    CLI::Option* path_option(CLI::App& app, const std::string& name, std::filesystem::path& field,
                             const std::string& help);
    CLI::Option* text_option(CLI::App& app, const std::string& name, OptionalText& field,
                             const std::string& value_name, const std::string& help);
    CLI::Option* required_text(CLI::App& app, const std::string& name, std::string& field,
                               const std::string& value_name, const std::string& help);
    template <typename Integer, typename Field>
    CLI::Option* integer_option(CLI::App& app, const std::string& name, Field& field,
                                const std::string& value_name, const std::string& help,
                                std::optional<IntegerRange> accepted = std::nullopt);
    // Shows `value`, the one `option` holds unless given, in its help.
    CLI::Option* with_default(CLI::Option* option, std::uint64_t value);
    // Records that the command checks the text of `option` for `format`.
    CLI::Option* with_format(CLI::Option* option, ValueFormat format);
    CLI::Option* id_argument(CLI::App& app, std::uint64_t& field, const std::string& help);
    CLI::Option* slug_argument(CLI::App& app, std::string& field, const std::string& help);

    // The options several commands share.
    void add_page_args(CLI::App& app, PageArgs& page);
    void add_listing_search(CLI::App& app, ListingSearch& search);
    void add_listing_fields(CLI::App& app, ListingFields& fields, BodyMode mode);
    void note_needed_fields(CLI::App& app, BodyMode mode);

    // The commands, group by group, in the order the help lists them.
    void define_sign_in();
    void define_me();
    void define_listings();
    void define_listing_list(CLI::App& listings);
    void define_listing_get(CLI::App& listings);
    void define_listing_create(CLI::App& listings);
    void define_listing_update(CLI::App& listings);
    void define_listing_archive(CLI::App& listings);
    void define_listing_restore(CLI::App& listings);
    void define_listing_delete(CLI::App& listings);
    void define_images();
    void define_contact();
    void define_messages();
    void define_tracking();
    void define_users();
    void define_user_list(CLI::App& users);
    void define_user_get(CLI::App& users);
    void define_user_create(CLI::App& users);
    void define_user_update(CLI::App& users);
    void define_user_send_password_reset(CLI::App& users);

    // After the parse: the help asked for, or the command given.
    std::optional<ParseExit> run_help_command() const;
    const Leaf* chosen_leaf() const;

    // Owns every subcommand and option of the tree. The members below refer to them by address, so
    // this one comes first and is destroyed last.
    CLI::App app_{kDescription, kName};
    std::vector<Leaf> leaves_;
    // Held by pointer so that growth of the vector moves the pointers and not the objects: the
    // `names` of each one is bound to a CLI11 argument.
    std::vector<std::unique_ptr<HelpCommand>> help_commands_;
    // Keyed by the addresses of the commands and options, so it has a meaning only together with
    // the `app_` of the same `Parser`.
    TreeNotes notes_;
};

// Declares the whole tree, so that a built `Parser` is ready both to parse and to be described.
// The `define_` calls run in the order the help is to show, and the root's own help command and
// footer come after them.
Parser::Parser() {
    // Set before any subcommand exists: each copies them from its parent.
    app_.formatter(help_formatter());
    app_.set_help_flag("-h,--help", "Affiche cette aide");
    app_.set_version_flag("-V,--version", kVersionLine, "Affiche le nom et la version du programme");
    // Exactly one subcommand: without any, or with two, CLI11 throws and `parse` reports a usage
    // error.
    app_.require_subcommand(1);
    define_sign_in();
    define_me();
    define_listings();
    define_images();
    define_contact();
    define_messages();
    define_tracking();
    define_users();
    add_help_command(app_);
    // Set after the commands are declared, because CLI11 gives a new subcommand the footer its
    // parent has at that moment. Set earlier, these examples would also close the help of commands
    // that have none of their own, such as `help`.
    examples(app_, {"printenv AGENT_PASSWORD | talvirune login --email moi@example.fr --password -",
                    "talvirune me", "talvirune listings list --city Lyon --since 7d",
                    "talvirune listings get remplacement-osteopathe-a-toulouse"});
    // Setting a footer replaces the old one, so the text that `examples` just wrote is read back
    // and the contract added after a blank line. Calling `examples` on the root after this would
    // drop the contract.
    app_.footer(app_.get_footer() + "\n\n" + kContract);
}

// For commands that do nothing by themselves: naming the group alone is a usage error. `me` is not
// made with it, since it is a command in its own right as well.
CLI::App& Parser::group(const std::string& name, const std::string& about) {
    CLI::App& created = subcommand(app_, name, about);
    created.require_subcommand(1);
    return created;
}

// The parent owns what is created, so the reference holds as long as the tree does; callers may
// keep its address, as the leaves and the notes do.
CLI::App& Parser::subcommand(CLI::App& parent, const std::string& name, const std::string& about) {
    return *parent.add_subcommand(name, about);
}

void Parser::add_help_command(CLI::App& group) {
    CLI::App& app = subcommand(group, "help", "Affiche cette aide, ou celle de la commande nommée");
    // Made on the heap before the argument is declared, because the next line binds `names` by
    // reference. Moving the `unique_ptr` into the list afterwards leaves the object where it is.
    // `names` takes several words: `talvirune help me listings` fills it with "me" and "listings".
    auto command = std::make_unique<HelpCommand>(HelpCommand{&app, &group, {}});
    app.add_option("command", command->names, "Commande dont afficher l'aide")->type_name("COMMANDE");
    help_commands_.push_back(std::move(command));
}

// Command lines that work as shown, for the help footer of `app` and the
// manual page; a line may read the password from `printenv VARIABLE |`.
void Parser::examples(CLI::App& app, std::initializer_list<const char*> command_lines) {
    // Creates the entry on first use and appends to it, while the footer below is replaced. Call
    // this once per command, or the notes would hold more lines than the help shows.
    std::vector<std::string>& lines = notes_.examples[&app];
    std::string footer = "Exemples :";
    for (const char* line : command_lines) {
        lines.emplace_back(line);
        footer += std::string("\n  ") + line;
    }
    app.footer(footer);
}

// Extends the description the command already has, so it comes after `subcommand`, once per
// command: a second call would repeat the note. The ". " is added here, which is why the
// descriptions are written without a final full stop. Just `app` itself is recorded; for a group
// such as `messages`, the commands under it are not marked one by one.
void Parser::for_admins(CLI::App& app) {
    app.description(app.get_description() + ". " + std::string(kAdminOnly));
    notes_.admin_only.insert(&app);
}

// The parameters end with `result, description`, while `ToolFacts` takes `description` before
// `result`. Both are strings, so a mix-up compiles. An empty `description` leaves the command's
// own in use, and a second call for the same command replaces the first.
void Parser::serve(CLI::App& app, ToolHints hints, std::string title, std::string result,
                   std::string description) {
    notes_.tools[&app] = ToolFacts{hints, std::move(title), std::move(description), std::move(result)};
}

// An enumerated option: the text must equal one of the `words` exactly.
template <typename Enum, std::size_t Count>
CLI::Option* Parser::enum_option(CLI::App& app, const std::string& name, std::optional<Enum>& field,
                                 const EnumWord<Enum> (&words)[Count], const std::string& value_name,
                                 const std::string& help) {
    // The words as owned strings, wanted twice: recorded as the option's choices, and handed to
    // the validator, which copies them.
    std::vector<std::string> texts;
    texts.reserve(Count);
    for (const EnumWord<Enum>& entry : words) {
        texts.emplace_back(entry.word);
    }
    // CLI11 calls this function with the text, as it cannot turn a word into the enumerated value
    // by itself. It is not called for an option left out, whose `field` stays empty. `field` and
    // `words` are captured by reference: the first lies in the leaf's payload, and the second must
    // be a table that outlives the parser, never a local array.
    CLI::Option* option = app.add_option_function<std::string>(
        name,
        [&field, &words](const std::string& text) {
            // The check declared below runs before this function, so one of the words matches; the
            // loop has no refusal of its own for the other case.
            for (const EnumWord<Enum>& entry : words) {
                if (entry.word == text) {
                    field = entry.value;
                    return;
                }
            }
        },
        help);
    notes_.values[option].kind = ValueKind::Choice;
    notes_.values[option].choices = texts;
    // `check` keeps the text as given, which suffices since `one_of` changes nothing.
    return option->type_name(value_name)->check(one_of(texts));
}

CLI::Option* Parser::bool_option(CLI::App& app, const std::string& name, std::optional<BoolArg>& field,
                                 const std::string& help) {
    CLI::Option* option = enum_option(app, name, field, kBoolWords, "BOOL", help);
    // Comes after `enum_option`, which has just recorded the kind as `Choice`; the other way
    // round, that would win. The list of accepted words stays recorded. As the field is optional,
    // `--is-active false` remains distinct from not giving the option at all.
    notes_.values[option].kind = ValueKind::Boolean;
    return option;
}

// A path is any byte string: no UTF-8 check.
CLI::Option* Parser::path_option(CLI::App& app, const std::string& name, std::filesystem::path& field,
                                 const std::string& help) {
    CLI::Option* option = app.add_option(name, field, help)->type_name("PATH");
    notes_.values[option].kind = ValueKind::Path;
    return option;
}

CLI::Option* Parser::text_option(CLI::App& app, const std::string& name, OptionalText& field,
                                 const std::string& value_name, const std::string& help) {
    // The text goes to the command as typed; only its encoding is checked here. Dates, prices and
    // slugs use this too, and what they must look like is merely recorded, by `with_format`.
    CLI::Option* option = app.add_option(name, field, help)->type_name(value_name)->check(utf8_text());
    notes_.values[option].kind = ValueKind::Text;
    return option;
}

CLI::Option* Parser::required_text(CLI::App& app, const std::string& name, std::string& field,
                                   const std::string& value_name, const std::string& help) {
    // Serves options and arguments alike: CLI11 takes a name with dashes, "--email", as an option,
    // and one without, "slug", as a positional argument.
    CLI::Option* option = app.add_option(name, field, help)->type_name(value_name)->check(utf8_text());
    notes_.values[option].kind = ValueKind::Text;
    return option->required();
}

// An option or argument of the integer kind `Integer` stored in `field`,
// which the command accepts within `accepted`, else within all `Integer`
// holds.
template <typename Integer, typename Field>
CLI::Option* Parser::integer_option(CLI::App& app, const std::string& name, Field& field,
                                    const std::string& value_name, const std::string& help,
                                    std::optional<IntegerRange> accepted) {
    // `transform` and not `check`: CLI11 discards the changes a checking validator makes, and
    // `decimal_integer` works by rewriting the text. With `check`, "010" would reach CLI11's own
    // conversion unchanged and be read as octal 8.
    CLI::Option* option =
        app.add_option(name, field, help)->type_name(value_name)->transform(decimal_integer<Integer>());
    // A reference into the notes, so the assignments below fill the entry itself. `minimum` is not
    // set and keeps the default of its type.
    DeclaredValue& declared = notes_.values[option];
    declared.kind = ValueKind::Integer;
    declared.maximum = std::numeric_limits<Integer>::max();
    // Recorded, not enforced here. For `--limit` the parser takes up to 4294967295 while
    // `accepted` says `kPageLimitMin` to `kPageLimitMax`; without a narrower range both bounds are
    // those of the type.
    declared.accepted = accepted.value_or(IntegerRange{declared.minimum, declared.maximum});
    return option;
}

CLI::Option* Parser::with_default(CLI::Option* option, std::uint64_t value) {
    notes_.values[option].integer_default = value;
    // CLI11 reads the default from the bound variable as it is now, so the field must already hold
    // it when the option is declared. Callers pass that same field as `value`, which keeps the
    // recorded default and the one in the help equal.
    return option->capture_default_str();
}

CLI::Option* Parser::with_format(CLI::Option* option, ValueFormat format) {
    // Tells those who read the notes what the text should look like; it adds no validator, so a
    // badly formed date passes the parse.
    notes_.values[option].format = format;
    return option;
}

CLI::Option* Parser::id_argument(CLI::App& app, std::uint64_t& field, const std::string& help) {
    // Identifiers use the full 64 bits, so "-1" is refused as unreadable here, whereas a 32-bit
    // option calls it out of range.
    return integer_option<std::uint64_t>(app, "id", field, "ID", help)->required();
}

CLI::Option* Parser::slug_argument(CLI::App& app, std::string& field, const std::string& help) {
    // The parser requires a slug and checks its encoding, and looks at nothing else in it.
    return required_text(app, "slug", field, "SLUG", help);
}

// The parser reads any `limit` a 32-bit integer holds; the command refuses
// one past its range with a message of its own.
void Parser::add_page_args(CLI::App& app, PageArgs& page) {
    with_default(
        integer_option<std::uint32_t>(app, "--limit", page.limit, "N",
                                      "Nombre de résultats, entier de " + std::to_string(kPageLimitMin) +
                                          " à " + std::to_string(kPageLimitMax),
                                      IntegerRange{kPageLimitMin, kPageLimitMax}),
        page.limit);
    // No range is given, so what is recorded as accepted is everything a 32-bit integer holds.
    with_default(integer_option<std::uint32_t>(app, "--offset", page.offset, "N",
                                               "Nombre de résultats sautés, entier à partir de 0"),
                 page.offset);
}

void Parser::add_listing_search(CLI::App& app, ListingSearch& search) {
    // First, so that `--limit` and `--offset` head the options of a search: they are listed in the
    // order they are declared.
    add_page_args(app, search.page);
    text_option(app, "--category", search.category, "SLUG",
                "Slug de catégorie. Exemples : offre-demploi-remplacement, locaux, materiel, autres");
    text_option(app, "--profession", search.profession, "SLUG", "Slug de profession. Exemple : osteopathe");
    text_option(app, "--department", search.department, "SLUG",
                "Slug de département. Exemple : haute-garonne");
    text_option(app, "--country", search.country, "SLUG",
                "Slug de pays. Exemples : france, belgique, suisse");
    text_option(app, "--city", search.city, "TEXT", "Ville, recherche partielle");
    text_option(app, "--q", search.q, "TEXT",
                "Recherche dans le titre et la ville. Un admin cherche aussi dans l'email");
    with_format(text_option(app, "--since", search.since, "DURATION",
                            "Annonces postées il y a moins de cette durée. Format : 30m, 12h ou 7d"),
                ValueFormat::Duration);
    with_format(text_option(app, "--created-after", search.created_after, "DATETIME",
                            "Date-heure ISO 8601 inclusive. Exemple : 2026-09-01T00:00:00+02:00"),
                ValueFormat::DateTime);
    with_format(text_option(app, "--created-before", search.created_before, "DATETIME",
                            "Date-heure ISO 8601 inclusive. Exemple : 2026-09-26T23:59:59+02:00"),
                ValueFormat::DateTime);
}

void Parser::add_listing_fields(CLI::App& app, ListingFields& fields, BodyMode mode) {
    // None of these options is required by CLI11, not even for a creation; what a new listing
    // needs is recorded at the end. The words ". Obligatoire à la création" must stay letter for
    // letter those of `kNeededNote`, or the note will not be found and removed for a change.
    text_option(app, "--category", fields.category, "SLUG",
                "Slug de catégorie. Obligatoire à la création. Exemples : "
                "offre-demploi-remplacement, locaux, materiel, autres");
    text_option(app, "--title", fields.title, "TEXT", "Titre, 200 caractères maximum");
    text_option(app, "--description", fields.description, "TEXT", "Description. Obligatoire à la création");
    text_option(app, "--country", fields.country, "SLUG",
                "Slug de pays. Obligatoire à la création. Exemples : france, belgique, suisse");
    text_option(app, "--department", fields.department, "SLUG",
                "Slug de département. Obligatoire pour la France. Exemple : haute-garonne");
    text_option(app, "--city", fields.city, "TEXT",
                "Ville, 100 caractères maximum. Obligatoire à la création");
    text_option(app, "--email", fields.email, "EMAIL", "Email de contact. Obligatoire à la création");
    text_option(app, "--profession", fields.profession, "SLUG", "Slug de profession. Exemple : osteopathe");
    text_option(app, "--job-type", fields.job_type, "TEXT",
                "Type de contrat, 50 caractères maximum. Obligatoire pour "
                "offre-demploi-remplacement. Exemple : Remplacement");
    with_format(
        text_option(app, "--start-date", fields.start_date, "DATE",
                    "Date de début. Format : YYYY-MM-DD. À donner avec --end-date, ou aucune des deux"),
        ValueFormat::Date);
    with_format(
        text_option(app, "--end-date", fields.end_date, "DATE",
                    "Date de fin. Format : YYYY-MM-DD. À donner avec --start-date, ou aucune des deux"),
        ValueFormat::Date);
    text_option(app, "--salary", fields.salary, "TEXT",
                "Rémunération, 100 caractères maximum. Exemple : 50€/h");
    text_option(app, "--transaction-type", fields.transaction_type, "TEXT",
                "Type de transaction, 50 caractères maximum. Obligatoire pour locaux. Exemple : "
                "Location");
    integer_option<std::uint32_t>(app, "--surface", fields.surface, "N",
                                  "Surface en m², entier à partir de 0");
    with_format(text_option(app, "--price", fields.price, "NUMBER", "Prix. Exemple : 1200.50"),
                ValueFormat::Price);
    text_option(app, "--phone", fields.phone, "TEXT", "Téléphone, 20 caractères maximum");
    // Has to come last: it looks options up by name, and CLI11 throws when one is not declared
    // yet.
    note_needed_fields(app, mode);
}

// Marks the fields a new listing needs; for a change, takes the note that
// says so out of their tools' help.
void Parser::note_needed_fields(CLI::App& app, BodyMode mode) {
    for (const NeededField& needed : kNeededToCreate) {
        // Throws `CLI::OptionNotFound` if the name is not declared on `app`. An option renamed in
        // `add_listing_fields` must therefore be renamed in `kNeededToCreate` too, or building any
        // `Parser` fails.
        CLI::Option* option = app.get_option(needed.option);
        if (mode == BodyMode::Create) {
            // Recorded for the readers of the notes rather than set on CLI11, so the parse itself
            // lets a creation through without the field.
            notes_.values[option].needed = true;
        } else if (std::string help = option->get_description();
                   help.find(kNeededNote) != std::string::npos) {
            // The help is shared with creation; a model changing a listing
            // would take the note for its own.
            help.erase(help.find(kNeededNote), kNeededNote.size());
            // For `--category`, "Slug de catégorie. Obligatoire à la création. Exemples : ..."
            // becomes "Slug de catégorie. Exemples : ...". Only the tool's copy changes; the
            // command line keeps the full help. An option whose help lacks the note gets no entry
            // here.
            notes_.values[option].tool_help = std::move(help);
        }
    }
}

// Neither is served as a tool: a password should not pass through a model,
// and the server uses the token that `login` saved.
void Parser::define_sign_in() {
    CLI::App& login = subcommand(
        app_, "login", "Enregistre le jeton dans ~/.config/talvirune/token. À lancer une seule fois");
    // Bound by reference to the stored payload. Writing `auto` without `&` would make a copy, and
    // the options would fill a local variable that is gone before the parse.
    auto& login_args = leaf_of<LoginArgs, LoginArgs>(login);
    required_text(login, "--email", login_args.email, "EMAIL", "Adresse email du compte");
    required_text(login, "--password", login_args.password, "PASSWORD",
                  "Mot de passe. Il n'est pas enregistré. Avec -, il est lu sur la première ligne de "
                  "l'entrée standard, hors de la liste des processus : à préférer pour les agents");
    examples(login, {"talvirune login --email moi@example.fr --password 'secret'",
                     "printenv AGENT_PASSWORD | talvirune login --email moi@example.fr --password -"});

    CLI::App& logout = subcommand(app_, "logout", "Révoque le jeton et supprime le fichier local");
    // There are no values to store, but the call is still needed: it registers the leaf, without
    // which `chosen_leaf` could not find `logout`.
    leaf_of<Logout, Logout>(logout);
    examples(logout, {"talvirune logout"});
}

void Parser::define_me() {
    CLI::App& me = subcommand(app_, "me", "Compte connecté. me listings liste ses annonces actives");
    // Zero or one subcommand: `talvirune me` is complete alone, and `me listings` or `me help` may
    // follow.
    me.require_subcommand(0, 1);
    CLI::App& me_listings = subcommand(me, "listings", "Annonces actives du compte connecté");
    // Uses `leaf` with its own wrapping because there is one level more than `leaf_of` handles:
    // the listings go into a `MeCommand`, that into a `Me`, and that into the `Command`.
    auto& me_search =
        leaf<MeListings>(me_listings, [](MeListings value) { return Me{MeCommand{std::move(value)}}; });
    add_listing_search(me_listings, me_search.search);
    examples(me_listings, {"talvirune me listings", "talvirune me listings --since 7d --limit 5"});
    serve(me_listings, kReads, "Mes annonces actives", kPageOf + listing_reply("les annonces"));
    add_help_command(me);
    examples(me, {"talvirune me", "talvirune me listings"});
    // Replaces the description because the command's own names `me listings` as typed on a command
    // line, while a model has to call the tool `me_listings`.
    serve(me, kReads, "Compte connecté", std::string("le compte : ") + kUserFields,
          "Compte connecté. Ses annonces actives : me_listings");
    // A bare `me` gives a default-made `Me`. On `me listings` both leaves count as parsed, and
    // `chosen_leaf` takes the deeper one, so it does not matter that this one is registered
    // second.
    leaf_of<Me, Me>(me);
}

void Parser::define_listings() {
    CLI::App& listings = group("listings", "Annonces");
    define_listing_list(listings);
    define_listing_get(listings);
    define_listing_create(listings);
    define_listing_update(listings);
    define_listing_archive(listings);
    define_listing_restore(listings);
    define_listing_delete(listings);
    // Before the group's examples, for the reason the root has: a `help` command created after
    // them would take them over as its own footer. The other groups keep the same order.
    add_help_command(listings);
    examples(listings, {"talvirune listings list --category locaux",
                        "talvirune listings get remplacement-osteopathe-a-toulouse"});
}

void Parser::define_listing_list(CLI::App& listings) {
    CLI::App& list = subcommand(
        listings, "list",
        "Liste les annonces. Un compte ne voit que les actives. Un admin les voit toutes par défaut");
    auto& list_args = leaf_of<ListingsCommand, ListingList>(list);
    add_listing_search(list, list_args.search);
    // The help reserves this option to admins, but `for_admins` is not called, since it would mark
    // the whole command and `list` is open to other accounts.
    enum_option(list, "--status", list_args.status, kStatusWords, "STATUS",
                "Filtre de visibilité. Valeurs : active, archived, all. Réservé à un admin");
    bool_option(list, "--is-external", list_args.is_external, "true ou false. Réservé à un admin");
    examples(list, {"talvirune listings list --city Lyon --since 7d",
                    "talvirune listings list --category locaux --limit 100 --offset 100"});
    serve(list, kReads, "Lister les annonces", kPageOf + listing_reply("les annonces"));
}

void Parser::define_listing_get(CLI::App& listings) {
    CLI::App& get = subcommand(listings, "get",
                               "Détail d'une annonce. Email, téléphone et désactivation réservés à un admin");
    // The payload is made inside the call and only its `slug` is passed on. That is enough: the
    // leaf keeps the payload alive, so the reference stays valid up to the parse.
    slug_argument(get, leaf_of<ListingsCommand, ListingGet>(get).slug,
                  "Slug de l'annonce, comme dans /annonces/{slug}/");
    examples(get, {"talvirune listings get remplacement-osteopathe-a-toulouse"});
    serve(get, kReads, "Détail d'une annonce",
          listing_reply("l'annonce") +
              ", et pour un admin email, phone, is_external, deactivated_at, user_email");
}

void Parser::define_listing_create(CLI::App& listings) {
    CLI::App& create = subcommand(listings, "create", "Crée une annonce");
    add_listing_fields(create, leaf_of<ListingsCommand, ListingCreate>(create).fields, BodyMode::Create);
    examples(create, {"talvirune listings create --category materiel --title 'Table de massage' "
                      "--description 'Très bon état' --country france --department rhone --city Lyon "
                      "--email moi@example.fr --price 250"});
    serve(create, kAdds, "Créer une annonce", listing_reply("l'annonce créée"));
}

void Parser::define_listing_update(CLI::App& listings) {
    CLI::App& update =
        subcommand(listings, "update", "Modifie les champs donnés. Les autres restent inchangés");
    auto& update_args = leaf_of<ListingsCommand, ListingUpdate>(update);
    slug_argument(update, update_args.slug, "Slug de l'annonce à modifier");
    // The same options as for a creation, in the mode that records none as needed and takes the
    // note about creation out of the tool's help.
    add_listing_fields(update, update_args.fields, BodyMode::Update);
    bool_option(update, "--is-active", update_args.is_active, "true ou false. Réservé à un admin");
    bool_option(update, "--is-external", update_args.is_external, "true ou false. Réservé à un admin");
    text_option(update, "--user-email", update_args.user_email, "EMAIL",
                "Email du compte propriétaire. Réservé à un admin. Chaîne vide pour détacher le compte");
    examples(update,
             {"talvirune listings update table-de-massage --price 200",
              "talvirune listings update table-de-massage --start-date 2026-10-01 --end-date 2026-10-31"});
    serve(update, kChanges, "Modifier une annonce", listing_reply("l'annonce modifiée"));
}

void Parser::define_listing_archive(CLI::App& listings) {
    CLI::App& archive =
        subcommand(listings, "archive", "Archive l'annonce (is_active=false). Déjà archivée : succès");
    slug_argument(archive, leaf_of<ListingsCommand, ListingArchive>(archive).slug, "Slug de l'annonce");
    examples(archive, {"talvirune listings archive table-de-massage"});
    // Counted as a change that may be repeated: archiving a listing that is already archived
    // succeeds, as the description says.
    serve(archive, kChanges, "Archiver une annonce", listing_reply("l'annonce archivée"));
}

void Parser::define_listing_restore(CLI::App& listings) {
    CLI::App& restore = subcommand(listings, "restore", "Réactive une annonce archivée");
    for_admins(restore);
    slug_argument(restore, leaf_of<ListingsCommand, ListingRestore>(restore).slug, "Slug de l'annonce");
    examples(restore, {"talvirune listings restore table-de-massage"});
    serve(restore, kChanges, "Réactiver une annonce", listing_reply("l'annonce réactivée"));
}

void Parser::define_listing_delete(CLI::App& listings) {
    CLI::App& remove = subcommand(listings, "delete", "Supprime définitivement l'annonce et ses images");
    for_admins(remove);
    slug_argument(remove, leaf_of<ListingsCommand, ListingDelete>(remove).slug, "Slug de l'annonce");
    examples(remove, {"talvirune listings delete collaboration-kinesitherapeute-a-geneve"});
    serve(remove, kChanges, "Supprimer une annonce", kNoContent);
}

void Parser::define_images() {
    CLI::App& images = group("images", "Images d'une annonce");

    CLI::App& add =
        subcommand(images, "add", "Ajoute une image. Le serveur la redimensionne (max 2000 px, JPEG)");
    auto& add_args = leaf_of<ImagesCommand, ImageAdd>(add);
    slug_argument(add, add_args.slug, "Slug de l'annonce");
    // `path_option` leaves the option optional, so the requirement is added here, unlike
    // `required_text`, which brings its own.
    path_option(add, "--file", add_args.file, "Chemin du fichier image")->required();
    examples(add, {"talvirune images add table-de-massage --file photo.jpg"});
    serve(add, kAdds, "Ajouter une image à une annonce", std::string("la nouvelle image : ") + kImageFields);

    CLI::App& order = subcommand(images, "order", "Change l'ordre d'affichage. 0 = première image");
    auto& order_args = leaf_of<ImagesCommand, ImageOrder>(order);
    slug_argument(order, order_args.slug, "Slug de l'annonce");
    // Arguments without dashes are filled in the order they are declared: in `images order
    // table-de-massage 1 --order 0` the slug takes the first word and the id the second.
    // Exchanging the two declarations would change the command line.
    id_argument(order, order_args.id, "Identifiant de l'image");
    integer_option<std::uint32_t>(order, "--order", order_args.order, "N", "Entier à partir de 0")
        ->required();
    examples(order, {"talvirune images order table-de-massage 1 --order 0"});
    serve(order, kChanges, "Changer l'ordre d'une image",
          std::string("les images de l'annonce dans l'ordre d'affichage : ") + kImageFields);

    CLI::App& remove = subcommand(images, "delete", "Supprime une image de cette annonce");
    auto& delete_args = leaf_of<ImagesCommand, ImageDelete>(remove);
    slug_argument(remove, delete_args.slug, "Slug de l'annonce");
    id_argument(remove, delete_args.id, "Identifiant de l'image");
    examples(remove, {"talvirune images delete table-de-massage 1"});
    serve(remove, kChanges, "Supprimer une image", kNoContent);

    add_help_command(images);
    examples(images, {"talvirune images add table-de-massage --file photo.jpg"});
}

void Parser::define_contact() {
    CLI::App& contact = group("contact", "Envoie un message de contact");
    CLI::App& send = subcommand(contact, "send", "Crée un message de contact");
    auto& send_args = leaf_of<ContactCommand, ContactSend>(send);
    required_text(send, "--email", send_args.email, "EMAIL", "Email de l'expéditeur");
    required_text(send, "--message", send_args.message, "TEXT", "Texte du message");
    text_option(send, "--phone", send_args.phone, "TEXT", "Téléphone, 20 caractères maximum");
    examples(send, {"talvirune contact send --email moi@example.fr --message 'Bonjour, je suis "
                    "intéressé par votre annonce.' --phone 0600000000"});
    serve(send, kAdds, "Envoyer un message de contact", std::string("le message créé : ") + kMessageFields);
    add_help_command(contact);
    examples(contact, {"talvirune contact send --email moi@example.fr --message 'Bonjour'"});
}

void Parser::define_messages() {
    CLI::App& messages = group("messages", "Messages de contact reçus");
    // Marks the group once, before its commands; they need no call of their own.
    for_admins(messages);
    CLI::App& list = subcommand(messages, "list", "Liste les messages, du plus récent au plus ancien");
    add_page_args(list, leaf_of<MessagesCommand, MessageList>(list).page);
    examples(list, {"talvirune messages list", "talvirune messages list --limit 100 --offset 100"});
    // `kPageOf` is a plain pointer and two of those cannot be added, so the literal after it is
    // made a `std::string` first.
    serve(list, kReads, "Lister les messages de contact",
          kPageOf + std::string("les messages : ") + kMessageFields);
    CLI::App& get = subcommand(messages, "get", "Détail d'un message");
    id_argument(get, leaf_of<MessagesCommand, MessageGet>(get).id, "Identifiant du message");
    examples(get, {"talvirune messages get 2"});
    serve(get, kReads, "Détail d'un message de contact", std::string("le message : ") + kMessageFields);
    CLI::App& remove = subcommand(messages, "delete", "Supprime un message");
    id_argument(remove, leaf_of<MessagesCommand, MessageDelete>(remove).id, "Identifiant du message");
    examples(remove, {"talvirune messages delete 2"});
    serve(remove, kChanges, "Supprimer un message de contact", kNoContent);
    add_help_command(messages);
    examples(messages, {"talvirune messages list", "talvirune messages get 2"});
}

void Parser::define_tracking() {
    CLI::App& tracking = group("tracking", "Révélations de contact faites sur le site");
    for_admins(tracking);
    CLI::App& list = subcommand(tracking, "list", "Liste les révélations de contact");
    auto& list_args = leaf_of<TrackingCommand, TrackingList>(list);
    add_page_args(list, list_args.page);
    text_option(list, "--listing", list_args.listing, "SLUG", "Slug de l'annonce");
    examples(list, {"talvirune tracking list", "talvirune tracking list --listing table-de-massage"});
    serve(list, kReads, "Lister les révélations de contact",
          kPageOf + std::string("les révélations, de la plus récente à la plus ancienne : "
                                "id, listing, user_email, kind, created_at"));
    add_help_command(tracking);
    examples(tracking, {"talvirune tracking list"});
}

void Parser::define_users() {
    CLI::App& users = group("users", "Comptes utilisateurs");
    for_admins(users);
    define_user_list(users);
    define_user_get(users);
    define_user_create(users);
    define_user_update(users);
    define_user_send_password_reset(users);
    add_help_command(users);
    examples(users, {"talvirune users list --q example.fr", "talvirune users get 3"});
}

void Parser::define_user_list(CLI::App& users) {
    CLI::App& list = subcommand(users, "list", "Recherche des comptes par email");
    auto& list_args = leaf_of<UsersCommand, UserList>(list);
    add_page_args(list, list_args.page);
    text_option(list, "--q", list_args.q, "TEXT", "Fragment d'email");
    examples(list, {"talvirune users list --q example.fr", "talvirune users list --limit 100 --offset 100"});
    serve(list, kReads, "Rechercher des comptes", kPageOf + std::string("les comptes : ") + kUserFields);
}

void Parser::define_user_get(CLI::App& users) {
    CLI::App& get = subcommand(users, "get", "Fiche d'un compte et ses annonces");
    id_argument(get, leaf_of<UsersCommand, UserGet>(get).id, "Identifiant du compte");
    examples(get, {"talvirune users get 3"});
    serve(get, kReads, "Fiche d'un compte",
          std::string("le compte : ") + kUserFields + ", et listings, ses annonces : slug, title, is_active");
}

void Parser::define_user_create(CLI::App& users) {
    CLI::App& create = subcommand(users, "create", "Crée un compte et envoie l'email de vérification");
    auto& create_args = leaf_of<UsersCommand, UserCreate>(create);
    required_text(create, "--email", create_args.email, "EMAIL", "Adresse email");
    // On the command line the password stays required, as `required_text` makes it. The mark is
    // for the tool, whose description below says that a random password is used, so none has to
    // pass through a model.
    notes_
        .values[required_text(create, "--password", create_args.password, "PASSWORD",
                              "Mot de passe initial. Avec -, il est lu sur la première ligne de l'entrée "
                              "standard, hors de la liste des processus : à préférer pour les agents")]
        .made_by_server = true;
    examples(create, {"talvirune users create --email nouveau@example.fr --password 'mot-de-passe-initial'"});
    // This description names the next tool to call because the initial password is seen by nobody:
    // without the reset email the holder of the account could not sign in.
    serve(create, kAdds, "Créer un compte", std::string("le compte créé : ") + kUserFields,
          "Crée un compte, avec un mot de passe initial aléatoire que personne ne voit, et envoie l'email de "
          "vérification. Appeler ensuite users_send_password_reset avec l'id du compte créé : son titulaire "
          "choisira son mot de passe");
}

void Parser::define_user_update(CLI::App& users) {
    CLI::App& update = subcommand(users, "update", "Modifie is_active et is_staff");
    auto& update_args = leaf_of<UsersCommand, UserUpdate>(update);
    id_argument(update, update_args.id, "Identifiant du compte");
    bool_option(update, "--is-active", update_args.is_active, "true ou false");
    bool_option(update, "--is-staff", update_args.is_staff, "true ou false");
    examples(update,
             {"talvirune users update 3 --is-active false", "talvirune users update 3 --is-staff true"});
    serve(update, kChanges, "Modifier un compte", std::string("le compte modifié : ") + kUserFields);
}

void Parser::define_user_send_password_reset(CLI::App& users) {
    CLI::App& reset =
        subcommand(users, "send-password-reset", "Envoie l'email de réinitialisation du mot de passe");
    id_argument(reset, leaf_of<UsersCommand, UserSendPasswordReset>(reset).id, "Identifiant du compte");
    examples(reset, {"talvirune users send-password-reset 3"});
    // Counted as an addition, not a change: each call asks for one more email, so a host must not
    // treat a repeat as harmless.
    serve(reset, kAdds, "Envoyer l'email de réinitialisation du mot de passe", kNoContent);
}

// Ends in one of two ways: a typed `Cli`, or a `ParseExit` with a code and a text. The order of
// the steps decides which message wins: first what CLI11 refuses, then an extra argument, then the
// help asked for, and last the command.
std::variant<Cli, ParseExit> Parser::parse(int argc, const char* const* argv) {
    const ParserInput input = parser_input(app_, argc, argv);
    try {
        // CLI11 reads the words from the back.
        app_.parse(std::vector<std::string>(input.words.rbegin(), input.words.rend()));
    } catch (const CLI::ParseError& error) {
        // `--help` and `--version` arrive here too: CLI11 signals them by exceptions derived from
        // `ParseError`. The extra argument goes along so that one function settles what to report
        // when both exist.
        return usage_error(app_, error, input.extra_argument);
    }
    // The parse succeeded on the words kept, but one argument was set aside as extra. It is tested
    // before the help and the command, so neither goes ahead on a line that holds one.
    if (input.extra_argument) {
        return usage_exit(*input.extra_argument);
    }
    // Before the search for a leaf: on `talvirune me help`, `me` is parsed and is a leaf, so the
    // other order would run `me` instead of showing its help.
    if (auto help = run_help_command()) {
        return *help;
    }
    if (const Leaf* chosen = chosen_leaf()) {
        // Moves the values out of the leaf, so the result owns them and does not refer back to
        // this parser.
        return Cli{chosen->make()};
    }
    // Reached when neither a help command nor a leaf was parsed. The groups and the root demand a
    // subcommand, so this is a fallback, which gives the usage code 2 with the root's help.
    return ParseExit{2, help_of(&app_)};
}

// `me` and `me listings` are both parsed on `me listings`: the deeper one is
// the command.
const Parser::Leaf* Parser::chosen_leaf() const {
    const Leaf* chosen = nullptr;
    for (const Leaf& candidate : leaves_) {
        // The strict comparison makes the order of registration irrelevant. On `me listings`, that
        // leaf comes first with depth 2; `me` follows with depth 1 and does not replace it.
        if (candidate.app->parsed() && (chosen == nullptr || depth(*candidate.app) > depth(*chosen->app))) {
            chosen = &candidate;
        }
    }
    // Points into `leaves_`, so it holds as long as no leaf is added; null when no parsed command
    // is a leaf.
    return chosen;
}

std::optional<ParseExit> Parser::run_help_command() const {
    for (const auto& command : help_commands_) {
        if (!command->app->parsed()) {
            continue;
        }
        // The walk starts at the group that holds this `help`, so `talvirune help me listings` and
        // `talvirune me help listings` both end at `me listings`. Without names the target stays
        // the group itself.
        const CLI::App* target = command->group;
        for (const std::string& name : command->names) {
            const CLI::App* next = subcommand_named(*target, name);
            if (next == nullptr) {
                // Stops at the first name the current target does not have; the names after it are
                // not looked at. Passing `target` lets the message speak of the command reached so
                // far.
                return usage_exit(unknown_command(command->app, target, name));
            }
            target = next;
        }
        // Help that was asked for is a success, hence code 0, where the same kind of text ends
        // `parse` with 2 when nothing was chosen.
        return ParseExit{0, help_of(target)};
    }
    return std::nullopt;
}

}  // namespace

// The parser lives for this call alone. That is enough because the chosen command's values are
// moved into the `Cli` before it is destroyed.
std::variant<Cli, ParseExit> Cli::try_parse(int argc, const char* const* argv) {
    Parser definition;
    return definition.parse(argc, argv);
}

std::vector<const char*> argv_of(const std::vector<std::string>& words) {
    std::vector<const char*> argv;
    argv.reserve(words.size());
    // By reference, and it must stay so: the pointers kept are those of the caller's strings, and
    // a copy made by the loop would leave them dangling.
    for (const std::string& word : words) {
        argv.push_back(word.c_str());
    }
    // The pointers hold only while `words` is alive and unchanged. Unlike the `argv` of `main`,
    // the list has no null pointer at its end, so its size has to be passed as the count.
    return argv;
}

// Nothing is parsed: building the `Parser` declares the tree, and the root is read with the notes
// of that same object, whose keys are the addresses of its commands and options.
CommandDescription command_tree() {
    Parser definition;
    return describe_tree(definition.root(), definition.notes());
}

}  // namespace talvirune
