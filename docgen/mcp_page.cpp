#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "docgen.hpp"
#include "tools.hpp"

namespace talvirune::docgen {
namespace {

constexpr const char* kDescription = R"text(.SH DESCRIPTION
\fBtalvirune\-mcp\fR sert les commandes de \fBtalvirune\fR(1) comme outils à un hôte d'agents,
par le Model Context Protocol sur l'entrée et la sortie standard : un message JSON\-RPC 2.0 par
ligne dans chaque sens, en UTF\-8 ; la sortie standard ne porte rien d'autre.
Un hôte le lance avec la configuration \fB{"command": "talvirune\-mcp"}\fR, et \fB"args"\fR
pour les options ci\-dessous.
.PP
Le programme parle français : son aide, ses messages, les titres et descriptions de ses outils
et ces pages de manuel sont en français ; les noms des outils, des propriétés et des clés JSON
restent tels quels.
.PP
Chaque outil lance sa commande comme la ligne de commande le ferait, avec les mêmes
vérifications, messages, requêtes et fichier de jeton.
Les arguments d'un appel sont les arguments et options de la commande, écrits avec des tirets
bas (\fB\-\-created\-after\fR devient \fBcreated_after\fR), et le schéma d'entrée de chaque outil
dit ce que la commande accepte.
Les entiers sont des entiers JSON dans l'intervalle que la commande admet (\fBlimit\fR de 1 à
100) ; un nombre sans partie décimale, comme \fB5.0\fR, compte comme tel.
Les booléens sont des booléens JSON ; les chaînes \fB"true"\fR et \fB"false"\fR sont admises
aussi.
\fBprice\fR est un nombre JSON, écrit avec ses chiffres les plus courts, ou une chaîne qui en
contient un : son schéma est un \fBanyOf\fR des deux types.
Les dates, dates\-heures et durées portent un \fBpattern\fR (les dates un \fBformat\fR aussi) et
des \fBexamples\fR ; toute autre valeur est une chaîne JSON.
\fBrequired\fR liste ce dont la commande a besoin, les six champs de \fBlistings_create\fR
compris.
Une valeur d'un autre type JSON est refusée, jamais convertie ; \fBnull\fR compte comme absent.
Chaque argument est vérifié selon ces règles avant que la commande ne s'exécute, et un refus
nomme la propriété, comme dans \fB« slug » est obligatoire.\fR
.PP
Chaque outil prend aussi \fBjq\fR, une chaîne : un programme jq appliqué à la valeur de la
commande avant qu'elle soit renvoyée, comme \fB.results | map({slug, title})\fR.
Sa sortie unique est le résultat tel quel, plusieurs sorties un tableau de celles\-ci, aucune un
tableau vide ; les nombres passent par les doubles de jq.
Il est compilé avant tout envoi : un programme qui ne compile pas est un échec \fBusage\fR avec
le message de jq, et rien n'est envoyé.
Il s'exécute dans un processus auxiliaire (\fBtalvirune\-jq\-helper\fR, lancé par libjq) démarré
sans environnement, dans un dossier vide, incapable d'ouvrir un fichier, et arrêté au\-delà de
2 s, de 512 Mio ou d'une sortie de 102400 octets.
Après un outil qui ne fait que lire, un programme qui échoue est un échec \fBusage\fR ; après un
outil qui change quelque chose, l'appel réussit tout de même avec le \fBstructuredContent\fR
\fB{"changed": true, "notice": \fR\fItexte\fR\fB, "reason": \fR\fIcause\fR\fB}\fR : le changement
a été fait.
Un échec de la commande revient tel quel, non filtré.
.PP
Chaque outil a un \fBtitle\fR en français, repris dans ses annotations, que les hôtes montrent
quand ils demandent l'autorisation de le lancer ; sa description dit qui peut le lancer et ce
que contient un succès.
.PP
\fBlogin\fR et \fBlogout\fR ne sont pas servis, pour qu'un mot de passe ne passe jamais par un
modèle : se connecter une fois dans un terminal avec \fBtalvirune login\fR.
Pour la même raison, \fBusers_create\fR ne prend pas de mot de passe : le serveur envoie la
requête unique de la commande avec un mot de passe initial de 32 caractères de [A\-Za\-z0\-9]
tirés de la source aléatoire du système, que rien ne montre, et sa description comme son succès
disent au modèle d'appeler \fBusers_send_password_reset\fR avec l'id du nouveau compte, pour que
son titulaire choisisse le sien.
La commande \fBtalvirune users create\fR exige son \fB\-\-password\fR.
Le fichier du jeton est lu à chaque appel : une connexion faite entre\-temps compte dès l'appel
suivant.
Jusqu'à quatre appels s'exécutent à la fois, chacun sa propre commande avec la limite de
60 secondes par requête de la ligne de commande, pendant que les lignes suivantes reçoivent leur
réponse : \fBping\fR, \fBinitialize\fR et \fBtools/list\fR tout de suite, quoi qu'il s'exécute.
Les réponses sont écrites entières, une ligne chacune, dans l'ordre où elles sont prêtes.
Un appel nommé par \fBnotifications/cancelled\fR arrête aussitôt son transfert et ne reçoit
jamais de réponse ; un appel qui attend encore son tour ne démarre jamais ; un appel qui a déjà
reçu sa réponse n'est pas changé.
L'envoi de \fBimages_add\fR demandé avec un \fBprogressToken\fR est suivi par des
\fBnotifications/progress\fR, les octets du fichier envoyés sur sa taille, quatre fois par
seconde au plus et à sa fin, avant son résultat ; chaque valeur dépasse la précédente, même
quand une redirection fait renvoyer le fichier.
Quand le client déclare des \fBroots\fR, le serveur les demande avec \fBroots/list\fR après
\fBnotifications/initialized\fR et de nouveau à chaque \fBnotifications/roots/list_changed\fR :
les dossiers qu'elles nomment peuvent contenir les fichiers de \fBimages_add\fR.
La description de \fBimages_add\fR nomme les dossiers qu'il peut lire, ceux de
\fB\-\-allow\-dir\fR et les racines, tels qu'ils sont quand les outils sont listés (un
\fBtools/list\fR attend les racines demandées, jusqu'à 5 secondes) ; tant qu'il n'y en a aucun,
\fBimages_add\fR n'est pas listé.
Aussi \fBinitialize\fR dit \fB"listChanged": true\fR quand \fBimages_add\fR est servi, et le
serveur envoie \fBnotifications/tools/list_changed\fR quand une réponse sur les racines du
client change les dossiers.
Dans un même serveur, la connexion au service est gardée d'un appel à l'autre : un appel après
le premier ne paie pas de poignée de main.
Le serveur termine avec le code 0 à la fin de son entrée standard, une fois répondus les appels
encore en cours ; une entrée standard laissée non bloquante est attendue.
Un argument qui n'est pas une des options ci\-dessous est une erreur d'utilisation : le message
sur la sortie d'erreur et le code 2, avant toute lecture.
Quand sa sortie standard ne peut pas être écrite (un disque plein, une sortie fermée, un hôte
parti), il le dit en une ligne sur la sortie d'erreur et termine avec le code 1.
)text";

