// The French help formatter, the usage errors and the suggestions they
// make, with the names agents give options.
#include "usage.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <sstream>
#include <string_view>
#include <utility>

#include "text.hpp"
#include "tree_export.hpp"

namespace talvirune {
namespace {

constexpr const char* kCommands = "Commandes";

enum class LineFeeds { Escaped, Kept };

// `text` as UTF-8 with its control characters written \xHH, byte by byte,
// the line feed too unless `line_feeds` keeps it: words typed into a usage
// error must not reach a terminal as control sequences or break its lines.
std::string escape_controls(std::string_view text, LineFeeds line_feeds) {
    static constexpr std::string_view kHex = "0123456789abcdef";
    const std::string valid = lossy_utf8(text);
    std::string escaped;
    const auto put_hex = [&](char c) {
        const auto byte = static_cast<unsigned char>(c);
        escaped += {'\\', 'x', kHex[byte >> 4U], kHex[byte & 0xFU]};
    };
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto byte = static_cast<unsigned char>(valid[i]);
        const bool kept_line_feed = byte == '\n' && line_feeds == LineFeeds::Kept;
        // U+0080 to U+009F, the C1 controls: C2 80 to C2 9F.
        if (byte == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < 0xA0) {
            put_hex(valid[i]);
            put_hex(valid[++i]);
        } else if ((byte < 0x20 && !kept_line_feed) || byte == 0x7F) {
            put_hex(valid[i]);
        } else {
            escaped += valid[i];
        }
    }
    return escaped;
}

// "Vouliez-vous dire « --city » ?" for {"--city"}, or nothing for none.
std::string suggestion(const std::vector<std::string>& meant) {
    std::vector<std::string> shown;
    shown.reserve(meant.size());
    for (const std::string& text : meant) {
        shown.push_back(in_guillemets(text));
    }
    return shown.empty() ? std::string() : "Vouliez-vous dire " + joined_french(shown, " ou ") + " ?";
}

// Another name agents give an option, French or English, and the option it
// stands for; with a second option when it stands for the two together (a
// page is an offset counted in limits).
struct OptionAlias {
    const char* alias;
    const char* option;
    const char* with = nullptr;
};

// A name is suggested only on a command that has its options.
constexpr OptionAlias kOptionAliases[] = {
    {"ville", "city"},
    {"town", "city"},
    {"prix", "price"},
    {"tarif", "price"},
    {"cost", "price"},
    {"fichier", "file"},
    {"chemin", "file"},
    {"path", "file"},
    {"image", "file"},
    {"photo", "file"},
    {"query", "q"},
    {"search", "q"},
    {"recherche", "q"},
    {"requete", "q"},
    {"requête", "q"},
    {"titre", "title"},
    {"pays", "country"},
    {"departement", "department"},
    {"département", "department"},
    {"categorie", "category"},
    {"catégorie", "category"},
    {"metier", "profession"},
    {"métier", "profession"},
    {"courriel", "email"},
    {"user", "email"},
    {"username", "email"},
    {"mail", "email"},
    {"e-mail", "email"},
    {"telephone", "phone"},
    {"téléphone", "phone"},
    {"tel", "phone"},
    {"mot-de-passe", "password"},
    {"salaire", "salary"},
    {"remuneration", "salary"},
    {"rémunération", "salary"},
    {"contrat", "job-type"},
    {"transaction", "transaction-type"},
    {"superficie", "surface"},
    {"area", "surface"},
    {"debut", "start-date"},
    {"début", "start-date"},
    {"fin", "end-date"},
    {"limite", "limit"},
    {"per-page", "limit"},
    {"page-size", "limit"},
    {"page", "offset", "limit"},
    {"decalage", "offset"},
    {"décalage", "offset"},
    {"skip", "offset"},
    {"statut", "status"},
    {"depuis", "since"},
    {"apres", "created-after"},
    {"après", "created-after"},
    {"after", "created-after"},
    {"avant", "created-before"},
    {"before", "created-before"},
    {"annonce", "listing"},
    {"ordre", "order"},
    {"position", "order"},
    {"texte", "message"},
    {"actif", "is-active"},
    {"active", "is-active"},
    {"externe", "is-external"},
    {"external", "is-external"},
    {"admin", "is-staff"},
    {"staff", "is-staff"},
    {"proprietaire", "user-email"},
    {"propriétaire", "user-email"},
    {"owner", "user-email"},
};

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool has_options_of(const std::vector<std::string>& names, const OptionAlias& alias) {
    return contains(names, alias.option) && (alias.with == nullptr || contains(names, alias.with));
}

// A long option `typed` may stand for, and the one to give with it, if any.
struct MeantOption {
    std::string name;
    const char* with;
};

// `--user` on a command with `--user-email` means that one, not `--email`.
bool abbreviates_one_of(const std::string& typed, const std::vector<std::string>& names) {
    const std::string lower = ascii_lower(typed);
    return lower.size() >= 3 && std::any_of(names.begin(), names.end(),
                                            [&](const std::string& name) { return name.starts_with(lower); });
}

// The long options of `names` that `typed` most likely stands for: near one
// by spelling, or one of its other names unless it abbreviates one.
std::vector<MeantOption> meant_options(const std::string& typed, const std::vector<std::string>& names) {
    std::vector<std::string> candidates = names;
    for (const OptionAlias& alias : kOptionAliases) {
        if (has_options_of(names, alias) && !abbreviates_one_of(typed, names)) {
            candidates.emplace_back(alias.alias);
        }
    }
    std::vector<MeantOption> meant;
    for (const std::string& found : closest_words(typed, candidates)) {
        MeantOption option{found, nullptr};
        for (const OptionAlias& alias : kOptionAliases) {
            if (!contains(names, found) && found == alias.alias) {
                option = {alias.option, alias.with};
            }
        }
        const bool listed = std::any_of(meant.begin(), meant.end(),
                                        [&](const MeantOption& other) { return other.name == option.name; });
        if (!listed) {
            meant.push_back(option);
        }
    }
    return meant;
}

// Terminal columns are characters, not bytes: "Révoque" is 7 wide.
std::size_t display_width(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U; }));
}

