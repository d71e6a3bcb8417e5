#include <algorithm>
#include <string>
#include <vector>

#include "docgen.hpp"
#include "tools.hpp"

namespace talvirune::docgen {
namespace {

constexpr const char* kDescription = R"text(.SH DESCRIPTION
\fBtalvirune\-mcp\fR serves the commands of \fBtalvirune\fR(1) as tools to an agent host, over the
Model Context Protocol on standard input and output: one JSON\-RPC 2.0 message per line each way,
in UTF\-8; standard output carries nothing else.
A host starts it with the configuration \fB{"command": "talvirune\-mcp"}\fR, with
\fB"args"\fR for the options below.
.PP
Each tool runs its command as the command line would, with the same checks, messages, requests
and token file.
A call's arguments are the command's arguments and options, named with underscores
(\fB\-\-created\-after\fR is \fBcreated_after\fR), and each tool's input schema says what the
command accepts.
Integers are JSON integers within the range the command takes (\fBlimit\fR from 1 to 100);
a number with no fraction, such as \fB5.0\fR, counts as one.
The booleans are JSON booleans; the strings \fB"true"\fR and \fB"false"\fR are taken too.
\fBprice\fR is a JSON number, written in its shortest digits, or a string holding one: its
schema is an \fBanyOf\fR of the two types.
Dates, date\-times and durations carry a \fBpattern\fR (dates a \fBformat\fR too) and
\fBexamples\fR; every other value is a JSON string.
\fBrequired\fR lists what the command needs, the six fields of \fBlistings_create\fR included.
A value of another JSON type is refused, never converted; \fBnull\fR counts as not given.
Each argument is checked against these facts before the command runs, and a refusal names the
property, as in \fB\[u00AB] slug \[u00BB] est obligatoire.\fR
.PP
Every tool also takes \fBjq\fR, a string: a jq program applied to the command's value before it
is returned, such as \fB.results | map({slug, title})\fR.
Its one output is the result as it is, several outputs an array of them, none an empty array;
numbers pass through jq's doubles.
It is compiled before anything is sent: one that does not compile is a \fBusage\fR failure with
jq's message, and nothing is sent.
It runs in a helper process (\fBtalvirune\-jq\-helper\fR, run by libjq) started with no
environment, in an empty folder, unable to open a file, and stopped past 2 s, 512 MiB or an
output of 102400 bytes.
After a tool that only reads, a program that fails is a \fBusage\fR failure; after one that
changes something, the call succeeds all the same with \fBstructuredContent\fR
\fB{"changed": true, "notice": \fR\fItext\fR\fB, "reason": \fR\fIwhy\fR\fB}\fR: the change was made.
A failure of the command comes back as it is, not filtered.
.PP
Each tool has a French \fBtitle\fR, also in its annotations, that hosts show when they ask to
run it; its description says who may run it and what a success holds.
.PP
\fBlogin\fR and \fBlogout\fR are not served, so that a password never passes through a model:
sign in once in a shell with \fBtalvirune login\fR.
For the same reason \fBusers_create\fR takes no password: the server sends the command's one
request with an initial password of 32 characters of [A\-Za\-z0\-9] from the system's random
source, which nothing shows, and its description and its success tell the model to call
\fBusers_send_password_reset\fR with the new account's id, so that its owner sets theirs.
The command \fBtalvirune users create\fR requires its \fB\-\-password\fR.
The token file is read at each call, so a sign\-in made meanwhile counts at the next call.
Up to four calls run at once, each its own command with the command line's 60\-second limit per
request, while the lines after them are answered: \fBping\fR, \fBinitialize\fR and
\fBtools/list\fR at once, whatever runs.
Replies are written whole, one line each, in the order they are ready.
A call named by \fBnotifications/cancelled\fR stops its transfer at once and is never answered;
one still waiting for its turn never starts; one already answered is not changed.
An upload of \fBimages_add\fR asked with a \fBprogressToken\fR is told in
\fBnotifications/progress\fR, the bytes of the file sent of its size, four times a second at most
and at its end, before its result; each value passes the one before, even when a redirect sends
the file again.
When the client declares \fBroots\fR, the server asks for them with \fBroots/list\fR after
\fBnotifications/initialized\fR and again at each \fBnotifications/roots/list_changed\fR: the
folders they name may hold the files of \fBimages_add\fR.
The description of \fBimages_add\fR names the folders it may read, those of \fB\-\-allow\-dir\fR
and the roots, as they are when the tools are listed (a \fBtools/list\fR waits for roots
asked, up to 5 seconds); while there is none, \fBimages_add\fR is not listed.
So \fBinitialize\fR says \fB"listChanged": true\fR when \fBimages_add\fR is served, and the
server sends \fBnotifications/tools/list_changed\fR when an answer of the client's roots changes
the folders.
Within one server, the connection to the service is kept between calls, so that a call after the
first pays no handshake.
The server ends with status 0 at the end of its standard input, once the calls still running are
answered; a standard input left non\-blocking is waited for.
An argument that is not an option below is a usage error: the message on standard error and
status 2, before anything is read.
When its standard output cannot be written (a full disk, a closed output, a host that left), it
says so in one line on standard error and ends with status 1.
)text";

constexpr const char* kOptions = R"text(.SH OPTIONS
.TP
.BR \-h ", " \-\-help
Print the help, in French, and exit with status 0.
.TP
.BR \-V ", " \-\-version
Print the name and the version, and exit with status 0.
.TP
.B \-\-read\-only
Serve only the tools that only read (those whose \fBreadOnlyHint\fR is true).
.TP
\fB\-\-tools\fR \fINAME\fR,...
Serve these tools and no others; repeatable.
With \fB\-\-read\-only\fR, naming a tool that does more than read is a usage error.
.TP
\fB\-\-exclude\-tools\fR \fINAME\fR,...
Serve every tool chosen but these; repeatable.
.TP
\fB\-\-allow\-dir\fR \fIDIR\fR
Let \fBimages_add\fR send the images of the folder \fIDIR\fR and of its subfolders;
repeatable.
\fIDIR\fR must be an existing folder, and is kept with every symbolic link resolved.
.TP
\fB\-\-max\-result\-bytes\fR \fIN\fR
Give no call a text of more than \fIN\fR bytes, the compact JSON a model reads (see
\fBRESULTS\fR): 102400 by default, about where hosts cut a result; from 1 to 3145728.
That ceiling, 3 MiB, holds the reply line under 10 MiB, past which the official SDK's stdio
client drops the whole session: the value stands twice in the line, and escaping it as a
JSON string can double it.
.PP
A name that is no tool's, a choice that leaves no tool, an \fB\-\-allow\-dir\fR that is not an
existing folder, or a \fB\-\-max\-result\-bytes\fR that is not a decimal integer from 1 to 3145728,
is a usage error (status 2).
.PP
A listing's text is written by strangers: a model it misleads must not send a private file to a
public listing.
So \fBimages_add\fR reads a file only when, every symbolic link resolved, it lies in a folder of
\fB\-\-allow\-dir\fR or below it, or in a root the client declares; when it is a regular file; and
when its first bytes are a JPEG, PNG, GIF or WebP image.
Anything else is refused as a failure of kind \fBusage\fR, with nothing sent; without
\fB\-\-allow\-dir\fR and roots, no file is read.
The file is opened once: the one checked is the one sent.
The command line \fBtalvirune images add\fR sends any regular file.
.PP
The server serves one account, the one whose token file it reads: for two accounts, a host starts
two servers, each with its own configuration folder, for instance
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
Sign each in once with \fBXDG_CONFIG_HOME=\fR\fIfolder\fR \fBtalvirune login\fR.
)text";

