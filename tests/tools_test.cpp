// The tools of talvirune-mcp made from the command tree: their schemas,
// names, descriptions and hints, and a call's arguments turned into its
// command's words or a usage message.
#include "tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "args.hpp"
#include "test_support.hpp"
#include "text.hpp"

namespace talvirune {
namespace {

// Walks the tree depth first, a command before its subcommands. The root is left out by its empty
// path, and so is a group that cannot run without a subcommand. A command that can run alone and
// also has subcommands is collected, and its subcommands are still visited. The pointers refer to
// nodes of the caller's tree, which must outlive `leaves`.
void collect_leaves(const CommandDescription& command, std::vector<const CommandDescription*>& leaves) {
    if (!command.path.empty() && !command.requires_subcommand && !is_help_command(command)) {
        leaves.push_back(&command);
    }
    for (const CommandDescription& subcommand : command.subcommands) {
        collect_leaves(subcommand, leaves);
    }
}

// The arguments of a call that give each property of `schema` a value it
// admits: the least of an integer (or the greatest with `greatest`), the
// `choice`-th value of an enumeration or of a property's examples (the last
// when it has fewer), a boolean, `text` (or "x" where it is too short).
std::vector<Argument> admitted_arguments(const Json& schema, bool greatest, std::size_t choice,
                                         const std::string& text) {
    std::vector<Argument> arguments;
    for (const auto& [name, property] : schema["properties"].items()) {
        const char* listed = property.contains("enum") ? "enum" : "examples";
        // Looked at before the type because a property with examples may have no "type" at all:
        // the price has an "anyOf" instead. Its two examples, 1200.5 and "1200.50", cover the
        // number and the text branch with choices 0 and 1; choice 2 is past the end and takes
        // index 1 again.
        if (property.contains(listed)) {
            const Json& values = property[listed];
            arguments.push_back({name, values[std::min(choice, values.size() - 1)]});
        } else if (property["type"] == "integer") {
            // Only the two bounds are tried, as an error in a range shows at its ends. The schema
            // must state both for every integer.
            arguments.push_back({name, property[greatest ? "maximum" : "minimum"]});
        } else if (property["type"] == "boolean") {
            arguments.push_back({name, greatest});
        } else {
            // Without minLength the least length is 0 and even "" is passed on. With a minLength
            // of 1 only "" is too short and becomes "x". A text property with a pattern has to
            // list examples, or it would get a text here that its own schema does not admit.
            const bool too_short = text.size() < property.value("minLength", 0U);
            arguments.push_back({name, too_short ? "x" : text});
        }
    }
    return arguments;
}

// A tool's schema is checked against what the command line does: every
// call it admits, each property at its bounds and each value of an
// enumeration, is a command line the parser takes for the tool's command
// once its `jq` is taken out; and every command but the sign-in ones is served once.
TEST(ToolTable, EveryCallASchemaAdmitsIsACommandLineTheParserTakes) {
    // Kept in a variable for the whole test, since `leaves` holds pointers into it.
    const CommandDescription tree = command_tree();
    const std::vector<Tool> tools = tool_table(tree);
    std::vector<const CommandDescription*> leaves;
    collect_leaves(tree, leaves);
    for (const CommandDescription* leaf : leaves) {
        // Compares whole paths and counts the matches, so a command left out (0) and one served
        // twice (2) both fail. For login and logout the expected count is 0.
        const auto served = std::count_if(tools.begin(), tools.end(),
                                          [&](const Tool& tool) { return tool.path == leaf->path; });
        const bool sign_in = leaf->path == std::vector<std::string>{"login"} ||
                             leaf->path == std::vector<std::string>{"logout"};
        EXPECT_EQ(served, sign_in ? 0 : 1) << joined(leaf->path, " ");
    }
    for (const Tool& tool : tools) {
        SCOPED_TRACE(tool.name);
        const Json& schema = tool.definition["inputSchema"];
        // Each tool is called 2 x 3 x 6 = 36 times: least or greatest value, first to third
        // choice, and six texts. Three choices reach every value of a list of up to three, such as
        // active, archived, all; a longer list needs more choices here.
        for (const bool greatest : {false, true}) {
            for (const std::size_t choice : {0U, 1U, 2U}) {
                // Texts the parser could take for something else.
                for (const char* text : {"x", "", "--", "-h", "--help", "=x"}) {
                    // `jq` is the server's, not the command's.
                    const auto parted = parted_arguments(admitted_arguments(schema, greatest, choice, text));
                    ASSERT_TRUE(parted) << support::detail(parted);
                    // Holds only if the tool has a `jq` property of plain text, so this also
                    // checks that every tool offers one and that its value comes through
                    // unchanged, "" and "--help" included.
                    EXPECT_EQ(parted->jq, text);
                    const auto words = command_words(tool, parted->command);
                    ASSERT_TRUE(words) << support::detail(words);
                    // The first word is the program's name, so the command's path is compared from
                    // the second word on.
                    EXPECT_TRUE(std::equal(tool.path.begin(), tool.path.end(), words->begin() + 1));
                    const auto argv = argv_of(*words);
                    const auto parsed = Cli::try_parse(static_cast<int>(argv.size()), argv.data());
                    // get_if gives null when the parse produced anything but a ParseExit. Such an
                    // exit counts as a failure here, and its text is printed beside the command
                    // line to show which word was misread.
                    const auto* refused = std::get_if<ParseExit>(&parsed);
                    EXPECT_EQ(refused, nullptr)
                        << joined(*words, " ") << ": " << (refused ? refused->text : "");
                }
            }
        }
    }
}

TEST(ToolTable, SchemasSayWhatTheCommandsAccept) {
    const std::vector<Tool> tools = tool_table(command_tree());
    // Returns a copy of the definition. The pointer from find_tool is used without a check, so the
    // names in the tables below must exist in the tool table.
    const auto definition = [&](const char* name) { return find_tool(tools, name)->definition; };
    const auto property = [&](const char* tool, const char* name) {
        // The return type is a plain value, so the property is copied out of the temporary
        // definition before that is destroyed; a reference would dangle. A property that does not
        // exist reads as null and then fails the comparison.
        return definition(tool)["inputSchema"]["properties"][name];
    };
    struct Case {
        const char* tool;
        const char* property;
        // JSON text, parsed before it is compared, so its spacing and line breaks do not count.
        // The raw strings need the js delimiter: the pattern of created_after contains a closing
        // parenthesis followed by a quote, which would end a plain raw string.
        const char* schema;
    };
    // The schemas are compared whole, so an extra or missing key fails as well. After parsing, the
    // doubled backslash in the price pattern is a single one: "1200.50" matches, and "12,5" does
    // not. The pattern of created_after checks the date and then accepts either the end or a T
    // with anything behind it. A title has minLength 1 for listings_create only, as an update may
    // send an empty one.
    const Case cases[] = {
        {"listings_list", "limit",
         R"js({"type": "integer", "minimum": 1, "maximum": 100, "default": 20,
             "description": "Nombre de résultats, entier de 1 à 100"})js"},
        {"users_list", "offset",
         R"js({"type": "integer", "minimum": 0, "maximum": 4294967295, "default": 0,
             "description": "Nombre de résultats sautés, entier à partir de 0"})js"},
        {"images_order", "id",
         R"js({"type": "integer", "minimum": 0, "maximum": 18446744073709551615,
             "description": "Identifiant de l'image"})js"},
        {"listings_list", "status",
         R"js({"type": "string", "enum": ["active", "archived", "all"],
             "description": "Filtre de visibilité. Valeurs : active, archived, all. Réservé à un admin"})js"},
        {"users_update", "is_staff", R"js({"type": "boolean", "description": "true ou false"})js"},
        // One type per branch, as single-type dialects read a schema.
        {"listings_update", "price",
         R"js({"anyOf": [{"type": "number"},
                         {"type": "string", "pattern": "^-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][+-]?[0-9]+)?$"}],
             "examples": [1200.5, "1200.50"], "description": "Prix. Exemple : 1200.50"})js"},
        {"listings_update", "start_date",
         R"js({"type": "string", "format": "date", "pattern": "^[0-9]{4}-[0-9]{2}-[0-9]{2}$",
             "examples": ["2026-10-01"],
             "description": "Date de début. Format : YYYY-MM-DD. À donner avec end_date, ou aucune des deux"})js"},
        {"me_listings", "created_after",
         R"js({"type": "string", "pattern": "^[0-9]{4}-[0-9]{2}-[0-9]{2}(T|$)",
             "examples": ["2026-09-01T00:00:00+02:00", "2026-09-01"],
             "description": "Date-heure ISO 8601 inclusive. Exemple : 2026-09-01T00:00:00+02:00"})js"},
        {"listings_list", "since",
         R"js({"type": "string", "pattern": "^[0-9]+[mhd]$", "examples": ["30m", "12h", "7d"],
             "description": "Annonces postées il y a moins de cette durée. Format : 30m, 12h ou 7d"})js"},
        {"listings_create", "title",
         R"js({"type": "string", "minLength": 1, "description": "Titre, 200 caractères maximum"})js"},
        {"listings_update", "title",
         R"js({"type": "string", "description": "Titre, 200 caractères maximum"})js"},
        // What creation needs is said where it counts.
        {"listings_create", "city",
         R"js({"type": "string", "minLength": 1,
             "description": "Ville, 100 caractères maximum. Obligatoire à la création"})js"},
        {"listings_update", "city",
         R"js({"type": "string", "description": "Ville, 100 caractères maximum"})js"},
        {"listings_update", "country",
         R"js({"type": "string", "description": "Slug de pays. Exemples : france, belgique, suisse"})js"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.property);
        EXPECT_EQ(property(c.tool, c.property), Json::parse(c.schema));
    }
    // Only this phrase is required, so the rest of the description can be reworded without
    // touching the test.
    EXPECT_NE(property("images_add", "file")["description"].get<std::string>().find("fichier local"),
              std::string::npos);
    // Searches the whole definition as text, so the phrase is found in any property or
    // description. listings_create is left out because its city property is expected to carry it.
    for (const Tool& tool : tools) {
        if (tool.name != "listings_create") {
            EXPECT_EQ(tool.definition.dump().find("Obligatoire à la création"), std::string::npos)
                << tool.name;
        }
    }
    // A password never passes through a model: the server makes it.
    EXPECT_EQ(definition("users_create")["inputSchema"]["properties"], R"js({"email": {"type": "string",
        "description": "Adresse email"}, "jq": {"type": "string", "description": "Filtre jq du résultat"}})js"_json);

    struct Required {
        const char* tool;
        const char* names;  // null: none
    };
    // The names are compared as an array, so their order counts as well as their presence. For
    // listings_create the list covers values that the command takes as options, not only those it
    // takes by position.
    for (const Required& required : {
             Required{"listings_create",
                      R"(["category", "title", "description", "country", "city", "email"])"},
             Required{"images_add", R"(["slug", "file"])"},
             Required{"images_order", R"(["slug", "id", "order"])"},
             Required{"listings_update", R"(["slug"])"},
             Required{"users_create", R"(["email"])"},
             Required{"me", nullptr},
             Required{"listings_list", nullptr},
         }) {
        SCOPED_TRACE(required.tool);
        const Json schema = definition(required.tool)["inputSchema"];
        // A missing "required" reads as null and is compared with null, so a tool without
        // mandatory arguments must leave the key out; an empty array would fail.
        EXPECT_EQ(schema.value("required", Json()),
                  required.names == nullptr ? Json() : Json::parse(required.names));
    }
    // Dashes would be natural in a command of several words; the name published in the definition
    // must use underscores throughout, the same as the one it is looked up by.
    EXPECT_EQ(definition("users_send_password_reset")["name"], "users_send_password_reset");
}