constexpr const char* kOptions = R"text(.SH OPTIONS
.TP
.BR \-h ", " \-\-help
Affiche l'aide, en français, et termine avec le code 0.
.TP
.BR \-V ", " \-\-version
Affiche le nom et la version, et termine avec le code 0.
.TP
.B \-\-read\-only
Ne sert que les outils qui ne font que lire (ceux dont le \fBreadOnlyHint\fR est vrai).
.TP
\fB\-\-tools\fR \fINOM\fR,...
Ne sert que ces outils ; répétable.
Avec \fB\-\-read\-only\fR, nommer un outil qui fait plus que lire est une erreur d'utilisation.
.TP
\fB\-\-exclude\-tools\fR \fINOM\fR,...
Sert tous les outils choisis sauf ceux\-ci ; répétable.
.TP
\fB\-\-allow\-dir\fR \fIDOSSIER\fR
Permet à \fBimages_add\fR d'envoyer les images du dossier \fIDOSSIER\fR et de ses
sous\-dossiers ; répétable.
\fIDOSSIER\fR doit être un dossier existant, et il est gardé avec chaque lien symbolique résolu.
.TP
\fB\-\-max\-result\-bytes\fR \fIOCTETS\fR
Ne donne d'aucun appel un texte de plus de \fIOCTETS\fR octets, le JSON compact que lit un
modèle (voir \fBRÉSULTATS\fR) : 102400 par défaut, à peu près là où les hôtes coupent un
résultat ; de 1 à 3145728.
Ce plafond, 3 Mio, garde la ligne de réponse sous 10 Mio, au\-delà desquels le client stdio du
SDK officiel abandonne toute la session : la valeur figure deux fois dans la ligne, et l'échapper
en chaîne JSON peut la doubler.
.PP
Un nom qui n'est celui d'aucun outil, un choix qui ne laisse aucun outil, un \fB\-\-allow\-dir\fR
qui n'est pas un dossier existant, ou un \fB\-\-max\-result\-bytes\fR qui n'est pas un entier
décimal de 1 à 3145728, est une erreur d'utilisation (code 2).
.PP
Le texte d'une annonce est écrit par des inconnus : un modèle qu'il égare ne doit pas envoyer un
fichier privé vers une annonce publique.
Aussi \fBimages_add\fR ne lit un fichier que si, chaque lien symbolique résolu, il se trouve dans
un dossier de \fB\-\-allow\-dir\fR ou en dessous, ou dans une racine que le client déclare ; s'il
est un fichier ordinaire ; et si ses premiers octets sont ceux d'une image JPEG, PNG, GIF ou
WebP.
Tout le reste est refusé comme un échec de type \fBusage\fR, sans rien envoyer ; sans
\fB\-\-allow\-dir\fR ni racine, aucun fichier n'est lu.
Le fichier est ouvert une fois : celui qui est vérifié est celui qui est envoyé.
La ligne de commande \fBtalvirune images add\fR envoie tout fichier ordinaire.
.PP
Le serveur sert un compte, celui dont il lit le fichier de jeton : pour deux comptes, un hôte
lance deux serveurs, chacun avec son dossier de configuration, par exemple
.PP
.nf
{"mcpServers": {
  "talvirune": {"command": "talvirune\-mcp", "args": ["\-\-read\-only"],
                "env": {"XDG_CONFIG_HOME": "/home/me/.config/talvirune\-marie"}},
  "talvirune\-admin": {"command": "talvirune\-mcp",
                      "args": ["\-\-allow\-dir", "/home/me/Images/annonces"],
                      "env": {"XDG_CONFIG_HOME": "/home/me/.config/talvirune\-admin"}}}}
