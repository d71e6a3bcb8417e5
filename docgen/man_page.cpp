#include <cstdint>
#include <cstdio>
#include <string_view>

#include "docgen.hpp"

namespace talvirune::docgen {

namespace {

// The code point that starts at `text[i]` as \[uXXXX]; `length` is set to its bytes.
std::string escaped_code_point(std::string_view text, std::size_t i, std::size_t& length) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // The texts come from the parser's definition and this program's sources,
    // which hold valid UTF-8 only.
    length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
    std::uint32_t code = byte & (0x7Fu >> length);
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
        code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    }
    char escaped[16];
    std::snprintf(escaped, sizeof escaped, "\\[u%04X]", static_cast<unsigned>(code));
    return escaped;
}

const char* ascii_escape(char c) {
    switch (c) {
    case '\\':
        return "\\e";
    case '-':
        return "\\-";
    case '\'':
        return "\\(aq";
    case '`':
        return "\\(ga";
    case '~':
        return "\\(ti";
    case '^':
        return "\\(ha";
    case '"':
        return "\\(dq";
    default:
        return nullptr;
    }
}

// `text` with its non-ASCII characters escaped and, when `whole` is set, the
// ASCII characters roff reads as its own too.
std::string escaped(std::string_view text, bool whole) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) >= 0x80) {
            std::size_t length = 0;
            out += escaped_code_point(text, i, length);
            i += length;
            continue;
        }
        const char* escape = whole ? ascii_escape(text[i]) : nullptr;
        out += escape != nullptr ? std::string(escape) : std::string(1, text[i]);
        ++i;
    }
    return out;
}

}  // namespace

// `text` as roff: the escape character, hyphens (typed as minus signs, so
// that options copy as they are), quotes and every non-ASCII character
// (as \[uXXXX], whatever the formatter's input encoding) escaped.
std::string roff(std::string_view text) {
    return escaped(text, true);
}

std::string roff_source(std::string_view source) {
    return escaped(source, false);
}

// A line of running text: a leading dot or apostrophe would make it a request.
std::string text_line(const std::string& line) {
    const bool looks_like_request = !line.empty() && (line.front() == '.' || line.front() == '\'');
    return (looks_like_request ? "\\&" : "") + line + "\n";
}

namespace {

std::string bold(std::string_view text) {
    return "\\fB" + roff(text) + "\\fR";
}
std::string italic(std::string_view text) {
    return "\\fI" + roff(text) + "\\fR";
}

// "-h, --help" in bold, then the value name.
std::string option_tag(const ArgumentDescription& option) {
    std::string tag;
    // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict on
    // "literal" + std::string temporaries.
    for (const std::string& name : option.names) {
        tag += tag.empty() ? "" : ", ";
        tag += bold(name);
    }
    if (!option.value_name.empty()) {
        tag += ' ';
        tag += italic(option.value_name);
    }
    return tag;
}

std::string joined_values(const std::vector<std::string>& values) {
    std::string text;
    for (const std::string& value : values) {
        text += (text.empty() ? "" : ", ") + bold(value);
    }
    return text;
}

// The help text, then what the parser enforces on the value.
std::string argument_item(const std::string& tag, const ArgumentDescription& argument) {
    std::string item = ".TP\n" + text_line(tag) + text_line(roff(argument.help));
    if (!argument.choices.empty()) {
        item += ".br\n" + text_line("Valeurs : " + joined_values(argument.choices) + ".");
    }
    if (!argument.default_value.empty()) {
        item += ".br\n" + text_line(roff_source("Par défaut : ") + bold(argument.default_value) + ".");
    }
    if (argument.required) {
        item += ".br\n" + text_line("Obligatoire.");
    }
    return item;
}

// The words of an example as the shell reads them, each option with its value.
std::vector<std::string> example_chunks(const std::string& example) {
    const std::vector<std::string> words = shell_chunks(example);
    std::vector<std::string> chunks;
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string chunk = words[i];
        const bool option_with_value =
            words[i].rfind("--", 0) == 0 && i + 1 < words.size() && words[i + 1].rfind("--", 0) != 0;
        if (option_with_value) {
            chunk += ' ';
            chunk += words[++i];
        }
        chunks.push_back(chunk);
    }
    return chunks;
}

// A long example is continued on the next line, as a shell allows.
std::string example_lines(const std::string& example) {
    constexpr std::size_t kWidth = 64;
    const std::string indent = "    ";
    std::string text;
    std::string line;
    for (const std::string& chunk : example_chunks(example)) {
        if (!line.empty() && line.size() + chunk.size() + 1 > kWidth) {
            text += text_line(roff(line) + " \\e");
            line = indent;
        }
        if (!line.empty() && line != indent) {
            line += ' ';
        }
        line += chunk;
    }
    return text + text_line(roff(line));
}