// What a model reads of a tool: a title for the host's approval dialog, the
// notice of the tool's group, what a success holds, and nothing of the
// command line.
TEST(ToolTable, ToolsSpeakInTheirOwnWords) {
    const std::vector<Tool> tools = tool_table(command_tree());
    struct Case {
        const char* tool;
        const char* title;
        // Null means that only the title is compared, for tools whose description is not fixed
        // here.
        const char* description;
    };
    const Case cases[] = {
        {"listings_list", "Lister les annonces", nullptr},
        {"listings_get", "Détail d'une annonce", nullptr},
        {"listings_create", "Créer une annonce", nullptr},
        {"me", "Compte connecté",
         "Compte connecté. Ses annonces actives : me_listings. Renvoie le compte : id, email, is_staff, "
         "is_active, date_joined."},
        {"messages_delete", "Supprimer un message de contact",
         R"(Supprime un message. Réservé à un admin. Renvoie {"ok": true}.)"},
        {"users_get", "Fiche d'un compte",
         "Fiche d'un compte et ses annonces. Réservé à un admin. Renvoie le compte : id, email, is_staff, "
         "is_active, date_joined, et listings, ses annonces : slug, title, is_active."},
        {"listings_delete", "Supprimer une annonce",
         R"(Supprime définitivement l'annonce et ses images. Réservé à un admin. Renvoie {"ok": true}.)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        const Json& definition = find_tool(tools, c.tool)->definition;
        EXPECT_EQ(definition["title"], c.title);
        if (c.description != nullptr) {
            EXPECT_EQ(definition["description"], c.description);
        }
    }
    // Reads the tool's own description only, and looks for the sentence with its full stop. The
    // status property of listings_list also says "Réservé à un admin", but that tool is open to
    // others and must not count.
    const auto admin_only = [](const Tool& tool) {
        return tool.definition["description"].get<std::string>().find("Réservé à un admin.") !=
               std::string::npos;
    };
    std::vector<std::string> for_admins;
    for (const Tool& tool : tools) {
        SCOPED_TRACE(tool.name);
        const Json& definition = tool.definition;
        EXPECT_FALSE(definition["title"].get<std::string>().empty());
        // The title stands in two places of the definition, and both must carry the same text.
        EXPECT_EQ(definition["annotations"]["title"], definition["title"]);
        // The leading space means that something must come before "Renvoie": a description says
        // what the tool does first and what it returns after.
        EXPECT_NE(definition["description"].get<std::string>().find(" Renvoie "), std::string::npos);
        // Starts with the tool's description and then takes that of each property, so the checks
        // below cover every description in the definition.
        std::vector<std::string> texts{definition["description"]};
        for (const auto& [name, property] : definition["inputSchema"]["properties"].items()) {
            texts.push_back(property["description"]);
        }
        for (const std::string& text : texts) {
            // Options, backticks and standard input belong to the command line. A caller that
            // sends JSON arguments can use none of them, so text taken from the command's help
            // must have been reworded before it gets here.
            EXPECT_EQ(text.find("--"), std::string::npos) << text;
            EXPECT_EQ(text.find('`'), std::string::npos) << text;
            EXPECT_EQ(text.find("entrée standard"), std::string::npos) << text;
        }
        if (admin_only(tool)) {
            for_admins.push_back(tool.name);
        }
    }
    // Filled in the order of the tool table and compared as a list, so a new tool for admins has
    // to be added here at its place in that order.
    EXPECT_EQ(for_admins, (std::vector<std::string>{"listings_restore", "listings_delete", "messages_list",
                                                    "messages_get", "messages_delete", "tracking_list",
                                                    "users_list", "users_get", "users_create", "users_update",
                                                    "users_send_password_reset"}));
}

TEST(ToolTable, HintsSayWhatEachToolChanges) {
    const std::vector<Tool> tools = tool_table(command_tree());
    const auto definition = [&](const char* name) { return find_tool(tools, name)->definition; };
    struct Hint {
        const char* tool;
        // In the table below the flags follow this order. A row is idempotent when it only reads
        // or when it changes what exists: a second listings_update with the same arguments leaves
        // the same state. The rows that add are not, since calling listings_create twice creates
        // twice.
        bool read_only, destructive, idempotent;
    };
    // Only a tool that adds and never changes or removes what exists is
    // non-destructive: hosts may run those unasked.
    for (const Hint& hint : {
             Hint{"me", true, false, true},
             Hint{"me_listings", true, false, true},
             Hint{"messages_list", true, false, true},
             Hint{"listings_create", false, false, false},
             Hint{"images_add", false, false, false},
             Hint{"contact_send", false, false, false},
             Hint{"users_create", false, false, false},
             Hint{"users_send_password_reset", false, false, false},
             Hint{"listings_update", false, true, true},
             Hint{"images_order", false, true, true},
             Hint{"users_update", false, true, true},
             Hint{"listings_archive", false, true, true},
             Hint{"listings_restore", false, true, true},
             Hint{"listings_delete", false, true, true},
             Hint{"images_delete", false, true, true},
             Hint{"messages_delete", false, true, true},
         }) {
        SCOPED_TRACE(hint.tool);
        // Copied, not bound by reference, because definition() returns a temporary that is gone at
        // the end of this line.
        const Json annotations = definition(hint.tool)["annotations"];
        EXPECT_EQ(annotations["readOnlyHint"], hint.read_only);
        EXPECT_EQ(annotations["destructiveHint"], hint.destructive);
        EXPECT_EQ(annotations["idempotentHint"], hint.idempotent);
    }
}

TEST(ToolTable, ArgumentsBecomeTheCommandsWordsOrAUsageMessage) {
    const std::vector<Tool> tools = tool_table(command_tree());
    struct Case {
        const char* tool;
        // A JSON object as text. Its members become the arguments, and `jq` is never among them:
        // command_words gets only what belongs to the command, which is why the unknown argument
        // message for `me` lists no possible argument.
        const char* arguments;
        std::vector<std::string> words;  // empty: refused with `message`
        std::string message;
    };
    // Words come in the command's own order, not in that of the JSON: city is given before limit,
    // yet --limit=5 precedes --city=Lyon. A null is dropped as if not given. An option and its
    // value share one word, so --title=--help cannot be read as a request for help, and positional
    // values follow "--", so the slug -x is not read as an option. A number with no fraction
    // counts as an integer, 5.0 giving 5 and -0.0 giving 0, while 1.5 and the text "5" are
    // refused.
    const Case cases[] = {
        {"me", "{}", {"talvirune", "me"}, ""},
        {"listings_list",
         R"({"city": "Lyon", "limit": 5, "status": "all", "q": null})",
         {"talvirune", "listings", "list", "--limit=5", "--city=Lyon", "--status=all"},
         ""},
        // Values that look like options or are empty stay values.
        {"listings_update",
         R"({"slug": "-x", "user_email": "", "title": "--help"})",
         {"talvirune", "listings", "update", "--title=--help", "--user-email=", "--", "-x"},
         ""},
        {"images_order",
         R"({"order": 0, "id": 18446744073709551615, "slug": "s"})",
         {"talvirune", "images", "order", "--order=0", "--", "s", "18446744073709551615"},
         ""},
        // Booleans, from JSON or from the texts some hosts send.
        {"users_update",
         R"({"id": 3, "is_active": true, "is_staff": "false"})",
         {"talvirune", "users", "update", "--is-active=true", "--is-staff=false", "--", "3"},
         ""},
        {"users_update",
         R"({"id": 3, "is_active": "yes"})",
         {},
         "« is_active » : un booléen est attendu, pas un texte."},
        {"users_update",
         R"({"id": 3, "is_staff": 1})",
         {},
         "« is_staff » : un booléen est attendu, pas un nombre."},
        // A price as a JSON number is written in its shortest digits.
        {"listings_update",
         R"({"slug": "s", "price": 1200.5})",
         {"talvirune", "listings", "update", "--price=1200.5", "--", "s"},
         ""},
        {"listings_update",
         R"({"slug": "s", "price": 1e300})",
         {"talvirune", "listings", "update", "--price=1e+300", "--", "s"},
         ""},
        {"listings_update",
         R"({"slug": "s", "price": "1200.50"})",
         {"talvirune", "listings", "update", "--price=1200.50", "--", "s"},
         ""},
        {"listings_update",
         R"({"slug": "s", "price": 250})",
         {"talvirune", "listings", "update", "--price=250", "--", "s"},
         ""},
        {"listings_update",
         R"({"slug": "s", "price": "12,5"})",
         {},
         "« price » : Nombre attendu. Exemple : 1200.50."},
        {"listings_update",
         R"({"slug": "s", "price": " 12"})",
         {},
         "« price » : Nombre attendu. Exemple : 1200.50."},
        {"listings_update",
         R"({"slug": "s", "price": true})",
         {},
         "« price » : un nombre est attendu, pas un booléen."},
        // An integer is what JSON Schema counts as one, within the command's range.
        {"listings_list",
         R"({"limit": 5.0, "offset": 40.0})",
         {"talvirune", "listings", "list", "--limit=5", "--offset=40"},
         ""},
        {"listings_list", R"({"limit": 100})", {"talvirune", "listings", "list", "--limit=100"}, ""},
        {"listings_list", R"({"limit": 0})", {}, "« limit » doit être compris entre 1 et 100."},
        {"listings_list", R"({"limit": 101})", {}, "« limit » doit être compris entre 1 et 100."},
        {"listings_list", R"({"limit": -1})", {}, "« limit » doit être compris entre 1 et 100."},
        {"listings_list",
         R"({"offset": 4294967296})",
         {},
         "« offset » doit être compris entre 0 et 4294967295."},
        {"messages_get",
         R"({"id": 18446744073709551616})",
         {},
         "« id » doit être compris entre 0 et 18446744073709551615."},
        {"messages_get", R"({"id": 1e30})", {}, "« id » doit être compris entre 0 et 18446744073709551615."},
        {"messages_get", R"({"id": -3.0})", {}, "« id » doit être compris entre 0 et 18446744073709551615."},
        {"messages_get", R"({"id": -0.0})", {"talvirune", "messages", "get", "--", "0"}, ""},
        {"listings_list",
         R"({"limit": "5"})",
         {},
         "« limit » : un entier de 1 à 100 est attendu, pas un texte."},
        {"listings_list", R"({"limit": 1.5})", {}, "« limit » : un entier de 1 à 100 est attendu, pas 1.5."},
        {"listings_list",
         R"({"limit": true})",
         {},
         "« limit » : un entier de 1 à 100 est attendu, pas un booléen."},
        // Formats, as the command checks them.
        {"listings_list",
         R"({"since": "7d", "created_after": "2026-09-01", "created_before": "2026-09-26T23:59:59+02:00"})",
         {"talvirune", "listings", "list", "--since=7d", "--created-after=2026-09-01",
          "--created-before=2026-09-26T23:59:59+02:00"},
         ""},
        {"listings_list", R"({"since": "7 jours"})", {}, "« since » : Format attendu : 30m, 12h ou 7d."},
        {"me_listings",
         R"({"created_after": "01/09/2026"})",
         {},
         "« created_after » : Format attendu : 2026-09-01T00:00:00+02:00."},
        {"listings_update",
         R"({"slug": "s", "end_date": "2026-13-01"})",
         {},
         "« end_date » : Format attendu : YYYY-MM-DD. Exemple : 2026-10-01."},
        {"listings_list",
         R"({"status": "bogus"})",
         {},
         "« status » : « bogus » n'est pas une valeur possible. Valeurs possibles : active, archived, all."},
        {"listings_list", R"({"status": 1})", {}, "« status » : un texte est attendu, pas un nombre."},
        {"listings_list", R"({"city": 5})", {}, "« city » : un texte est attendu, pas un nombre."},
        {"listings_get", R"({"slug": ["a"]})", {}, "« slug » : un texte est attendu, pas un tableau."},
        // What the command needs, given or not, and null as not given.
        {"listings_get", "{}", {}, "« slug » est obligatoire."},
        {"listings_get", R"({"slug": null})", {}, "« slug » est obligatoire."},
        {"images_order", R"({"slug": "s", "id": 1})", {}, "« order » est obligatoire."},
        {"listings_create",
         R"({"category": "locaux", "title": "T", "description": "D", "country": "france", "city": "Lyon"})",
         {},
         "« email » est obligatoire."},
        {"listings_create",
         R"({"category": "locaux", "title": "", "description": "D", "country": "france", "city": "Lyon", "email": "a@b.fr"})",
         {},
         "« title » est obligatoire."},
        {"listings_create",
         R"({"category": " ", "title": "T", "description": "D", "country": "france", "city": "Lyon", "email": "a@b.fr"})",
         {"talvirune", "listings", "create", "--category= ", "--title=T", "--description=D",
          "--country=france", "--city=Lyon", "--email=a@b.fr"},
         ""},
        {"me", R"({"limit": 5})", {}, "argument inconnu « limit ». Arguments possibles : aucun."},
        {"messages_get", R"({"ID": 5})", {}, "argument inconnu « ID ». Arguments possibles : id."},
        // A command line cannot carry U+0000: the word would be cut there.
        {"listings_delete",
         R"({"slug": "keep-me\u0000-other"})",
         {},
         "« slug » : un texte ne peut pas contenir le caractère U+0000."},
        {"images_add",
         R"({"slug": "s", "file": "/etc/hostname\u0000.jpg"})",
         {},
         "« file » : un texte ne peut pas contenir le caractère U+0000."},
        {"listings_update",
         R"({"slug": "s", "description": "\u0000"})",
         {},
         "« description » : un texte ne peut pas contenir le caractère U+0000."},
        {"listings_list",
         R"({"status": "all\u0000"})",
         {},
         "« status » : un texte ne peut pas contenir le caractère U+0000."},
    };
    // The out-of-range rows rest on how JSON numbers are read: 18446744073709551616 is one more
    // than 64 unsigned bits hold, so it arrives as a floating-point number, like 1e30, and must
    // still get the range message. For an empty text the column decides: creation refuses the
    // title "", but accepts the category " ", which has one character.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
        const Json object = Json::parse(c.arguments);
        std::vector<Argument> arguments;
        for (const auto& [name, value] : object.items()) {
            arguments.push_back({name, value});
        }
        // Only builds the words and runs nothing, so rows such as listings_delete or images_add
        // touch neither a listing nor a file.
        const auto words = command_words(*find_tool(tools, c.tool), arguments);
        // No accepted call has an empty word list, since the program's name and the command are
        // always there; that leaves an empty list free to mark a refusal.
        if (c.words.empty()) {
            ASSERT_FALSE(words);
            // std::get throws if the error is of another kind than a message, so the kind is
            // checked along with the text.
            EXPECT_EQ(std::get<CliError::Message>(words.error().kind()).text, c.message);
        } else {
            // Stops the test before the result is read; the rows after a failure here are then not
            // run.
            ASSERT_TRUE(words);
            EXPECT_EQ(*words, c.words);
        }
    }
}