.fi
.PP
Connecter chacun une fois avec \fBXDG_CONFIG_HOME=\fR\fIdossier\fR \fBtalvirune login\fR.
)text";

constexpr const char* kTools = R"text(.SH OUTILS
Un outil par commande, nommé par ses mots joints par des tirets bas, avec son titre, sa
description, et chaque argument avec ce que son schéma admet.
)text";

constexpr const char* kResults = R"text(.SH RÉSULTATS
Un appel qui réussit donne un bloc de texte qui contient la valeur JSON que \fBtalvirune\fR
écrit, en forme compacte, sur une ligne sans indentation, et la même valeur comme
\fBstructuredContent\fR quand c'est un objet JSON.
.PP
Un appel qui échoue a \fBisError\fR vrai, un texte qui commence par son type et son code HTTP
s'il en a un, puis ce que la ligne de commande montrerait (sa sortie JSON en forme compacte) ou
pourquoi un argument a été refusé (\fBservice 404 : {"detail":"Annonce introuvable."}\fR), et le
\fBstructuredContent\fR
\fB{"error": \fR\fIvaleur ou message\fR\fB, "kind": \fR\fItype\fR\fB}\fR, avec
\fB"http_status"\fR pour un refus du service.
Les types :
.TP
.B usage
un argument que la commande refuserait, nommé par sa propriété, un texte qui contient U+0000,
qu'aucune ligne de commande ne peut porter, ou un fichier que \fBimages_add\fR ne peut pas
envoyer ; rien n'a été envoyé.
.TP
.B local
un problème trouvé alors qu'aucune requête n'était partie, comme un jeton absent, une valeur
incorrecte ou la mémoire qui manque (\fB{"detail": "Mémoire insuffisante."}\fR) ; rien n'a changé
sur le service.
.TP
.B transport
le service n'a pas pu être joint, sa réponse a été coupée ou n'a pas pu être lue, ou le
programme a trouvé un problème une fois une requête partie (mémoire qui manque comprise) : le
service a pu y donner suite.
.TP
.B service
le service a refusé la requête.
.PP
Le texte d'un appel n'est jamais coupé.
Quand il dépasse la limite de \fB\-\-max\-result\-bytes\fR, il est omis et l'appel dit sa
taille, son \fBstructuredContent\fR contenant \fB"result_bytes"\fR, la taille, et
\fB"max_result_bytes"\fR, la limite.
Un appel qui lit (\fBreadOnlyHint\fR vrai) échoue comme \fBusage\fR, son texte disant comment
demander moins : un programme \fBjq\fR, ou \fBlimit\fR et \fBoffset\fR pour une liste.
Un échec garde son type et son \fB"http_status"\fR, son texte remplacé par celui du serveur.
Un appel qui a changé quelque chose réussit, pour qu'un modèle ne refasse pas le changement :
son texte est un avis que le changement a été fait, avec la taille de son résultat et comment
lire ce qu'il faut, et son \fBstructuredContent\fR est \fB{"notice": \fR\fItexte\fR\fB,
"max_result_bytes": \fR\fIM\fR\fB, "result_bytes": \fR\fIN\fR\fB}\fR.
La ligne de réponse est mesurée avant d'être écrite, et fait toujours moins de 10 Mio moins
64 Kio ; une requête dont l'id seul la rendrait plus longue reçoit l'erreur \-32600 avec un id
null.
.PP
Un message qui n'est pas du JSON, pas une requête, ou qui nomme une méthode ou un outil inconnu
reçoit l'erreur JSON\-RPC qui convient (un outil inconnu \-32602, en français avec les noms
servis les plus proches, sinon la liste des outils) ; une ligne de plus de 16 Mio est refusée
entière, avec l'id qu'elle donne à son premier niveau, et une ligne qui épuise la mémoire reçoit
l'erreur \-32603 avec son id.
Tous les outils tiennent dans une page de \fBtools/list\fR, qui ne donne jamais de curseur : une
requête qui en porte un reçoit l'erreur \-32602.
Dans une session initialisée avec la version de protocole 2025\-03\-26, une ligne peut contenir
un lot, un tableau JSON de messages : la réponse est le tableau des réponses à ses requêtes
(aucune pour un lot de notifications) ; un lot vide reçoit \-32600, comme un lot dans toute
autre version.
Ses appels s'exécutent comme des appels seuls, comptés parmi les quatre en cours et les seize en
attente : un appel au\-delà est refusé dans la réponse du lot.
Le serveur continue de servir après chacun d'eux.
)text";