// One row of help: `name`, then `description` from column `width` on.
std::string help_row(const std::string& name, const std::string& description, std::size_t width) {
    std::string row = "  " + name;
    if (description.empty()) {
        return row + "\n";
    }
    const std::size_t used = display_width(row);
    row += used >= width ? "\n" + std::string(width, ' ') : std::string(width - used, ' ');
    for (const char c : description) {
        row += c;
        if (c == '\n') {
            row += std::string(width, ' ');
        }
    }
    return row + "\n";
}

// "Utilisation : talvirune images add SLUG --file PATH [OPTIONS]": the
// positionals and required options a command needs.
std::string usage_line(const CLI::App* app, const std::string& name) {
    static const UsageStyle kStyle{
        [](const std::string& words) { return words; },
        [](const std::string& value_name) { return value_name; },
        [](const ArgumentDescription& option) { return option.names.back(); },
        "OPTIONS",
        "COMMANDE",
        true,
    };
    return "Utilisation : " + usage_line(describe_tree(*app, {}), name, kStyle) + "\n";
}

// CLI11's help, in French, aligned by characters, with the usage line above.
class HelpFormatter : public CLI::Formatter {
public:
    HelpFormatter() { label("Positionals", "Arguments"); }

    std::string make_usage(const CLI::App* app, std::string name) const override {
        return usage_line(app, name);
    }

    std::string make_group(std::string group, bool is_positional,
                           std::vector<const CLI::Option*> options) const override {
        std::string text = "\n" + group + " :\n";
        for (const CLI::Option* option : options) {
            text += make_option(option, is_positional);
        }
        return text;
    }

    // Every subcommand is in one group, so one section lists them all.
    std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode /*mode*/) const override {
        const auto subcommands = app->get_subcommands({});
        if (subcommands.empty()) {
            return {};
        }
        std::string text = "\n" + std::string(kCommands) + " :\n";
        for (const CLI::App* sub : subcommands) {
            text += make_subcommand(sub);
        }
        return text;
    }

    std::string make_option(const CLI::Option* option, bool is_positional) const override {
        const std::string name = is_positional ? option->get_type_name()
                                               : make_option_name(option, false) + make_option_opts(option);
        return help_row(name, make_option_desc(option), column_width_);
    }

    std::string make_option_opts(const CLI::Option* option) const override {
        if (option->get_type_size() == 0) {
            return {};
        }
        std::string text = " " + option->get_type_name();
        if (!option->get_default_str().empty()) {
            text += " (défaut : " + option->get_default_str() + ")";
        }
        if (option->get_required()) {
            text += " (obligatoire)";
        }
        return text;
    }

    std::string make_subcommand(const CLI::App* sub) const override {
        return help_row(sub->get_name(), sub->get_description(), column_width_);
    }
};

// "talvirune users list" for the `list` subcommand of `users`.
std::string full_name(const CLI::App* app) {
    std::string name = app->get_name();
    for (const CLI::App* parent = app->get_parent(); parent != nullptr; parent = parent->get_parent()) {
        name.insert(0, 1, ' ');
        name.insert(0, parent->get_name());
    }
    return name;
}