// The command lines of `examples` as an indented block, lines kept.
std::string example_block(const std::vector<std::string>& examples) {
    std::string text = ".RS 4\n.nf\n";
    for (const std::string& example : examples) {
        text += example_lines(example);
    }
    return text + ".fi\n.RE\n";
}

std::string usage_in_fonts(const CommandDescription& command) {
    static const UsageStyle kStyle{
        [](const std::string& words) { return bold(words); },
        [](const std::string& value_name) { return italic(value_name); },
        [](const ArgumentDescription& option) { return bold(option.names.back()); },
        italic("options"),
        italic("sous-commande"),
        false,
    };
    return usage_line(command, "talvirune " + joined(command.path), kStyle);
}

std::string command_section(const CommandDescription& command) {
    std::string section = ".SS \"" + roff("talvirune " + joined(command.path)) + "\"\n";
    section += text_line(roff(command.description));
    section += ".PP\n" + text_line(usage_in_fonts(command));
    for (const CommandDescription& subcommand : command.subcommands) {
        section +=
            ".TP\n" + text_line(bold(subcommand.path.back())) + text_line(roff(subcommand.description));
    }
    for (const ArgumentDescription& positional : command.positionals) {
        section += argument_item(italic(positional.value_name), positional);
    }
    for (const ArgumentDescription& option : command.options) {
        if (!is_help_flag(option)) {
            section += argument_item(option_tag(option), option);
        }
    }
    if (!command.examples.empty()) {
        section += ".PP\nExemples :\n" + example_block(command.examples);
    }
    return section;
}

std::string synopsis(const CommandDescription& tree) {
    std::string text = ".SH SYNOPSIS\n";
    text += text_line(bold("talvirune") + " " + italic("commande") + " [" + italic("sous-commande") + "] [" +
                      italic("argument") + "...] [" + italic("option") + "...]");
    text += ".br\n" + text_line(bold("talvirune") + " [" + italic("commande") + "] " + bold("help") + " [" +
                                italic("sous-commande") + "...]");
    for (const ArgumentDescription& flag : tree.options) {
        std::string names;
        for (const std::string& name : flag.names) {
            names += (names.empty() ? "" : " | ") + bold(name);
        }
        text += ".br\n" + text_line(bold("talvirune") + " " + names);
    }
    return text;
}

// What the DESCRIPTION says after the program's own description, which
// it does not repeat.
constexpr const char* kDescriptionProse = R"text(.PP
Le programme parle français : son aide, ses messages et ces pages de manuel sont en français ;
seules les clés JSON, celles du service, restent telles quelles.
.PP
Cette sortie, toujours un seul texte JSON, est le résultat de la commande (un objet, ou un
tableau pour quelques commandes comme \fBimages order\fR) ou un objet JSON qui décrit l'échec.
Seules les erreurs d'utilisation, et une sortie standard où l'on ne peut pas écrire, sont
signalées sur la sortie d'erreur.
Le JSON est écrit avec une indentation de deux espaces, les clés des objets dans l'ordre de
leurs octets, les caractères non ASCII en UTF\-8 et un saut de ligne final ; rien n'est écrit
avant que le résultat entier existe.
.PP
Chaque requête au service dispose de 60 secondes en tout, redirections comprises : connexion,
envoi et réception de la réponse entière.
Au\-delà, la commande échoue avec le code 1 et
\fB{"detail": "Impossible de joindre https://talvirune.fr : \fR...\fB"}\fR ;
la requête a pu atteindre le service, ou non.
.PP
Les commandes :
)text";

std::string description(const CommandDescription& tree) {
    std::string text = ".SH DESCRIPTION\n" + text_line(roff(tree.description));
    text += roff_source(kDescriptionProse);
    for (const CommandDescription& command : tree.subcommands) {
        if (!is_help_command(command)) {
            text += ".TP\n" + text_line(bold(command.path.back())) + text_line(roff(command.description));
        }
    }
    text += ".PP\n";
    for (const ArgumentDescription& flag : tree.options) {
        text += text_line(option_tag(flag) + (is_help_flag(flag) ? " (toute commande)" : "") + " : " +
                          roff(flag.help) + ".");
        text += ".br\n";
    }
    for (const CommandDescription& command : tree.subcommands) {
        if (is_help_command(command)) {
            text += text_line(bold("help") + " [" + italic("sous-commande") + "...] " +
                              roff_source("(toute commande qui a des sous-commandes) : ") +
                              roff(command.description) + ".");
        }
    }
    return text;
}

