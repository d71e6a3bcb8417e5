#include "args.hpp"

#include <CLI/CLI.hpp>
#include <charconv>
#include <functional>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include "lib.hpp"

namespace talvirune {
namespace {

constexpr const char* kName = "talvirune";
constexpr const char* kVersionLine = "talvirune " TALVIRUNE_VERSION;
constexpr const char* kDescription =
    "CLI TalViRune pour les agents. Chaque commande écrit un objet JSON sur la sortie standard.";

// CLI11 converts integers with strtoull in base 0, which takes "+5", " 5",
// "0x10" or "010"; only plain decimal digits within `max` are accepted here.
CLI::Validator decimal_up_to(std::uint64_t max) {
    const std::string range = "0 to " + std::to_string(max);
    return CLI::Validator(
        [max, range](std::string& text) -> std::string {
            std::uint64_t value = 0;
            const char* end = text.data() + text.size();
            const auto [stop, error] = std::from_chars(text.data(), end, value);
            const bool digits_only =
                !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
            if (!digits_only || stop != end || error == std::errc::invalid_argument) {
                return "Value " + text + " is not a decimal integer";
            }
            if (error == std::errc::result_out_of_range || value > max) {
                return "Value " + text + " not in range " + range;
            }
            return {};
        },
        "", "decimal");
}

const CLI::Validator& utf8_text() {
    static const CLI::Validator validator(
        [](std::string& text) -> std::string {
            return is_utf8(text) ? std::string() : "Value is not valid UTF-8";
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

template <typename Integer>
CLI::Option* integer_option(CLI::App& app, const std::string& name, Integer& field,
                            const std::string& value_name, const std::string& help) {
    return app.add_option(name, field, help)
        ->type_name(value_name)
        ->check(decimal_up_to(std::numeric_limits<Integer>::max()));
}

CLI::Option* id_argument(CLI::App& app, std::uint64_t& field, const std::string& help) {
    return integer_option(app, "id", field, "ID", help)->required();
}

CLI::Option* slug_argument(CLI::App& app, std::string& field, const std::string& help) {
    return required_text(app, "slug", field, "SLUG", help);
}

// An enumerated option: the text must equal one of `names` exactly.
template <typename Enum>
CLI::Option* enum_option(CLI::App& app, const std::string& name, std::optional<Enum>& field,
                         std::vector<std::pair<std::string, Enum>> names, const std::string& value_name,
                         const std::string& help) {
    std::vector<std::string> texts;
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
        ->check(CLI::IsMember(texts));
}

CLI::Option* bool_option(CLI::App& app, const std::string& name, std::optional<BoolArg>& field,
                         const std::string& help) {
    return enum_option(app, name, field, {{"true", BoolArg::True}, {"false", BoolArg::False}}, "BOOL", help);
}

void add_page_args(CLI::App& app, PageArgs& page) {
    integer_option(app, "--limit", page.limit, "N", "Nombre de résultats, entier de 1 à 100")
        ->capture_default_str();
    integer_option(app, "--offset", page.offset, "N", "Nombre de résultats sautés, entier à partir de 0")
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
    app.add_option("--surface", fields.surface, "Surface en m², entier à partir de 0")
        ->type_name("N")
        ->check(decimal_up_to(std::numeric_limits<std::uint32_t>::max()));
    text_option(app, "--price", fields.price, "NUMBER", "Prix. Exemple : 1200.50");
    text_option(app, "--phone", fields.phone, "TEXT", "Téléphone, 20 caractères maximum");
}

// "talvirune users list" for the `list` subcommand of `users`.
std::string full_name(const CLI::App* app) {
    std::string name = app->get_name();
    for (const CLI::App* parent = app->get_parent(); parent != nullptr; parent = parent->get_parent()) {
        name = parent->get_name() + " " + name;
    }
    return name;
}

std::string help_of(const CLI::App* app) {
    return app->get_formatter()->make_help(app, full_name(app), CLI::AppFormatMode::Normal);
}

// The command tree, with the storage its options write into.
class Definition {
public:
    Definition();
    std::variant<Cli, ParseExit> parse(int argc, const char* const* argv);
    const CLI::App& root() const { return app_; }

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
    const CLI::App* deepest_selected() const;

    CLI::App app_{kDescription, kName};
    std::vector<Leaf> leaves_;
    std::vector<std::unique_ptr<HelpCommand>> help_commands_;
};

Definition::Definition() {
    app_.set_version_flag("-V,--version", kVersionLine);
    app_.require_subcommand(1);
    define_sign_in();
    define_listings();
    define_images();
    define_contact();
    define_messages();
    define_tracking();
    define_users();
    add_help_command(app_);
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
    CLI::App& app = subcommand(group, "help", "Print this message or the help of the given subcommand(s)");
    auto command = std::make_unique<HelpCommand>(HelpCommand{&app, &group, {}});
    app.add_option("subcommand", command->names, "The subcommand whose help to print")
        ->type_name("SUBCOMMAND");
    help_commands_.push_back(std::move(command));
}

void Definition::define_sign_in() {
    CLI::App& login = subcommand(
        app_, "login", "Enregistre le jeton dans ~/.config/talvirune/token. À lancer une seule fois");
    auto& login_args = leaf_of<LoginArgs, LoginArgs>(login);
    required_text(login, "--email", login_args.email, "EMAIL", "Adresse email du compte");
    required_text(login, "--password", login_args.password, "PASSWORD",
                  "Mot de passe. Il n'est pas enregistré");

    CLI::App& logout = subcommand(app_, "logout", "Révoque le jeton et supprime le fichier local");
    leaf_of<Logout, Logout>(logout);

    CLI::App& me = subcommand(app_, "me", "Compte connecté. `me listings` liste ses annonces actives");
    me.require_subcommand(0, 1);
    CLI::App& me_listings = subcommand(me, "listings", "Annonces actives du compte connecté");
    auto& me_search =
        leaf<MeListings>(me_listings, [](MeListings value) { return Me{MeCommand{std::move(value)}}; });
    add_listing_search(me_listings, me_search.search);
    add_help_command(me);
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

    CLI::App& get = subcommand(listings, "get",
                               "Détail d'une annonce. Email, téléphone et désactivation réservés à un admin");
    slug_argument(get, leaf_of<ListingsCommand, ListingGet>(get).slug,
                  "Slug de l'annonce, comme dans /annonces/{slug}/");

    CLI::App& create = subcommand(listings, "create", "Crée une annonce");
    add_listing_fields(create, leaf_of<ListingsCommand, ListingCreate>(create).fields);

    CLI::App& update =
        subcommand(listings, "update", "Modifie les champs donnés. Les autres restent inchangés");
    auto& update_args = leaf_of<ListingsCommand, ListingUpdate>(update);
    slug_argument(update, update_args.slug, "Slug de l'annonce à modifier");
    add_listing_fields(update, update_args.fields);
    bool_option(update, "--is-active", update_args.is_active, "true ou false. Réservé à un admin");
    bool_option(update, "--is-external", update_args.is_external, "true ou false. Réservé à un admin");
    text_option(update, "--user-email", update_args.user_email, "EMAIL",
                "Email du compte propriétaire. Réservé à un admin. Chaîne vide pour détacher le compte");

    CLI::App& archive =
        subcommand(listings, "archive", "Archive l'annonce (is_active=false). Déjà archivée : succès");
    slug_argument(archive, leaf_of<ListingsCommand, ListingArchive>(archive).slug, "Slug de l'annonce");
    CLI::App& restore = subcommand(listings, "restore", "Réactive une annonce archivée. Réservé à un admin");
    slug_argument(restore, leaf_of<ListingsCommand, ListingRestore>(restore).slug, "Slug de l'annonce");
    CLI::App& remove =
        subcommand(listings, "delete", "Supprime définitivement l'annonce et ses images. Réservé à un admin");
    slug_argument(remove, leaf_of<ListingsCommand, ListingDelete>(remove).slug, "Slug de l'annonce");

    add_help_command(listings);
}

void Definition::define_images() {
    CLI::App& images = group("images", "Images d'une annonce");

    CLI::App& add =
        subcommand(images, "add", "Ajoute une image. Le serveur la redimensionne (max 2000 px, JPEG)");
    auto& add_args = leaf_of<ImagesCommand, ImageAdd>(add);
    slug_argument(add, add_args.slug, "Slug de l'annonce");
    // A path is any byte string: no UTF-8 check.
    add.add_option("--file", add_args.file, "Chemin du fichier image")->type_name("PATH")->required();

    CLI::App& order = subcommand(images, "order", "Change l'ordre d'affichage. 0 = première image");
    auto& order_args = leaf_of<ImagesCommand, ImageOrder>(order);
    slug_argument(order, order_args.slug, "Slug de l'annonce");
    id_argument(order, order_args.id, "Identifiant de l'image");
    integer_option(order, "--order", order_args.order, "N", "Entier à partir de 0")->required();

    CLI::App& remove = subcommand(images, "delete", "Supprime une image de cette annonce");
    auto& delete_args = leaf_of<ImagesCommand, ImageDelete>(remove);
    slug_argument(remove, delete_args.slug, "Slug de l'annonce");
    id_argument(remove, delete_args.id, "Identifiant de l'image");

    add_help_command(images);
}

void Definition::define_contact() {
    CLI::App& contact = group("contact", "Envoie un message de contact");
    CLI::App& send = subcommand(contact, "send", "Crée un message de contact");
    auto& send_args = leaf_of<ContactCommand, ContactSend>(send);
    required_text(send, "--email", send_args.email, "EMAIL", "Email de l'expéditeur");
    required_text(send, "--message", send_args.message, "TEXT", "Texte du message");
    text_option(send, "--phone", send_args.phone, "TEXT", "Téléphone, 20 caractères maximum");
    add_help_command(contact);
}

void Definition::define_messages() {
    CLI::App& messages = group("messages", "Messages de contact reçus. Réservé à un admin");
    CLI::App& list = subcommand(messages, "list", "Liste les messages, du plus récent au plus ancien");
    add_page_args(list, leaf_of<MessagesCommand, MessageList>(list).page);
    CLI::App& get = subcommand(messages, "get", "Détail d'un message");
    id_argument(get, leaf_of<MessagesCommand, MessageGet>(get).id, "Identifiant du message");
    CLI::App& remove = subcommand(messages, "delete", "Supprime un message");
    id_argument(remove, leaf_of<MessagesCommand, MessageDelete>(remove).id, "Identifiant du message");
    add_help_command(messages);
}

void Definition::define_tracking() {
    CLI::App& tracking = group("tracking", "Révélations de contact faites sur le site. Réservé à un admin");
    CLI::App& list = subcommand(tracking, "list", "Liste les révélations de contact");
    auto& list_args = leaf_of<TrackingCommand, TrackingList>(list);
    add_page_args(list, list_args.page);
    text_option(list, "--listing", list_args.listing, "SLUG", "Slug de l'annonce");
    add_help_command(tracking);
}

void Definition::define_users() {
    CLI::App& users = group("users", "Comptes utilisateurs. Réservé à un admin");

    CLI::App& list = subcommand(users, "list", "Recherche des comptes par email");
    auto& list_args = leaf_of<UsersCommand, UserList>(list);
    add_page_args(list, list_args.page);
    text_option(list, "--q", list_args.q, "TEXT", "Fragment d'email");

    CLI::App& get = subcommand(users, "get", "Fiche d'un compte et ses annonces");
    id_argument(get, leaf_of<UsersCommand, UserGet>(get).id, "Identifiant du compte");

    CLI::App& create = subcommand(users, "create", "Crée un compte et envoie l'email de vérification");
    auto& create_args = leaf_of<UsersCommand, UserCreate>(create);
    required_text(create, "--email", create_args.email, "EMAIL", "Adresse email");
    required_text(create, "--password", create_args.password, "PASSWORD", "Mot de passe initial");

    CLI::App& update = subcommand(users, "update", "Modifie is_active et is_staff");
    auto& update_args = leaf_of<UsersCommand, UserUpdate>(update);
    id_argument(update, update_args.id, "Identifiant du compte");
    bool_option(update, "--is-active", update_args.is_active, "true ou false");
    bool_option(update, "--is-staff", update_args.is_staff, "true ou false");

    CLI::App& reset =
        subcommand(users, "send-password-reset", "Envoie l'email de réinitialisation du mot de passe");
    id_argument(reset, leaf_of<UsersCommand, UserSendPasswordReset>(reset).id, "Identifiant du compte");

    add_help_command(users);
}

std::variant<Cli, ParseExit> Definition::parse(int argc, const char* const* argv) {
    try {
        app_.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return usage_error(error);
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
                return ParseExit{2, "error: unrecognized subcommand '" + name + "'\n"};
            }
            target = next;
        }
        return ParseExit{0, help_of(target)};
    }
    return std::nullopt;
}

const CLI::App* Definition::deepest_selected() const {
    const CLI::App* current = &app_;
    while (!current->get_subcommands().empty()) {
        current = current->get_subcommands().front();
    }
    return current;
}

ParseExit Definition::usage_error(const CLI::ParseError& error) {
    const CLI::App* selected = deepest_selected();
    const bool lacks_subcommand = dynamic_cast<const CLI::RequiredError*>(&error) != nullptr &&
                                  selected->get_require_subcommand_min() > 0;
    if (lacks_subcommand) {
        const auto words = selected->remaining();
        if (words.empty()) {
            return ParseExit{2, help_of(selected)};
        }
        const std::string& word = words.front();
        const std::string what = word.rfind('-', 0) == 0 ? "unexpected argument '" + word + "'"
                                                         : "the subcommand '" + word + "' wasn't recognized";
        return ParseExit{2, "error: " + what + "\n\nUsage: " + full_name(selected) +
                                " SUBCOMMAND\nRun with --help for more information.\n"};
    }
    std::ostringstream out;
    std::ostringstream err;
    const int status = app_.exit(error, out, err);
    if (status == 0) {
        return ParseExit{0, out.str()};
    }
    return ParseExit{2, err.str()};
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
    ArgumentSpec spec;
    if (option.get_positional()) {
        spec.names.push_back(option.get_name());
    }
    for (const std::string& name : option.get_snames()) {
        spec.names.push_back("-" + name);
    }
    for (const std::string& name : option.get_lnames()) {
        spec.names.push_back("--" + name);
    }
    if (option.get_type_size() > 0) {
        const std::string type_name = option.get_type_name();
        spec.value_name = type_name.substr(0, type_name.find(':'));
        spec.choices = listed_choices(type_name);
    }
    spec.help = option.get_description();
    spec.default_value = option.get_default_str();
    spec.required = option.get_required();
    spec.repeatable = option.get_expected_max() > 1;
    return spec;
}

CommandSpec describe_command(const CLI::App& app, const std::vector<std::string>& path) {
    CommandSpec spec;
    spec.path = path;
    spec.description = app.get_description();
    spec.requires_subcommand = app.get_require_subcommand_min() > 0;
    for (const CLI::Option* option : app.get_options()) {
        (option->get_positional() ? spec.positionals : spec.options).push_back(describe_argument(*option));
    }
    for (const CLI::App* subcommand : app.get_subcommands({})) {
        std::vector<std::string> subpath = path;
        subpath.push_back(subcommand->get_name());
        spec.subcommands.push_back(describe_command(*subcommand, subpath));
    }
    return spec;
}

}  // namespace

CommandSpec command_tree() {
    const Definition definition;
    return describe_command(definition.root(), {});
}

}  // namespace talvirune
