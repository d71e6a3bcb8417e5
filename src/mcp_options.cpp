/*
 * Turns the server's arguments into either a tool list or a text and status to end with, in two
 * stages that share one `ToolSelection`: CLI11 fills it while parsing, then `selected_tools`
 * applies it to the table. A failure in either stage comes back as a `ParseExit` for the caller to
 * print.
 */
#include "mcp_options.hpp"

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

#include "usage.hpp"

namespace talvirune::mcp {
namespace {

constexpr const char* kVersionLine = "talvirune-mcp " TALVIRUNE_VERSION;
constexpr const char* kDescription =
    "Sert les commandes de talvirune comme outils à un hôte d'agents, par le protocole MCP sur "
    "l'entrée et la sortie standard (JSON-RPC 2.0, un message par ligne). Sans option, tous les "
    "outils sont servis ; login et logout ne le sont jamais.";

}  // namespace

std::variant<std::vector<Tool>, ParseExit> server_tools(int argc, const char* const* argv,
                                                        const std::vector<Tool>& tools) {
    CLI::App app(kDescription, "talvirune-mcp");
    app.formatter(help_formatter());
    app.set_help_flag("-h,--help", "Affiche cette aide");
    app.set_version_flag("-V,--version", kVersionLine, "Affiche le nom et la version du programme");
    // The options below keep references to these fields and write them during `parse`, so
    // `selection` must outlive that call.
    ToolSelection selection;
    app.add_flag("--read-only", selection.read_only, "Ne sert que les outils qui ne font que lire");
    app.add_option("--tools", selection.only, "Ne sert que ces outils, noms séparés par des virgules")
        ->delimiter(',')
        ->type_name("NOM,...");
    app.add_option("--exclude-tools", selection.excluded,
                   "Ne sert pas ces outils, noms séparés par des virgules")
        ->delimiter(',')
        ->type_name("NOM,...");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Help and version come through here too: CLI11 throws for them as it does for a bad
        // option.
        return usage_error(app, error, std::nullopt);
    }
    auto kept = selected_tools(tools, selection);
    if (!kept) {
        // The error must hold a `Message`: `std::get` throws on any other kind.
        return usage_exit(UsageProblem{&app, std::get<CliError::Message>(kept.error().kind()).text, ""});
    }
    return std::move(*kept);
}

}  // namespace talvirune::mcp