// The password of a new account is the server's, never the model's: a new
// one each time, 32 characters of [A-Za-z0-9], sent as the command line
// sends a password it is given.
TEST(ToolTable, AnAccountCreatedGetsAStrongRandomPassword) {
    const std::vector<Tool> tools = tool_table(command_tree());
    // Refers into `tools`, which therefore has to stay alive and unchanged during the test.
    const Tool& create = *find_tool(tools, "users_create");
    std::set<std::string> passwords;
    // Collects the characters of all the passwords together. With even draws, the chance that one
    // given character never appears in 6,400 is (61/62)^6400, about 10^-45, so the count below
    // does not fail by bad luck.
    std::set<char> characters;
    for (int i = 0; i < 200; ++i) {
        // The arguments are the same in every round, so a difference between two rounds can only
        // come from the generated password.
        const auto words = command_words(create, {{"email", "a@b.fr"}});
        ASSERT_TRUE(words);
        // The five words are the program, the two words of the command, the email option and the
        // password option. The count is asserted first because the next lines take the first four
        // words and the last one without checking.
        ASSERT_EQ(words->size(), 5U);
        EXPECT_EQ(std::vector<std::string>(words->begin(), words->begin() + 4),
                  (std::vector<std::string>{"talvirune", "users", "create", "--email=a@b.fr"}));
        const std::string& option = words->back();
        ASSERT_TRUE(option.starts_with("--password="));
        // Cuts off the 11 characters of the prefix, whose presence was just asserted, and leaves
        // the bare password.
        const std::string password = option.substr(std::string_view("--password=").size());
        EXPECT_EQ(password.size(), 32U);
        for (const char c : password) {
            // The cast is needed because isalnum is undefined for a negative char. In the default
            // C locale it accepts exactly the 26 + 26 + 10 = 62 letters and digits.
            ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) != 0) << password;
            characters.insert(c);
        }
        passwords.insert(password);
    }
    // A set drops duplicates, so 200 entries after 200 rounds mean that no password came twice.
    EXPECT_EQ(passwords.size(), 200U);
    // 6,400 draws of 62 characters leave none out but by a fault.
    EXPECT_EQ(characters.size(), 62U);
    // A password in the call is refused as an unknown argument, not ignored and not used, so the
    // caller learns that it had no effect. The message names only email, the one argument this
    // tool takes for its command.
    const auto given = command_words(create, {{"email", "a@b.fr"}, {"password", "secret"}});
    ASSERT_FALSE(given);
    EXPECT_EQ(std::get<CliError::Message>(given.error().kind()).text,
              "argument inconnu « password ». Arguments possibles : email.");
}

}  // namespace
}  // namespace talvirune
