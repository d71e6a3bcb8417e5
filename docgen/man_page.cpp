#include <cstdint>
#include <cstdio>
#include <string_view>

#include "docgen.hpp"

namespace talvirune::docgen {

// `text` as roff: the escape character, hyphens (typed as minus signs, so
// that options copy as they are), quotes and every non-ASCII character
// (as \[uXXXX], whatever the formatter's input encoding) escaped.
std::string roff(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            switch (byte) {
            case '\\':
                out += "\\e";
                break;
            case '-':
                out += "\\-";
                break;
            case '\'':
                out += "\\(aq";
                break;
            case '`':
                out += "\\(ga";
                break;
            case '~':
                out += "\\(ti";
                break;
            case '^':
                out += "\\(ha";
                break;
            case '"':
                out += "\\(dq";
                break;
            default:
                out += static_cast<char>(byte);
            }
            ++i;
            continue;
        }
        // The texts come from the parser's definition, which holds valid UTF-8 only.
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
        std::uint32_t code = byte & (0x7Fu >> length);
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
            code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        }
        char escaped[16];
        std::snprintf(escaped, sizeof escaped, "\\[u%04X]", static_cast<unsigned>(code));
        out += escaped;
        i += length;
    }
    return out;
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
        item += ".br\n" + text_line("Values: " + joined_values(argument.choices) + ".");
    }
    if (!argument.default_value.empty()) {
        item += ".br\n" + text_line("Default: " + bold(argument.default_value) + ".");
    }
    if (argument.required) {
        item += ".br\n" + text_line("Required.");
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
        italic("subcommand"),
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
        section += ".PP\nExamples:\n" + example_block(command.examples);
    }
    return section;
}

std::string synopsis(const CommandDescription& tree) {
    std::string text = ".SH SYNOPSIS\n";
    text += text_line(bold("talvirune") + " " + italic("command") + " [" + italic("subcommand") + "] [" +
                      italic("argument") + "...] [" + italic("option") + "...]");
    text += ".br\n" + text_line(bold("talvirune") + " [" + italic("command") + "] " + bold("help") + " [" +
                                italic("subcommand") + "...]");
    for (const ArgumentDescription& flag : tree.options) {
        std::string names;
        for (const std::string& name : flag.names) {
            names += (names.empty() ? "" : " | ") + bold(name);
        }
        text += ".br\n" + text_line(bold("talvirune") + " " + names);
    }
    return text;
}

std::string description(const CommandDescription& tree) {
    std::string text = ".SH DESCRIPTION\n" + text_line(roff(tree.description));
    text +=
        ".PP\n"
        "Every command writes exactly one JSON text on standard output: its result, or one JSON object\n"
        "that describes the failure.\n"
        "Only usage errors, and a standard output that cannot be written, are reported on standard error.\n"
        "JSON is printed with two\\-space indentation, object keys in byte order, non\\-ASCII characters\n"
        "as UTF\\-8 and one final line feed; nothing is printed before the whole result exists.\n"
        ".PP\n"
        "Each request to the service has 60 seconds in all, redirects included: connecting, sending\n"
        "and receiving the whole reply.\n"
        "Past that the command fails with status 1 and\n"
        "\\fB{\"detail\": \"Impossible de joindre https://talvirune.fr : \\fR...\\fB\"}\\fR;\n"
        "the request may or may not have reached the service.\n"
        ".PP\n"
        "The commands:\n";
    for (const CommandDescription& command : tree.subcommands) {
        if (!is_help_command(command)) {
            text += ".TP\n" + text_line(bold(command.path.back())) + text_line(roff(command.description));
        }
    }
    text += ".PP\n";
    for (const ArgumentDescription& flag : tree.options) {
        text += text_line(option_tag(flag) + (is_help_flag(flag) ? " (every command)" : "") + ": " +
                          roff(flag.help) + ".");
        text += ".br\n";
    }
    for (const CommandDescription& command : tree.subcommands) {
        if (is_help_command(command)) {
            text += text_line(bold("help") + " [" + italic("subcommand") + "...] (every command that has " +
                              "subcommands): " + roff(command.description) + ".");
        }
    }
    return text;
}