constexpr const char* kFiles = R"text(.SH FICHIERS
.TP
\fI$XDG_CONFIG_HOME/talvirune/token\fR ou \fI\(ti/.config/talvirune/token\fR
Le jeton que \fBtalvirune login\fR enregistre.
.SH VOIR AUSSI
\fBtalvirune\fR(1), la ligne de commande dont ce serveur offre les commandes ;
\fI/usr/share/doc/talvirune/docs/agents.md\fR, le guide pour les agents, en anglais.
)text";

// A JSON schema type in French words.
std::string type_in_words(const std::string& type) {
    // The types the tools' properties have; a price is an anyOf of number and string.
    static const std::vector<std::pair<std::string, std::string>> kWords{
        {"integer", "entier"}, {"string", "chaîne"}, {"boolean", "booléen"}};
    const auto word =
        std::find_if(kWords.begin(), kWords.end(), [&](const auto& pair) { return pair.first == type; });
    return word == kWords.end() ? type : word->second;
}

// What a property's schema admits, in words: "entier de 1 à 100, par
// défaut 20", "chaîne, parmi active, archived, all", "chaîne, par exemple
// 7d".
std::string value_facts(const ArgumentDescription& argument, const Json& schema) {
    std::string facts =
        schema.contains("anyOf") ? "nombre ou chaîne" : type_in_words(schema["type"].get<std::string>());
    if (argument.kind == ValueKind::Path) {
        facts += ", un chemin local";
    }
    if (schema.contains("enum")) {
        facts += ", parmi " + joined(schema["enum"].get<std::vector<std::string>>(), ", ");
    }
    if (schema.contains("minimum")) {
        facts += " de " + schema["minimum"].dump() + " à " + schema["maximum"].dump();
    }
    if (schema.contains("default")) {
        facts += ", par défaut " + schema["default"].dump();
    }
    if (schema.contains("format")) {
        facts += ", format " + schema["format"].get<std::string>();
    }
    if (schema.contains("examples")) {
        std::vector<std::string> examples;
        for (const Json& example : schema["examples"]) {
            examples.push_back(example.is_string() ? example.get<std::string>() : example.dump());
        }
        facts += ", par exemple " + joined(examples, " ou ");
    }
    return facts;
}