constexpr const char* kExitStatus = R"text(.SH CODE DE RETOUR
.TP
.B 0
Succès : la valeur JSON de la commande sur la sortie standard, ou le texte d'aide ou de version
demandé.
.TP
.B 1
Tout autre échec (pas de jeton, une requête refusée par le service, un service injoignable, une
valeur incorrecte) : un objet JSON sur la sortie standard, soit le refus du service tel qu'il l'a
envoyé, soit \fB{"detail": "\fR\fImessage\fR\fB"}\fR ; rien sur la sortie d'erreur.
Aussi quand la sortie standard ne peut pas être écrite (un disque plein, une sortie fermée, un
lecteur parti) : une ligne sur la sortie d'erreur le dit alors.
.TP
.B 2
Une erreur d'utilisation de la ligne de commande : le message de l'analyseur sur la sortie
d'erreur, rien sur la sortie standard.
)text";

constexpr const char* kEnvironment = R"text(.SH ENVIRONNEMENT
.TP
.B XDG_CONFIG_HOME
Le dossier de configuration, quand la variable est définie et non vide : le fichier du jeton est
\fI$XDG_CONFIG_HOME/talvirune/token\fR.
.TP
.B HOME
Sinon, le fichier du jeton est \fI$HOME/.config/talvirune/token\fR.
Sans aucune des deux variables, toute commande échoue avec
\fB{"detail": "La variable HOME est introuvable."}\fR.
.TP
.BR https_proxy ", " HTTPS_PROXY ", " all_proxy ", " ALL_PROXY ", " no_proxy ", " NO_PROXY
Le mandataire des requêtes HTTPS au service, et les hôtes joints sans lui, comme libcurl les
lit d'habitude.
)text";

constexpr const char* kFiles = R"text(.SH FICHIERS
.TP
\fI$XDG_CONFIG_HOME/talvirune/token\fR ou \fI\(ti/.config/talvirune/token\fR
Le jeton que \fBtalvirune login\fR enregistre, en mode 0600, remplacé en entier à chaque
connexion et supprimé par \fBtalvirune logout\fR.
Son dossier \fItalvirune\fR a le mode 0700.
Comme \fI\(ti/.ssh\fR, le dossier et le fichier doivent appartenir à l'utilisateur : pas de lien
symbolique, pas d'autre propriétaire, personne d'autre ne peut y écrire ; sinon le programme
les refuse.
Le mot de passe est envoyé au service et jamais enregistré.
)text";

constexpr const char* kExamplesIntro = R"text(.SH EXEMPLES
Se connecter une fois, le mot de passe lu sur l'entrée standard pour qu'il n'apparaisse pas dans
la liste des processus, puis interroger le service :
)text";

constexpr const char* kExamplesOutro = R"text(.PP
Les exemples de chaque commande sont dans sa partie de \fBCOMMANDES\fR, et dans son
\fB\-\-help\fR.
Une commande ou une option marquée « Réservé à un admin » demande un compte admin
(\fB"is_staff": true\fR dans la réponse de \fBlogin\fR ou de \fBme\fR) ; un compte ordinaire
reçoit le refus du service, \fB{"detail": ...}\fR, avec le code 1.
)text";

constexpr const char* kSeeAlso = R"text(.SH VOIR AUSSI
\fBtalvirune\-mcp\fR(1), le serveur qui offre ces commandes comme outils à un hôte d'agents ;
\fI/usr/share/doc/talvirune/docs/agents.md\fR, le guide pour les agents (réponses, messages,
rôles, pagination), et \fI/usr/share/doc/talvirune/README.md\fR, tous deux en anglais.
)text";

// The whatis entry: the description's first sentence, without its full stop.
std::string first_sentence(const std::string& description) {
    const auto end = description.find(". ");
    std::string sentence = description.substr(0, end);
    if (!sentence.empty() && sentence.back() == '.') {
        sentence.pop_back();
    }
    return sentence;
}

}  // namespace

std::string man_page(const CommandDescription& tree, const std::string& version_line) {
    std::string page = R"(.\" Generated from the program's command tree; do not edit.)"
                       "\n";
    page += R"(.TH TALVIRUNE 1 "" ")";
    page += roff(version_line);
    page += R"(" "Commandes de l'utilisateur")"
            "\n";
    // Option names and slugs must copy as they are: no hyphenation, no stretched spaces.
    page += ".nh\n.ad l\n";
    page += ".SH NOM\ntalvirune \\- " + roff(first_sentence(tree.description)) + "\n";
    page += synopsis(tree);
    page += description(tree);
    page += ".SH COMMANDES\n";
    for (const CommandDescription* command : subcommands_of(tree)) {
        if (!is_help_command(*command)) {
            page += command_section(*command);
        }
    }
    page += roff_source(kExitStatus);
    page += roff_source(kFiles);
    page += roff_source(kEnvironment);
    page += roff_source(kExamplesIntro) + example_block(tree.examples) + roff_source(kExamplesOutro);
    page += roff_source(kSeeAlso);
    return page;
}

}  // namespace talvirune::docgen