constexpr const char* kResults = R"text(.SH RESULTS
A call that succeeds gives one text block holding the JSON value that \fBtalvirune\fR
prints written compactly, on one line without indentation, and the same value as
\fBstructuredContent\fR when it is a JSON object.
.PP
A call that fails has \fBisError\fR true, a text that begins with its kind and its status where
it has one, then what the command line would show (its JSON output written compactly) or why an
argument was refused (\fBservice 404 : {"detail":"Annonce introuvable."}\fR), and
\fBstructuredContent\fR
\fB{"error": \fR\fIvalue or message\fR\fB, "kind": \fR\fIkind\fR\fB}\fR, with
\fB"http_status"\fR for a refusal of the service.
The kinds:
.TP
.B usage
an argument the command would refuse, named by its property, a text holding U+0000, which no
command line can carry, or a file \fBimages_add\fR may not send; nothing was sent.
.TP
.B local
a problem found while no request had left, such as a missing token, a bad value or memory
running out (\fB{"detail": "M\[u00E9]moire insuffisante."}\fR); nothing changed on the service.
.TP
.B transport
the service could not be reached, its reply was cut short or could not be read, or the program
found a problem once a request had left (memory running out included): the service may have
acted on it.
.TP
.B service
the service refused the request.
.PP
A call's text is never cut.
When it passes the bound of \fB\-\-max\-result\-bytes\fR, it is left out and the call says how
large it was, its \fBstructuredContent\fR holding \fB"result_bytes"\fR, the size, and
\fB"max_result_bytes"\fR, the bound.
A reading call (\fBreadOnlyHint\fR true) fails as \fBusage\fR, its text saying how to ask for
less: a \fBjq\fR program, or \fBlimit\fR and \fBoffset\fR for a list.
A failure keeps its kind and its \fB"http_status"\fR, its text replaced by the server's.
A call that changed something succeeds, so that a model does not make the change again: its text
is a notice that the change was made, with the size of its result and how to read what is
needed, and its \fBstructuredContent\fR is \fB{"notice": \fR\fItext\fR\fB, "max_result_bytes":
\fR\fIM\fR\fB, "result_bytes": \fR\fIN\fR\fB}\fR.
The reply line is measured before it is written, and is always shorter than 10 MiB less 64 KiB;
a request whose id alone would make it longer gets the error \-32600 with a null id.
.PP
A message that is not JSON, not a request, names an unknown method or an unknown tool gets the
JSON\-RPC error that fits (an unknown tool \-32602, in French with the nearest names served, else
the list of the tools); a line longer than 16 MiB is refused whole, with the id it gives at
its top level, and one that runs out of memory gets the error \-32603 with its id.
Every tool fits in one page of \fBtools/list\fR, which never gives a cursor: a request with one
gets the error \-32602.
In a session initialized with the protocol version 2025\-03\-26, a line may hold a batch, a JSON
array of messages: the reply is the array of the replies to its requests (none for a batch of
notifications); an empty batch gets \-32600, as does a batch in any other version.
Its calls run as calls alone do, counted among the four running and sixteen waiting: one past
them is refused inside the batch's reply.
The server goes on serving after any of them.
)text";