constexpr const char* kExitStatus = R"text(.SH EXIT STATUS
.TP
.B 0
Success: the command's JSON value on standard output, or the help or version text that was asked for.
.TP
.B 1
Any other failure (no token, a request the service refused, an unreachable service, a bad value):
one JSON object on standard output, either the service's refusal as it was sent or
\fB{"detail": "\fR\fImessage\fR\fB"}\fR; nothing on standard error.
Also when standard output cannot be written (a full disk, a closed output, a reader that left):
then one line on standard error says so.
.TP
.B 2
A command\-line usage error: the parser's message on standard error, nothing on standard output.
)text";

constexpr const char* kEnvironment = R"text(.SH ENVIRONMENT
.TP
.B XDG_CONFIG_HOME
The configuration folder, when set and not empty: the token file is
\fI$XDG_CONFIG_HOME/talvirune/token\fR.
.TP
.B HOME
Otherwise the token file is \fI$HOME/.config/talvirune/token\fR.
With neither variable set, every command fails with
\fB{"detail": "La variable HOME est introuvable."}\fR.
.TP
.BR https_proxy ", " HTTPS_PROXY ", " all_proxy ", " ALL_PROXY ", " no_proxy ", " NO_PROXY
The proxy for the service's HTTPS requests, and the hosts reached without one, in the usual
way of libcurl.
)text";

constexpr const char* kFiles = R"text(.SH FILES
.TP
\fI$XDG_CONFIG_HOME/talvirune/token\fR or \fI\(ti/.config/talvirune/token\fR
The bearer token that \fBtalvirune login\fR stores, mode 0600, replaced whole on each login and
deleted by \fBtalvirune logout\fR.
Its folder \fItalvirune\fR has mode 0700.
Like \fI\(ti/.ssh\fR, the folder and the file must be the user's own: not a symbolic link,
owned by the user, writable by nobody else; the program refuses them otherwise.
The password is sent to the service and never stored.
)text";

constexpr const char* kExamplesIntro = R"text(.SH EXAMPLES
Sign in once, the password read from standard input so that it stays out of the process list,
then ask away:
)text";

constexpr const char* kExamplesOutro = R"text(.PP
Each command's own examples are in its part of \fBCOMMANDS\fR, and in its \fB\-\-help\fR.
A command or option marked \(lqR\[u00E9]serv\[u00E9] \[u00E0] un admin\(rq needs an admin account (\fB"is_staff": true\fR
in the reply of \fBlogin\fR or \fBme\fR); an ordinary account gets the service's refusal,
\fB{"detail": ...}\fR, with status 1.
)text";

constexpr const char* kSeeAlso = R"text(.SH SEE ALSO
\fI/usr/share/doc/talvirune/docs/agents.md\fR, the guide for agents (replies, messages, roles,
paging), and \fI/usr/share/doc/talvirune/README.md\fR.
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
    page += R"(" "User Commands")"
            "\n";
    // Option names and slugs must copy as they are: no hyphenation, no stretched spaces.
    page += ".nh\n.ad l\n";
    page += ".SH NAME\ntalvirune \\- " + roff(first_sentence(tree.description)) + "\n";
    page += synopsis(tree);
    page += description(tree);
    page += ".SH COMMANDS\n";
    for (const CommandDescription* command : subcommands_of(tree)) {
        if (!is_help_command(*command)) {
            page += command_section(*command);
        }
    }
    page += kExitStatus;
    page += kFiles;
    page += kEnvironment;
    page += kExamplesIntro + example_block(tree.examples) + kExamplesOutro;
    page += kSeeAlso;
    return page;
}

}  // namespace talvirune::docgen