bool looks_like_option(const std::string& word) {
    return word.size() > 1 && word[0] == '-' && (word[1] == '-' || !is_digit(word[1]));
}

std::vector<std::string> long_names(const CLI::App* app) {
    std::vector<std::string> names;
    for (const CLI::Option* option : app->get_options()) {
        for (const std::string& name : option->get_lnames()) {
            names.push_back(name);
        }
    }
    return names;
}

// The names agents give an option that would choose the output's format.
constexpr const char* kFormatOptions[] = {"json", "format", "output", "o"};

// The options `name` (without its dashes) may stand for on `app`, or else
// on one of its subcommands: `me --limit` is meant for `me listings`. An
// option asking for JSON, as `option` was typed, is only to be left out.
std::string unknown_option_hint(const CLI::App* app, const std::string& option, const std::string& name) {
    const std::string lower = ascii_lower(name);
    const bool asks_format = std::any_of(std::begin(kFormatOptions), std::end(kFormatOptions),
                                         [&](const char* format) { return lower == format; });
    if (asks_format) {
        return "La sortie est toujours du JSON : retire " + option + ".";
    }
    std::vector<std::string> meant;
    std::string with;
    const auto add = [&](const std::string& prefix, const MeantOption& found) {
        meant.push_back(prefix + "--" + found.name);
        if (found.with != nullptr) {
            with = std::string(" (avec --") + found.with + ")";
        }
    };
    for (const MeantOption& found : meant_options(name, long_names(app))) {
        add("", found);
    }
    if (meant.empty()) {
        for (const CLI::App* sub : app->get_subcommands({})) {
            for (const MeantOption& found : meant_options(name, long_names(sub))) {
                add(full_name(sub) + " ", found);
            }
        }
    }
    return meant.empty() ? std::string() : suggestion(meant) + with;
}

// An argument too many, pointed to `--file` on a command that has that
// option and was not given it: `images add SLUG photo.jpg`. Only once the
// line is parsed is it known whether the option was given.
UsageProblem misplaced_argument(const CLI::App* app, const std::string& word) {
    UsageProblem problem = extra_argument(app, word);
    const CLI::Option* file = app->get_option_no_throw("--file");
    if (file != nullptr && file->count() == 0 && !word.empty()) {
        problem.hint = suggestion({"--file " + word});
    }
    return problem;
}

std::vector<std::string> command_names(const CLI::App* app) {
    std::vector<std::string> names;
    for (const CLI::App* sub : app->get_subcommands({})) {
        names.push_back(sub->get_name());
    }
    return names;
}

// How an option or positional is named in messages: "--order N", "ID".
std::string shown_name(const CLI::Option* option) {
    return option->get_positional() ? option->get_type_name() : option->get_name();
}

// The top level, then each subcommand chosen below it.
std::vector<const CLI::App*> selected_chain(const CLI::App& root) {
    std::vector<const CLI::App*> chain{&root};
    while (!chain.back()->get_subcommands().empty()) {
        chain.push_back(chain.back()->get_subcommands().front());
    }
    return chain;
}

// The first word no command took. CLI11 checks required arguments before
// leftover words, but a mistyped option is the cause and the missing
// argument only its consequence. Then the argument after `--` set aside.
std::optional<UsageProblem> unexpected_word(const CLI::App& root,
                                            const std::optional<UsageProblem>& set_aside) {
    for (const CLI::App* app : selected_chain(root)) {
        const auto words = app->remaining();
        if (words.empty()) {
            continue;
        }
        // The `--` CLI11 kept is listed too: the words after it are arguments,
        // whatever they look like.
        if (words.front() == "--") {
            if (words.size() > 1) {
                return misplaced_argument(app, words[1]);
            }
            continue;
        }
        const std::string& word = words.front();
        if (looks_like_option(word)) {
            // `--page=2` is the option `--page`, named `page`.
            const std::string option = word.substr(0, word.find('='));
            const std::size_t dashes = option.rfind("--", 0) == 0 ? 2 : 1;
            return UsageProblem{app, "option inconnue " + in_guillemets(word),
                                unknown_option_hint(app, option, option.substr(dashes))};
        }
        const bool expects_command = !app->get_subcommands({}).empty() && app->get_subcommands().empty();
        if (expects_command) {
            return unknown_command(app, app, word);
        }
        return misplaced_argument(app, word);
    }
    return set_aside;
}

