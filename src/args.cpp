#include "args.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <sstream>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib.hpp"
#include "text.hpp"

namespace talvirune {
namespace {

constexpr const char* kName = "talvirune";
constexpr const char* kVersionLine = "talvirune " TALVIRUNE_VERSION;
constexpr const char* kDescription =
    "CLI TalViRune pour les agents. Chaque commande écrit un objet JSON sur la sortie standard.";
constexpr const char* kCommands = "Commandes";
// What every run promises, shown at the end of the top-level help.
constexpr const char* kContract =
    "Sortie : un seul texte JSON sur la sortie standard, puis un saut de ligne.\n"
    "Codes de retour :\n"
    "  0  succès : la valeur JSON de la commande ; l'aide et la version aussi\n"
    "  1  échec : un objet JSON, {\"detail\": \"...\"} ou le refus du service tel qu'il l'a envoyé\n"
    "  2  erreur d'utilisation : rien sur la sortie standard, le message sur la sortie d'erreur\n"
    "Jeton : $XDG_CONFIG_HOME/talvirune/token, sinon ~/.config/talvirune/token.\n"
    "Un XDG_CONFIG_HOME différent par compte permet d'en utiliser plusieurs.\n";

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

// A word as typed, made printable: it may be any bytes.
std::string in_guillemets(const std::string& word) {
    return "« " + escape_controls(word, LineFeeds::Escaped) + " »";
}

// "a", "a et b", "a, b et c".
std::string join_french(const std::vector<std::string>& items, const std::string& last = " et ") {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            text += i + 1 == items.size() ? last : ", ";
        }
        text += items[i];
    }
    return text;
}

// Edits from `a` to `b`, a swap of two neighbours counting as one ("lsit" → "list").
std::size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// The candidates `word` most likely stands for: the nearest ones within a
// slip of the keyboard (about one edit per three letters, case aside), or
// the one it abbreviates.
std::vector<std::string> closest(const std::string& word, const std::vector<std::string>& candidates) {
    const std::string typed = ascii_lower(word);
    if (typed.size() < 2) {
        return {};  // one letter is close to too many names to mean any
    }
    const std::size_t allowed = std::max<std::size_t>(1, (typed.size() + 1) / 3);
    std::size_t best = allowed;
    std::vector<std::string> found;
    for (const std::string& candidate : candidates) {
        // The length gap is a floor of the distance: a long word costs nothing.
        const std::size_t gap = typed.size() > candidate.size() ? typed.size() - candidate.size()
                                                                : candidate.size() - typed.size();
        std::size_t distance = gap > allowed ? gap : edit_distance(typed, ascii_lower(candidate));
        if (typed.size() >= 3 && candidate.rfind(typed, 0) == 0) {
            distance = std::min<std::size_t>(distance, 1);
        }
        if (distance < best) {
            best = distance;
            found.clear();
        }
        if (distance == best) {
            found.push_back(candidate);
        }
    }
    return found;
}

// "Vouliez-vous dire « --city » ?" for {"--city"}, or nothing for none.
std::string suggestion(const std::vector<std::string>& meant) {
    std::vector<std::string> shown;
    shown.reserve(meant.size());
    for (const std::string& text : meant) {
        shown.push_back(in_guillemets(text));
    }
    return shown.empty() ? std::string() : "Vouliez-vous dire " + join_french(shown, " ou ") + " ?";
}

// The suggestion of the candidates close to `word`, or nothing.
std::string did_you_mean(const std::string& word, const std::vector<std::string>& candidates) {
    return suggestion(closest(word, candidates));
}