constexpr const char* kFiles = R"text(.SH FILES
.TP
\fI$XDG_CONFIG_HOME/talvirune/token\fR or \fI\(ti/.config/talvirune/token\fR
The bearer token that \fBtalvirune login\fR stores.
.SH SEE ALSO
\fBtalvirune\fR(1)
)text";

// What a property's schema admits, in words: "integer from 1 to 100,
// default 20", "string, one of active, archived, all", "string, for example
// 7d".
std::string value_facts(const ArgumentDescription& argument, const Json& schema) {
    std::string facts = schema.contains("anyOf") ? "number or string" : schema["type"].get<std::string>();
    if (argument.kind == ValueKind::Path) {
        facts += ", a local path";
    }
    if (schema.contains("enum")) {
        facts += ", one of " + joined(schema["enum"].get<std::vector<std::string>>(), ", ");
    }
    if (schema.contains("minimum")) {
        facts += " from " + schema["minimum"].dump() + " to " + schema["maximum"].dump();
    }
    if (schema.contains("default")) {
        facts += ", default " + schema["default"].dump();
    }
    if (schema.contains("format")) {
        facts += ", format " + schema["format"].get<std::string>();
    }
    if (schema.contains("examples")) {
        std::vector<std::string> examples;
        for (const Json& example : schema["examples"]) {
            examples.push_back(example.is_string() ? example.get<std::string>() : example.dump());
        }
        facts += ", for example " + joined(examples, " or ");
    }
    return facts;
}

std::string argument_line(const ArgumentDescription& argument, const Json& input_schema) {
    const std::string name = property_name(argument);
    const Json& schema = input_schema.at("properties").at(name);
    const Json required = input_schema.value("required", Json::array());
    const bool is_required = std::find(required.begin(), required.end(), name) != required.end();
    std::string line = "\\fB" + roff(name) + "\\fR (" + roff(value_facts(argument, schema));
    line += is_required ? ", required): " : "): ";
    return text_line(line + roff(schema["description"].get<std::string>()) + ".") + ".br\n";
}

// "listings_list, "Lister les annonces" (talvirune listings list)", its
// description, then its arguments.
std::string tool_entry(const Tool& tool) {
    const Json& definition = tool.definition;
    // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict on
    // "literal" + std::string temporaries.
    std::string tag = "\\fB";
    tag += roff(tool.name);
    tag += "\\fR, \\(dq";
    tag += roff(definition["title"].get<std::string>());
    tag += "\\(dq (\\fBtalvirune ";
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
            R"(" "User Commands")"
            "\n";
    page += ".nh\n.ad l\n";
    page += ".SH NAME\ntalvirune\\-mcp \\- serve the talvirune commands as tools to an agent host\n";
    page +=
        ".SH SYNOPSIS\n.B talvirune\\-mcp\n"
        "[\\fB\\-\\-read\\-only\\fR] [\\fB\\-\\-tools\\fR \\fINAME\\fR,...] "
        "[\\fB\\-\\-exclude\\-tools\\fR \\fINAME\\fR,...] [\\fB\\-\\-allow\\-dir\\fR \\fIDIR\\fR]...\n.br\n"
        ".B talvirune\\-mcp\n\\fB\\-\\-help\\fR | \\fB\\-\\-version\\fR\n";
    page += kDescription;
    page += kOptions;
    page +=
        ".SH TOOLS\nOne tool per command, named by its words joined with underscores, with its title, its\n"
        "description, and each argument with what its schema admits.\n";
    for (const Tool& tool : tool_table(tree)) {
        page += tool_entry(tool);
    }
    page += kResults;
    page += kFiles;
    return page;
}

}  // namespace talvirune::docgen