std::string argument_line(const ArgumentDescription& argument, const Json& input_schema) {
    const std::string name = property_name(argument);
    const Json& schema = input_schema.at("properties").at(name);
    const Json required = input_schema.value("required", Json::array());
    const bool is_required = std::find(required.begin(), required.end(), name) != required.end();
    std::string line = "\\fB" + roff(name) + "\\fR (" + roff(value_facts(argument, schema));
    line += is_required ? ", obligatoire) : " : ") : ";
    return text_line(line + roff(schema["description"].get<std::string>()) + ".") + ".br\n";
}

// "listings_list, « Lister les annonces » (talvirune listings list)", its
// description, then its arguments.
std::string tool_entry(const Tool& tool) {
    const Json& definition = tool.definition;
    // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict on
    // "literal" + std::string temporaries.
    std::string tag = "\\fB";
    tag += roff(tool.name);
    tag += "\\fR, ";
    tag += roff("« " + definition["title"].get<std::string>() + " »");
    tag += " (\\fBtalvirune ";
    tag += roff(joined(tool.path));
    tag += "\\fR)";
    std::string entry = ".TP\n" + text_line(tag);
    entry += text_line(roff(definition["description"].get<std::string>())) + ".br\n";
    for (const ArgumentDescription& argument : tool.arguments) {
        entry += argument_line(argument, definition["inputSchema"]);
    }
    return entry;
}

}  // namespace

std::string mcp_man_page(const CommandDescription& tree, const std::string& version_line) {
    std::string page = R"(.\" Generated from the program's command tree; do not edit.)"
                       "\n";
    page += R"(.TH TALVIRUNE-MCP 1 "" ")" + roff(version_line) +
            R"(" "Commandes de l'utilisateur")"
            "\n";
    page += ".nh\n.ad l\n";
    // whatis shows this line as it is: ASCII words only, no escape.
    page += ".SH NOM\ntalvirune\\-mcp \\- sert les commandes de talvirune comme outils MCP pour les agents\n";
    page +=
        ".SH SYNOPSIS\n.B talvirune\\-mcp\n"
        "[\\fB\\-\\-read\\-only\\fR] [\\fB\\-\\-tools\\fR \\fINOM\\fR,...] "
        "[\\fB\\-\\-exclude\\-tools\\fR \\fINOM\\fR,...] [\\fB\\-\\-allow\\-dir\\fR \\fIDOSSIER\\fR]... "
        "[\\fB\\-\\-max\\-result\\-bytes\\fR \\fIOCTETS\\fR]\n.br\n"
        ".B talvirune\\-mcp\n\\fB\\-\\-help\\fR | \\fB\\-\\-version\\fR\n";
    page += roff_source(kDescription);
    page += roff_source(kOptions);
    page += roff_source(kTools);
    for (const Tool& tool : tool_table(tree)) {
        page += tool_entry(tool);
    }
    page += roff_source(kResults);
    page += roff_source(kFiles);
    return page;
}

}  // namespace talvirune::docgen