// Other names agents give options, French or English, and the option each
// stands for. A name is suggested only on a command that has its option.
constexpr std::pair<const char*, const char*> kOptionAliases[] = {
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

// The long options of `names` that `typed` most likely stands for: near one
// by spelling, or one of its other names.
std::vector<std::string> meant_options(const std::string& typed, const std::vector<std::string>& names) {
    std::vector<std::string> candidates = names;
    for (const auto& [alias, name] : kOptionAliases) {
        if (contains(names, name)) {
            candidates.emplace_back(alias);
        }
    }
    std::vector<std::string> meant;
    for (const std::string& found : closest(typed, candidates)) {
        std::string name = found;
        for (const auto& [alias, option] : kOptionAliases) {
            if (!contains(names, found) && found == alias) {
                name = option;
            }
        }
        if (!contains(meant, name)) {
            meant.push_back(name);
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

// CLI11's help, in French, aligned by characters, with usage lines that
// show the positionals and required options a command needs.
class HelpFormatter : public CLI::Formatter {
public:
    HelpFormatter() { label("Positionals", "Arguments"); }

    std::string make_usage(const CLI::App* app, std::string name) const override {
        std::string line = "Utilisation : " + name;
        bool has_optional = false;
        for (const CLI::Option* option : app->get_options()) {
            if (option->get_positional()) {
                line += " " + positional_usage(option);
            } else if (option->get_required()) {
                line += " " + option->get_name() + " " + option->get_type_name();
            } else {
                has_optional = true;
            }
        }
        if (has_optional) {
            line += " [OPTIONS]";
        }
        if (!app->get_subcommands({}).empty()) {
            line += app->get_require_subcommand_min() > 0 ? " COMMANDE" : " [COMMANDE]";
        }
        return line + "\n";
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

private:
    static std::string positional_usage(const CLI::Option* option) {
        std::string text = option->get_type_name();
        if (option->get_expected_max() >= CLI::detail::expected_max_vector_size) {
            text += "...";
        }
        return option->get_required() ? text : "[" + text + "]";
    }
};

// The parser's own conversion guesses the base from the text ("010" is
// octal 8 to it, "0x10" hexadecimal), so integers are read here, in decimal,
// and handed on as canonical digits that any base reads alike. A 32-bit value
// is read as a signed 64-bit one first, so that "-1" is out of range rather
// than unreadable and "-0" is 0.
template <typename Integer>
CLI::Validator decimal_integer() {
    static_assert(std::is_same_v<Integer, std::uint32_t> || std::is_same_v<Integer, std::uint64_t>);
    using Reading = std::conditional_t<std::is_same_v<Integer, std::uint32_t>, std::int64_t, std::uint64_t>;
    constexpr Integer kMax = std::numeric_limits<Integer>::max();
    return CLI::Validator(
        [](std::string& text) -> std::string {
            Reading value = 0;
            const char* end = text.data() + text.size();
            const auto [stop, error] = std::from_chars(text.data(), end, value);
            if (stop != end || error == std::errc::invalid_argument) {
                return in_guillemets(text) + " n'est pas un entier décimal";
            }
            if (error == std::errc::result_out_of_range || std::cmp_less(value, 0) ||
                std::cmp_greater(value, kMax)) {
                return in_guillemets(text) + " n'est pas compris entre 0 et " + std::to_string(kMax);
            }
            text = std::to_string(value);
            return {};
        },
        "", "decimal");
}

const CLI::Validator& utf8_text() {
    static const CLI::Validator validator(
        [](std::string& text) -> std::string {
            return is_utf8(text) ? std::string() : "ce texte n'est pas de l'UTF-8 valide";
        },
        "", "utf8");
    return validator;
}

CLI::Option* text_option(CLI::App& app, const std::string& name, OptionalText& field,
                         const std::string& value_name, const std::string& help) {
    return app.add_option(name, field, help)->type_name(value_name)->check(utf8_text());
}

CLI::Option* required_text(CLI::App& app, const std::string& name, std::string& field,
                           const std::string& value_name, const std::string& help) {
    return app.add_option(name, field, help)->type_name(value_name)->check(utf8_text())->required();
}

// An option or argument of the integer kind `Integer` stored in `field`.
template <typename Integer, typename Field>
CLI::Option* integer_option(CLI::App& app, const std::string& name, Field& field,
                            const std::string& value_name, const std::string& help) {
    return app.add_option(name, field, help)->type_name(value_name)->transform(decimal_integer<Integer>());
}

CLI::Option* id_argument(CLI::App& app, std::uint64_t& field, const std::string& help) {
    return integer_option<std::uint64_t>(app, "id", field, "ID", help)->required();
}

CLI::Option* slug_argument(CLI::App& app, std::string& field, const std::string& help) {
    return required_text(app, "slug", field, "SLUG", help);
}

// The value of an enumerated option: one of `names`, exactly. A refusal
// lists them, and the one meant when the text is a slip away.
CLI::Validator one_of(const std::vector<std::string>& names) {
    return CLI::Validator(
        [names](std::string& text) -> std::string {
            if (std::find(names.begin(), names.end(), text) != names.end()) {
                return {};
            }
            std::string refusal =
                in_guillemets(text) +
                " n'est pas une valeur possible. Valeurs possibles : " + CLI::detail::join(names, ", ");
            const std::string hint = did_you_mean(text, names);
            return hint.empty() ? refusal : refusal + "\n" + hint;
        },
        "{" + CLI::detail::join(names, ",") + "}", "one_of");
}

// An enumerated option: the text must equal one of `names` exactly.
template <typename Enum>
CLI::Option* enum_option(CLI::App& app, const std::string& name, std::optional<Enum>& field,
                         std::vector<std::pair<std::string, Enum>> names, const std::string& value_name,
                         const std::string& help) {
    std::vector<std::string> texts;
    texts.reserve(names.size());
    for (const auto& entry : names) {
        texts.push_back(entry.first);
    }
    return app
        .add_option_function<std::string>(
            name,
            [&field, names](const std::string& text) {
                for (const auto& [candidate, value] : names) {
                    if (candidate == text) {
                        field = value;
                        return;
                    }
                }
            },
            help)
        ->type_name(value_name)
        ->check(one_of(texts));
}

CLI::Option* bool_option(CLI::App& app, const std::string& name, std::optional<BoolArg>& field,
                         const std::string& help) {
    return enum_option(app, name, field, {{"true", BoolArg::True}, {"false", BoolArg::False}}, "BOOL", help);
}

void add_page_args(CLI::App& app, PageArgs& page) {
    integer_option<std::uint32_t>(app, "--limit", page.limit, "N", "Nombre de résultats, entier de 1 à 100")
        ->capture_default_str();
    integer_option<std::uint32_t>(app, "--offset", page.offset, "N",
                                  "Nombre de résultats sautés, entier à partir de 0")
        ->capture_default_str();
}

void add_listing_search(CLI::App& app, ListingSearch& search) {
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
    text_option(app, "--since", search.since, "DURATION",
                "Annonces postées il y a moins de cette durée. Format : 30m, 12h ou 7d");
    text_option(app, "--created-after", search.created_after, "DATETIME",
                "Date-heure ISO 8601 inclusive. Exemple : 2026-09-01T00:00:00+02:00");
    text_option(app, "--created-before", search.created_before, "DATETIME",
                "Date-heure ISO 8601 inclusive. Exemple : 2026-09-26T23:59:59+02:00");
}

void add_listing_fields(CLI::App& app, ListingFields& fields) {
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
    text_option(app, "--start-date", fields.start_date, "DATE",
                "Date de début. Format : YYYY-MM-DD. À donner avec --end-date, ou aucune des deux");
    text_option(app, "--end-date", fields.end_date, "DATE",
                "Date de fin. Format : YYYY-MM-DD. À donner avec --start-date, ou aucune des deux");
    text_option(app, "--salary", fields.salary, "TEXT",
                "Rémunération, 100 caractères maximum. Exemple : 50€/h");
    text_option(app, "--transaction-type", fields.transaction_type, "TEXT",
                "Type de transaction, 50 caractères maximum. Obligatoire pour locaux. Exemple : "
                "Location");
    integer_option<std::uint32_t>(app, "--surface", fields.surface, "N",
                                  "Surface en m², entier à partir de 0");
    text_option(app, "--price", fields.price, "NUMBER", "Prix. Exemple : 1200.50");
    text_option(app, "--phone", fields.phone, "TEXT", "Téléphone, 20 caractères maximum");
}

// "talvirune users list" for the `list` subcommand of `users`.
std::string full_name(const CLI::App* app) {
    std::string name = app->get_name();
    for (const CLI::App* parent = app->get_parent(); parent != nullptr; parent = parent->get_parent()) {
        name.insert(0, 1, ' ');
        name.insert(0, parent->get_name());
    }
    return name;
}

std::string help_of(const CLI::App* app) {
    return app->get_formatter()->make_help(app, full_name(app), CLI::AppFormatMode::Normal);
}

// What went wrong on the command line, and for which command.
struct UsageProblem {
    const CLI::App* command;
    std::string what;
    // A line that helps put it right, or nothing.
    std::string hint;
};

bool looks_like_option(const std::string& word) {
    return word.size() > 1 && word[0] == '-' &&
           (word[1] == '-' || !std::isdigit(static_cast<unsigned char>(word[1])));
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

// The options `typed` (without its dashes) may stand for on `app`, or else
// on one of its subcommands: `me --limit` is meant for `me listings`.
std::string unknown_option_hint(const CLI::App* app, const std::string& typed) {
    std::vector<std::string> meant;
    for (const std::string& name : meant_options(typed, long_names(app))) {
        meant.push_back("--" + name);
    }
    if (meant.empty()) {
        for (const CLI::App* sub : app->get_subcommands({})) {
            for (const std::string& name : meant_options(typed, long_names(sub))) {
                meant.push_back(full_name(sub) + " --" + name);
            }
        }
    }
    return suggestion(meant);
}

std::vector<std::string> command_names(const CLI::App* app) {
    std::vector<std::string> names;
    for (const CLI::App* sub : app->get_subcommands({})) {
        names.push_back(sub->get_name());
    }
    return names;
}

// A word that names no subcommand of `app`.
UsageProblem unknown_command(const CLI::App* app, const CLI::App* group, const std::string& word) {
    const std::string hint = did_you_mean(word, command_names(group));
    return {app, "commande inconnue " + in_guillemets(word),
            hint.empty() ? "Commandes possibles : " + CLI::detail::join(command_names(group), ", ") : hint};
}

// How an option or positional is named in messages: "--order N", "ID".
std::string shown_name(const CLI::Option* option) {
    return option->get_positional() ? option->get_type_name() : option->get_name();
}

UsageProblem extra_argument(const CLI::App* app, const std::string& word) {
    return {app, "argument en trop " + in_guillemets(word), ""};
}

// The option of `command` that `word` names ("--city" or "--city=..."),
// when it takes a value.
const CLI::Option* value_option(const CLI::App& command, const std::string& word) {
    std::string name;
    std::string value;
    if (!CLI::detail::split_long(word, name, value)) {
        return nullptr;
    }
    const CLI::Option* option = command.get_option_no_throw("--" + name);
    return option != nullptr && option->get_type_size() > 0 ? option : nullptr;
}

// Whether CLI11 reads `word` as an option rather than an argument: "-5" is
// an argument unless `command` has an option of that name.
bool reads_as_option(const CLI::App& command, const std::string& word) {
    std::string name;
    std::string rest;
    if (CLI::detail::split_long(word, name, rest)) {
        return true;
    }
    return CLI::detail::split_short(word, name, rest) &&
           (std::isdigit(static_cast<unsigned char>(name[0])) == 0 ||
            command.get_option_no_throw("-" + name) != nullptr);
}

const CLI::App* subcommand_named(const CLI::App& command, const std::string& word) {
    for (const CLI::App* candidate : command.get_subcommands({})) {
        if (candidate->check_name(word)) {
            return candidate;
        }
    }
    return nullptr;
}

// Whether `command`, given `received` arguments, still needs one. Only then
// does CLI11 keep `--` and the words after it for `command`; otherwise it
// hands them to the parent command, which names itself in the error.
bool needs_argument(const CLI::App& command, std::size_t received) {
    std::size_t needed = 0;
    for (const CLI::Option* option : command.get_options()) {
        if (option->get_positional()) {
            needed += static_cast<std::size_t>(option->get_items_expected_min());
        }
    }
    return received < needed;
}

// The words CLI11 is to read, and the first argument after `--` that the
// command it was typed for has no room for.
struct ParserInput {
    std::vector<std::string> words;
    std::optional<UsageProblem> extra_argument;
};

// CLI11 reads `--city=` as no value and takes the next word instead, takes
// any next word as a value ("--limit" included), and gives the arguments
// after `--` to a parent command. So the line is walked through the command
// tree first, as CLI11 will walk it: a value written with "=" becomes a word
// of its own, empty or not; the line ends after an option whose next word
// begins with "--", so that CLI11 reports the value missing; and an argument
// after `--` that the command cannot take is kept aside to be reported.
ParserInput parser_input(const CLI::App& root, int argc, const char* const* argv) {
    ParserInput input;
    const CLI::App* command = &root;
    std::size_t arguments = 0;  // received by `command`
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") {
            if (needs_argument(*command, arguments)) {
                input.words.insert(input.words.end(), argv + i, argv + argc);
            } else if (i + 1 < argc) {
                input.extra_argument = extra_argument(command, argv[i + 1]);
            }
            break;
        }
        if (value_option(*command, word) != nullptr) {
            const std::size_t equals = word.find('=');
            input.words.push_back(word.substr(0, equals));
            if (equals != std::string::npos) {
                input.words.push_back(word.substr(equals + 1));
            } else if (i + 1 < argc && std::string_view(argv[i + 1]).starts_with("--")) {
                break;
            } else if (i + 1 < argc) {
                input.words.emplace_back(argv[++i]);
            }
            continue;
        }
        input.words.push_back(word);
        if (reads_as_option(*command, word)) {
            continue;
        }
        if (const CLI::App* chosen = subcommand_named(*command, word)) {
            command = chosen;
            arguments = 0;
        } else {
            ++arguments;
        }
    }
    return input;
}

// The command tree, with the storage its options write into.
class Definition {
public:
    Definition();
    std::variant<Cli, ParseExit> parse(int argc, const char* const* argv);
    const CLI::App& root() const { return app_; }
    // Command lines that work as shown, for the help footer of `app` and
    // the manual page; a line may read the password from `printenv VARIABLE |`.
    const std::vector<std::string>& examples_of(const CLI::App& app) const;

private:
    // A subcommand that completes a command; `make` builds it from the
    // values its options received.
    struct Leaf {
        CLI::App* app;
        std::function<Command()> make;
    };
    // The `help` subcommand of a group and the names given to it.
    struct HelpCommand {
        CLI::App* app;
        CLI::App* group;
        std::vector<std::string> names;
    };

    void examples(CLI::App& app, std::initializer_list<const char*> command_lines);
    CLI::App& group(const std::string& name, const std::string& about);
    CLI::App& subcommand(CLI::App& parent, const std::string& name, const std::string& about);
    void add_help_command(CLI::App& group);

    // Storage for the values of a leaf, wrapped into `Command` by `wrap`.
    template <typename Payload, typename Wrap>
    Payload& leaf(CLI::App& app, Wrap wrap) {
        auto payload = std::make_shared<Payload>();
        leaves_.push_back({&app, [payload, wrap] { return Command{wrap(std::move(*payload))}; }});
        return *payload;
    }
    template <typename Group, typename Payload>
    Payload& leaf_of(CLI::App& app) {
        return leaf<Payload>(app, [](Payload payload) { return Group{std::move(payload)}; });
    }

    void define_sign_in();
    void define_listings();
    void define_images();
    void define_contact();
    void define_messages();
    void define_tracking();
    void define_users();

    std::optional<ParseExit> run_help_command() const;
    ParseExit usage_error(const CLI::ParseError& error);
    std::vector<const CLI::App*> selected_chain() const;
    std::optional<UsageProblem> unexpected_word() const;
    std::optional<UsageProblem> missing_arguments() const;
    UsageProblem refused_value(const CLI::ParseError& error) const;
    ParseExit render(const UsageProblem& problem) const;

    std::shared_ptr<HelpFormatter> formatter_ = std::make_shared<HelpFormatter>();
    CLI::App app_{kDescription, kName};
    std::vector<Leaf> leaves_;
    std::vector<std::unique_ptr<HelpCommand>> help_commands_;
    std::optional<UsageProblem> extra_argument_;
    std::map<const CLI::App*, std::vector<std::string>> examples_;
};

Definition::Definition() {
    // Set before any subcommand exists: each copies them from its parent.
    app_.formatter(formatter_);
    app_.set_help_flag("-h,--help", "Affiche cette aide");
    app_.set_version_flag("-V,--version", kVersionLine, "Affiche le nom et la version du programme");
    app_.require_subcommand(1);
    define_sign_in();
    define_listings();
    define_images();
    define_contact();
    define_messages();
    define_tracking();
    define_users();
    add_help_command(app_);
    examples(app_, {"printenv AGENT_PASSWORD | talvirune login --email moi@example.fr --password -",
                    "talvirune me", "talvirune listings list --city Lyon --since 7d",
                    "talvirune listings get remplacement-osteopathe-a-toulouse"});
    app_.footer(app_.get_footer() + "\n\n" + kContract);
}

const std::vector<std::string>& Definition::examples_of(const CLI::App& app) const {
    static const std::vector<std::string> none;
    const auto found = examples_.find(&app);
    return found == examples_.end() ? none : found->second;
}

void Definition::examples(CLI::App& app, std::initializer_list<const char*> command_lines) {
    std::vector<std::string>& lines = examples_[&app];
    std::string footer = "Exemples :";
    for (const char* line : command_lines) {
        lines.emplace_back(line);
        footer += std::string("\n  ") + line;
    }
    app.footer(footer);
}

CLI::App& Definition::group(const std::string& name, const std::string& about) {
    CLI::App& created = subcommand(app_, name, about);
    created.require_subcommand(1);
    return created;
}

CLI::App& Definition::subcommand(CLI::App& parent, const std::string& name, const std::string& about) {
    return *parent.add_subcommand(name, about);
}

void Definition::add_help_command(CLI::App& group) {
    CLI::App& app = subcommand(group, "help", "Affiche cette aide, ou celle de la commande nommée");
    auto command = std::make_unique<HelpCommand>(HelpCommand{&app, &group, {}});
    app.add_option("command", command->names, "Commande dont afficher l'aide")->type_name("COMMANDE");
    help_commands_.push_back(std::move(command));
}

void Definition::define_sign_in() {
    CLI::App& login = subcommand(
        app_, "login", "Enregistre le jeton dans ~/.config/talvirune/token. À lancer une seule fois");
    auto& login_args = leaf_of<LoginArgs, LoginArgs>(login);
    required_text(login, "--email", login_args.email, "EMAIL", "Adresse email du compte");
    required_text(login, "--password", login_args.password, "PASSWORD",
                  "Mot de passe. Il n'est pas enregistré. Avec -, il est lu sur la première ligne de "
                  "l'entrée standard, hors de la liste des processus : à préférer pour les agents");
    examples(login, {"talvirune login --email moi@example.fr --password 'secret'",
                     "printenv AGENT_PASSWORD | talvirune login --email moi@example.fr --password -"});

    CLI::App& logout = subcommand(app_, "logout", "Révoque le jeton et supprime le fichier local");
    leaf_of<Logout, Logout>(logout);
    examples(logout, {"talvirune logout"});

    CLI::App& me = subcommand(app_, "me", "Compte connecté. `me listings` liste ses annonces actives");
    me.require_subcommand(0, 1);
    CLI::App& me_listings = subcommand(me, "listings", "Annonces actives du compte connecté");
    auto& me_search =
        leaf<MeListings>(me_listings, [](MeListings value) { return Me{MeCommand{std::move(value)}}; });
    add_listing_search(me_listings, me_search.search);
    examples(me_listings, {"talvirune me listings", "talvirune me listings --since 7d --limit 5"});
    add_help_command(me);
    examples(me, {"talvirune me", "talvirune me listings"});
    // After `me listings`, so that the deeper leaf is found first.
    leaf_of<Me, Me>(me);
}

void Definition::define_listings() {
    CLI::App& listings = group("listings", "Annonces");

    CLI::App& list = subcommand(
        listings, "list",
        "Liste les annonces. Un compte ne voit que les actives. Un admin les voit toutes par défaut");
    auto& list_args = leaf_of<ListingsCommand, ListingList>(list);
    add_listing_search(list, list_args.search);
    enum_option(list, "--status", list_args.status,
                {{"active", StatusArg::Active}, {"archived", StatusArg::Archived}, {"all", StatusArg::All}},
                "STATUS", "Filtre de visibilité. Valeurs : active, archived, all. Réservé à un admin");
    bool_option(list, "--is-external", list_args.is_external, "true ou false. Réservé à un admin");
    examples(list, {"talvirune listings list --city Lyon --since 7d",
                    "talvirune listings list --category locaux --limit 100 --offset 100"});

    CLI::App& get = subcommand(listings, "get",
                               "Détail d'une annonce. Email, téléphone et désactivation réservés à un admin");
    slug_argument(get, leaf_of<ListingsCommand, ListingGet>(get).slug,
                  "Slug de l'annonce, comme dans /annonces/{slug}/");
    examples(get, {"talvirune listings get remplacement-osteopathe-a-toulouse"});

    CLI::App& create = subcommand(listings, "create", "Crée une annonce");
    add_listing_fields(create, leaf_of<ListingsCommand, ListingCreate>(create).fields);
    examples(create, {"talvirune listings create --category materiel --title 'Table de massage' "
                      "--description 'Très bon état' --country france --department rhone --city Lyon "
                      "--email moi@example.fr --price 250"});

    CLI::App& update =
        subcommand(listings, "update", "Modifie les champs donnés. Les autres restent inchangés");
    auto& update_args = leaf_of<ListingsCommand, ListingUpdate>(update);
    slug_argument(update, update_args.slug, "Slug de l'annonce à modifier");
    add_listing_fields(update, update_args.fields);
    bool_option(update, "--is-active", update_args.is_active, "true ou false. Réservé à un admin");
    bool_option(update, "--is-external", update_args.is_external, "true ou false. Réservé à un admin");
    text_option(update, "--user-email", update_args.user_email, "EMAIL",
                "Email du compte propriétaire. Réservé à un admin. Chaîne vide pour détacher le compte");
    examples(update,
             {"talvirune listings update table-de-massage --price 200",
              "talvirune listings update table-de-massage --start-date 2026-10-01 --end-date 2026-10-31"});

    CLI::App& archive =
        subcommand(listings, "archive", "Archive l'annonce (is_active=false). Déjà archivée : succès");
    slug_argument(archive, leaf_of<ListingsCommand, ListingArchive>(archive).slug, "Slug de l'annonce");
    examples(archive, {"talvirune listings archive table-de-massage"});
    CLI::App& restore = subcommand(listings, "restore", "Réactive une annonce archivée. Réservé à un admin");
    slug_argument(restore, leaf_of<ListingsCommand, ListingRestore>(restore).slug, "Slug de l'annonce");
    examples(restore, {"talvirune listings restore table-de-massage"});
    CLI::App& remove =
        subcommand(listings, "delete", "Supprime définitivement l'annonce et ses images. Réservé à un admin");
    slug_argument(remove, leaf_of<ListingsCommand, ListingDelete>(remove).slug, "Slug de l'annonce");
    examples(remove, {"talvirune listings delete collaboration-kinesitherapeute-a-geneve"});

    add_help_command(listings);
    examples(listings, {"talvirune listings list --category locaux",
                        "talvirune listings get remplacement-osteopathe-a-toulouse"});
}

void Definition::define_images() {
    CLI::App& images = group("images", "Images d'une annonce");

    CLI::App& add =
        subcommand(images, "add", "Ajoute une image. Le serveur la redimensionne (max 2000 px, JPEG)");
    auto& add_args = leaf_of<ImagesCommand, ImageAdd>(add);
    slug_argument(add, add_args.slug, "Slug de l'annonce");
    // A path is any byte string: no UTF-8 check.
    add.add_option("--file", add_args.file, "Chemin du fichier image")->type_name("PATH")->required();
    examples(add, {"talvirune images add table-de-massage --file photo.jpg"});

    CLI::App& order = subcommand(images, "order", "Change l'ordre d'affichage. 0 = première image");
    auto& order_args = leaf_of<ImagesCommand, ImageOrder>(order);
    slug_argument(order, order_args.slug, "Slug de l'annonce");
    id_argument(order, order_args.id, "Identifiant de l'image");
    integer_option<std::uint32_t>(order, "--order", order_args.order, "N", "Entier à partir de 0")
        ->required();
    examples(order, {"talvirune images order table-de-massage 1 --order 0"});

    CLI::App& remove = subcommand(images, "delete", "Supprime une image de cette annonce");
    auto& delete_args = leaf_of<ImagesCommand, ImageDelete>(remove);
    slug_argument(remove, delete_args.slug, "Slug de l'annonce");
    id_argument(remove, delete_args.id, "Identifiant de l'image");
    examples(remove, {"talvirune images delete table-de-massage 1"});

    add_help_command(images);
    examples(images, {"talvirune images add table-de-massage --file photo.jpg"});
}

void Definition::define_contact() {
    CLI::App& contact = group("contact", "Envoie un message de contact");
    CLI::App& send = subcommand(contact, "send", "Crée un message de contact");
    auto& send_args = leaf_of<ContactCommand, ContactSend>(send);
    required_text(send, "--email", send_args.email, "EMAIL", "Email de l'expéditeur");
    required_text(send, "--message", send_args.message, "TEXT", "Texte du message");
    text_option(send, "--phone", send_args.phone, "TEXT", "Téléphone, 20 caractères maximum");
    examples(send, {"talvirune contact send --email moi@example.fr --message 'Bonjour, je suis "
                    "intéressé par votre annonce.' --phone 0600000000"});
    add_help_command(contact);
    examples(contact, {"talvirune contact send --email moi@example.fr --message 'Bonjour'"});
}

void Definition::define_messages() {
    CLI::App& messages = group("messages", "Messages de contact reçus. Réservé à un admin");
    CLI::App& list = subcommand(messages, "list", "Liste les messages, du plus récent au plus ancien");
    add_page_args(list, leaf_of<MessagesCommand, MessageList>(list).page);
    examples(list, {"talvirune messages list", "talvirune messages list --limit 100 --offset 100"});
    CLI::App& get = subcommand(messages, "get", "Détail d'un message");
    id_argument(get, leaf_of<MessagesCommand, MessageGet>(get).id, "Identifiant du message");
    examples(get, {"talvirune messages get 2"});
    CLI::App& remove = subcommand(messages, "delete", "Supprime un message");
    id_argument(remove, leaf_of<MessagesCommand, MessageDelete>(remove).id, "Identifiant du message");
    examples(remove, {"talvirune messages delete 2"});
    add_help_command(messages);
    examples(messages, {"talvirune messages list", "talvirune messages get 2"});
}

void Definition::define_tracking() {
    CLI::App& tracking = group("tracking", "Révélations de contact faites sur le site. Réservé à un admin");
    CLI::App& list = subcommand(tracking, "list", "Liste les révélations de contact");
    auto& list_args = leaf_of<TrackingCommand, TrackingList>(list);
    add_page_args(list, list_args.page);
    text_option(list, "--listing", list_args.listing, "SLUG", "Slug de l'annonce");
    examples(list, {"talvirune tracking list", "talvirune tracking list --listing table-de-massage"});
    add_help_command(tracking);
    examples(tracking, {"talvirune tracking list"});
}

void Definition::define_users() {
    CLI::App& users = group("users", "Comptes utilisateurs. Réservé à un admin");

    CLI::App& list = subcommand(users, "list", "Recherche des comptes par email");
    auto& list_args = leaf_of<UsersCommand, UserList>(list);
    add_page_args(list, list_args.page);
    text_option(list, "--q", list_args.q, "TEXT", "Fragment d'email");
    examples(list, {"talvirune users list --q example.fr", "talvirune users list --limit 100 --offset 100"});

    CLI::App& get = subcommand(users, "get", "Fiche d'un compte et ses annonces");
    id_argument(get, leaf_of<UsersCommand, UserGet>(get).id, "Identifiant du compte");
    examples(get, {"talvirune users get 3"});

    CLI::App& create = subcommand(users, "create", "Crée un compte et envoie l'email de vérification");
    auto& create_args = leaf_of<UsersCommand, UserCreate>(create);
    required_text(create, "--email", create_args.email, "EMAIL", "Adresse email");
    required_text(create, "--password", create_args.password, "PASSWORD", "Mot de passe initial");
    examples(create, {"talvirune users create --email nouveau@example.fr --password 'mot-de-passe-initial'"});

    CLI::App& update = subcommand(users, "update", "Modifie is_active et is_staff");
    auto& update_args = leaf_of<UsersCommand, UserUpdate>(update);
    id_argument(update, update_args.id, "Identifiant du compte");
    bool_option(update, "--is-active", update_args.is_active, "true ou false");
    bool_option(update, "--is-staff", update_args.is_staff, "true ou false");
    examples(update,
             {"talvirune users update 3 --is-active false", "talvirune users update 3 --is-staff true"});

    CLI::App& reset =
        subcommand(users, "send-password-reset", "Envoie l'email de réinitialisation du mot de passe");
    id_argument(reset, leaf_of<UsersCommand, UserSendPasswordReset>(reset).id, "Identifiant du compte");
    examples(reset, {"talvirune users send-password-reset 3"});

    add_help_command(users);
    examples(users, {"talvirune users list --q example.fr", "talvirune users get 3"});
}

std::variant<Cli, ParseExit> Definition::parse(int argc, const char* const* argv) {
    ParserInput input = parser_input(app_, argc, argv);
    extra_argument_ = std::move(input.extra_argument);
    try {
        // CLI11 reads the words from the back.
        app_.parse(std::vector<std::string>(input.words.rbegin(), input.words.rend()));
    } catch (const CLI::ParseError& error) {
        return usage_error(error);
    }
    if (extra_argument_) {
        return render(*extra_argument_);
    }
    if (auto help = run_help_command()) {
        return *help;
    }
    for (const Leaf& candidate : leaves_) {
        if (candidate.app->parsed()) {
            return Cli{candidate.make()};
        }
    }
    return ParseExit{2, help_of(&app_)};
}

std::optional<ParseExit> Definition::run_help_command() const {
    for (const auto& command : help_commands_) {
        if (!command->app->parsed()) {
            continue;
        }
        const CLI::App* target = command->group;
        for (const std::string& name : command->names) {
            const CLI::App* next = nullptr;
            for (const CLI::App* candidate : target->get_subcommands({})) {
                if (candidate->get_name() == name) {
                    next = candidate;
                }
            }
            if (next == nullptr) {
                return render(unknown_command(command->app, target, name));
            }
            target = next;
        }
        return ParseExit{0, help_of(target)};
    }
    return std::nullopt;
}

// The top level, then each subcommand chosen below it.
std::vector<const CLI::App*> Definition::selected_chain() const {
    std::vector<const CLI::App*> chain{&app_};
    while (!chain.back()->get_subcommands().empty()) {
        chain.push_back(chain.back()->get_subcommands().front());
    }
    return chain;
}

// The first word no command took. CLI11 checks required arguments before
// leftover words, but a mistyped option is the cause and the missing
// argument only its consequence.
std::optional<UsageProblem> Definition::unexpected_word() const {
    for (const CLI::App* app : selected_chain()) {
        const auto words = app->remaining();
        if (words.empty()) {
            continue;
        }
        // The `--` CLI11 kept is listed too: the words after it are arguments,
        // whatever they look like.
        if (words.front() == "--") {
            if (words.size() > 1) {
                return extra_argument(app, words[1]);
            }
            continue;
        }
        const std::string& word = words.front();
        if (looks_like_option(word)) {
            const std::size_t dashes = word.rfind("--", 0) == 0 ? 2 : 1;
            return UsageProblem{app, "option inconnue " + in_guillemets(word),
                                unknown_option_hint(app, word.substr(dashes))};
        }
        const bool expects_command = !app->get_subcommands({}).empty() && app->get_subcommands().empty();
        if (expects_command) {
            return unknown_command(app, app, word);
        }
        return extra_argument(app, word);
    }
    return extra_argument_;
}

std::optional<UsageProblem> Definition::missing_arguments() const {
    for (const CLI::App* app : selected_chain()) {
        std::vector<std::string> missing;
        for (const CLI::Option* option : app->get_options()) {
            if (option->get_required() && option->count() == 0) {
                missing.push_back(option->get_positional()
                                      ? option->get_type_name()
                                      : option->get_name() + " " + option->get_type_name());
            }
        }
        if (!missing.empty()) {
            return UsageProblem{app, "il manque " + join_french(missing), ""};
        }
    }
    return std::nullopt;
}

// A value CLI11 refused; its messages start with the option's name and ":".
UsageProblem Definition::refused_value(const CLI::ParseError& error) const {
    const std::string message = error.what();
    const auto chain = selected_chain();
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

ParseExit Definition::render(const UsageProblem& problem) const {
    const std::string name = full_name(problem.command);
    std::string text = name + " : " + problem.what + "\n";
    if (!problem.hint.empty()) {
        text += problem.hint + "\n";
    }
    text += formatter_->make_usage(problem.command, name);
    text += "Pour en savoir plus : " + name + " --help\n";
    // Whatever reached the text other than through `in_guillemets`, too.
    return ParseExit{2, escape_controls(text, LineFeeds::Kept)};
}

ParseExit Definition::usage_error(const CLI::ParseError& error) {
    const bool asks_help = dynamic_cast<const CLI::CallForHelp*>(&error) != nullptr ||
                           dynamic_cast<const CLI::CallForAllHelp*>(&error) != nullptr ||
                           dynamic_cast<const CLI::CallForVersion*>(&error) != nullptr;
    if (asks_help) {
        std::ostringstream out;
        std::ostringstream err;
        app_.exit(error, out, err);
        return ParseExit{0, out.str()};
    }
    if (auto word = unexpected_word()) {
        return render(*word);
    }
    const CLI::App* selected = selected_chain().back();
    if (selected->get_require_subcommand_min() > 0 && selected->get_subcommands().empty()) {
        return ParseExit{2, help_of(selected)};
    }
    if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
        if (auto missing = missing_arguments()) {
            return render(*missing);
        }
    }
    return render(refused_value(error));
}

}  // namespace

std::variant<Cli, ParseExit> Cli::try_parse(int argc, const char* const* argv) {
    Definition definition;
    return definition.parse(argc, argv);
}

namespace {

// The values an enumerated option lists after its value name in the help,
// as in "STATUS:{active,archived,all}".
std::vector<std::string> listed_choices(const std::string& type_name) {
    const auto open = type_name.find(":{");
    if (open == std::string::npos || type_name.back() != '}') {
        return {};
    }
    std::vector<std::string> choices;
    std::istringstream list(type_name.substr(open + 2, type_name.size() - open - 3));
    for (std::string choice; std::getline(list, choice, ',');) {
        choices.push_back(choice);
    }
    return choices;
}

ArgumentSpec describe_argument(const CLI::Option& option) {
    ArgumentSpec described;
    if (option.get_positional()) {
        described.names.push_back(option.get_name());
    }
    for (const std::string& name : option.get_snames()) {
        described.names.push_back("-" + name);
    }
    for (const std::string& name : option.get_lnames()) {
        described.names.push_back("--" + name);
    }
    if (option.get_type_size() > 0) {
        const std::string type_name = option.get_type_name();
        described.value_name = type_name.substr(0, type_name.find(':'));
        described.choices = listed_choices(type_name);
    }
    described.help = option.get_description();
    described.default_value = option.get_default_str();
    described.required = option.get_required();
    described.repeatable = option.get_expected_max() > 1;
    return described;
}

CommandSpec describe_command(const Definition& definition, const CLI::App& app,
                             const std::vector<std::string>& path) {
    CommandSpec described;
    described.path = path;
    described.description = app.get_description();
    described.examples = definition.examples_of(app);
    described.requires_subcommand = app.get_require_subcommand_min() > 0;
    for (const CLI::Option* option : app.get_options()) {
        (option->get_positional() ? described.positionals : described.options)
            .push_back(describe_argument(*option));
    }
    for (const CLI::App* subcommand : app.get_subcommands({})) {
        std::vector<std::string> subpath = path;
        subpath.push_back(subcommand->get_name());
        described.subcommands.push_back(describe_command(definition, *subcommand, subpath));
    }
    return described;
}

}  // namespace

CommandSpec command_tree() {
    const Definition definition;
    return describe_command(definition, definition.root(), {});
}

}  // namespace talvirune