std::optional<UsageProblem> missing_arguments(const CLI::App& root) {
    for (const CLI::App* app : selected_chain(root)) {
        std::vector<std::string> missing;
        for (const CLI::Option* option : app->get_options()) {
            if (option->get_required() && option->count() == 0) {
                missing.push_back(option->get_positional()
                                      ? option->get_type_name()
                                      : option->get_name() + " " + option->get_type_name());
            }
        }
        if (!missing.empty()) {
            return UsageProblem{app, "il manque " + joined_french(missing), ""};
        }
    }
    return std::nullopt;
}

// A value CLI11 refused; its messages start with the option's name and ":".
UsageProblem refused_value(const CLI::App& root, const CLI::ParseError& error) {
    const std::string message = error.what();
    const auto chain = selected_chain(root);
    // Innermost command first. A reversed range view would read better, but
    // the clang that checks this code cannot compile libstdc++ 12's ranges.
    for (auto app = chain.rbegin(); app != chain.rend(); ++app) {  // NOLINT(modernize-loop-convert)
        for (const CLI::Option* option : (*app)->get_options()) {
            const std::string prefix = option->get_name() + ": ";
            if (message.rfind(prefix, 0) != 0) {
                continue;
            }
            if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
                return option->count() > 1
                           ? UsageProblem{*app,
                                          in_guillemets(shown_name(option)) + " est donnée plusieurs fois",
                                          "Une seule valeur est permise."}
                           : UsageProblem{*app, "valeur manquante après " + in_guillemets(shown_name(option)),
                                          ""};
            }
            const std::string why = message.substr(prefix.size());
            const std::size_t line_end = why.find('\n');
            return UsageProblem{*app,
                                "valeur refusée pour " + shown_name(option) + " : " + why.substr(0, line_end),
                                line_end == std::string::npos ? "" : why.substr(line_end + 1)};
        }
    }
    return UsageProblem{chain.back(), message, ""};
}

}  // namespace

// A word as typed, made printable: it may be any bytes.
std::string in_guillemets(const std::string& word) {
    return "« " + escape_controls(word, LineFeeds::Escaped) + " »";
}

// The suggestion of the candidates close to `word`, or nothing.
std::string did_you_mean(const std::string& word, const std::vector<std::string>& candidates) {
    return suggestion(closest_words(word, candidates));
}

std::shared_ptr<CLI::Formatter> help_formatter() {
    return std::make_shared<HelpFormatter>();
}

std::string help_of(const CLI::App* app) {
    return app->get_formatter()->make_help(app, full_name(app), CLI::AppFormatMode::Normal);
}

// A word that names no subcommand of `app`.
UsageProblem unknown_command(const CLI::App* app, const CLI::App* group, const std::string& word) {
    const std::string hint = did_you_mean(word, command_names(group));
    return {app, "commande inconnue " + in_guillemets(word),
            hint.empty() ? "Commandes possibles : " + CLI::detail::join(command_names(group), ", ") : hint};
}

UsageProblem extra_argument(const CLI::App* app, const std::string& word) {
    return {app, "argument en trop " + in_guillemets(word), ""};
}

ParseExit usage_exit(const UsageProblem& problem) {
    const std::string name = full_name(problem.command);
    std::string text = name + " : " + problem.what + "\n";
    if (!problem.hint.empty()) {
        text += problem.hint + "\n";
    }
    text += usage_line(problem.command, name);
    text += "Pour en savoir plus : " + name + " --help\n";
    // Whatever reached the text other than through `in_guillemets`, too.
    return ParseExit{2, escape_controls(text, LineFeeds::Kept)};
}

ParseExit usage_error(const CLI::App& root, const CLI::ParseError& error,
                      const std::optional<UsageProblem>& set_aside) {
    const bool asks_help = dynamic_cast<const CLI::CallForHelp*>(&error) != nullptr ||
                           dynamic_cast<const CLI::CallForAllHelp*>(&error) != nullptr ||
                           dynamic_cast<const CLI::CallForVersion*>(&error) != nullptr;
    if (asks_help) {
        std::ostringstream out;
        std::ostringstream err;
        root.exit(error, out, err);
        return ParseExit{0, out.str()};
    }
    if (auto word = unexpected_word(root, set_aside)) {
        return usage_exit(*word);
    }
    const CLI::App* selected = selected_chain(root).back();
    if (selected->get_require_subcommand_min() > 0 && selected->get_subcommands().empty()) {
        return ParseExit{2, help_of(selected)};
    }
    if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
        if (auto missing = missing_arguments(root)) {
            return usage_exit(*missing);
        }
    }
    return usage_exit(refused_value(root, error));
}

}  // namespace talvirune
