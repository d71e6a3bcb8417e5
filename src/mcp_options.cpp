// The options of talvirune-mcp: the tools chosen, the folders allowed and
// the bound on a result, or the help, version or usage error to end with.
#include "mcp_options.hpp"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "messages.hpp"
#include "usage.hpp"

namespace talvirune::mcp {
namespace {

// Turns the server's command line into either the options to serve with or the exit to end with.
// `server_tools` binds each option to a local, lets CLI11 parse, then runs the checks that need
// the finished values: first the choice of tools, then the folders, and the first failure ends it.
// The bound on a result is checked earlier, inside the parse, by the transform from
// `result_bound`. What the parser throws leaves through `usage_error`, and what the later checks
// refuse through `options_refused`, so both reach the caller as a `ParseExit`.
constexpr const char* kVersionLine = "talvirune-mcp " TALVIRUNE_VERSION;
constexpr const char* kDescription =
    "Sert les commandes de talvirune comme outils à un hôte d'agents, par le protocole MCP sur "
    "l'entrée et la sortie standard (JSON-RPC 2.0, un message par ligne). Sans option, tous les "
    "outils sont servis ; login et logout ne le sont jamais.";

// The folders `given` name now, or the usage error of the first that is not
// a folder.
Result<std::vector<AllowedFolder>> allowed_folders(const std::vector<std::string>& given) {
    std::vector<AllowedFolder> folders;
    for (const std::string& folder : given) {
        std::error_code error;
        // The overload with an error code returns false instead of throwing when the lookup itself
        // fails, so a path that cannot be examined is reported as missing too.
        if (!std::filesystem::exists(folder, error)) {
            return CliError::usage(texts::fill(texts::kAllowDirMissing, {in_guillemets(folder)}));
        }
        auto allowed = AllowedFolder::named(folder);
        if (!allowed) {
            return CliError::usage(texts::fill(texts::kAllowDirNotDir, {in_guillemets(folder)}));
        }
        folders.push_back(std::move(*allowed));
    }
    return folders;
}

// The bound of a call's text, read in decimal (the parser's own conversion
// takes "010" for octal) and handed on as canonical digits, within what a
// reply line can carry.
CLI::Validator result_bound() {
    // CLI11 reads a returned text as the refusal and an empty one as acceptance; `text` is taken
    // by reference, so what is written there is what gets converted.
    return CLI::Validator(
        [](std::string& text) -> std::string {
            std::uint64_t value = 0;
            const char* end = text.data() + text.size();
            const auto [stop, error] = std::from_chars(text.data(), end, value);
            // Both tests are needed: "12k" parses but stops before the end, while an empty text
            // stops at the end with `invalid_argument`. A sign is refused as well. Digits that
            // overflow are all consumed, so they pass on to the range error below.
            if (stop != end || error == std::errc::invalid_argument) {
                return texts::fill(texts::kNotDecimal, {in_guillemets(text)});
            }
            if (error == std::errc::result_out_of_range || value == 0 || value > kMostMaxResultBytes) {
                return texts::fill(texts::kResultBoundRange,
                                   {in_guillemets(text), std::to_string(kMostMaxResultBytes)});
            }
            // "010" is read as 10 and becomes "10", with no leading zero left to mean octal.
            text = std::to_string(value);
            return {};
        },
        "");
}

// `error` must hold a `CliError::Message`: `std::get` throws on any other kind.
ParseExit options_refused(const CLI::App& app, const CliError& error) {
    return usage_exit(UsageProblem{&app, std::get<CliError::Message>(error.kind()).text, ""});
}

}  // namespace

std::variant<ServerOptions, ParseExit> server_tools(int argc, const char* const* argv,
                                                    const std::vector<Tool>& tools) {
    CLI::App app(kDescription, "talvirune-mcp");
    app.formatter(help_formatter());
    app.set_help_flag("-h,--help", "Affiche cette aide");
    app.set_version_flag("-V,--version", kVersionLine, "Affiche le nom et la version du programme");
    ToolSelection selection;
    app.add_flag("--read-only", selection.read_only, "Ne sert que les outils qui ne font que lire");
    app.add_option("--tools", selection.only, "Ne sert que ces outils, noms séparés par des virgules")
        ->delimiter(',')
        ->type_name("NOM,...");
    app.add_option("--exclude-tools", selection.excluded,
                   "Ne sert pas ces outils, noms séparés par des virgules")
        ->delimiter(',')
        ->type_name("NOM,...");
    // Without a delimiter here, unlike the tool lists, a comma in a folder's name stays part of
    // it.
    std::vector<std::string> allowed;
    app.add_option("--allow-dir", allowed,
                   "Permet à images_add de lire les images de ce dossier, celui qui s'y trouve au "
                   "démarrage, et de ses sous-dossiers ; répétable")
        ->type_name("DOSSIER");
    std::size_t max_result_bytes = kDefaultMaxResultBytes;
    app.add_option("--max-result-bytes", max_result_bytes,
                   "Ne renvoie d'aucun appel un texte de plus de ce nombre d'octets (102400 par défaut, "
                   "3145728 au plus) : un appel plus grand dit sa taille, rien n'est coupé")
        ->type_name("OCTETS")
        ->transform(result_bound());
    try {
        // `--help` and `--version` also end the parse by throwing a `ParseError`, so they take the
        // catch below along with real mistakes.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return usage_error(app, error, std::nullopt);
    }
    auto kept = selected_tools(tools, selection);
    if (!kept) {
        return options_refused(app, kept.error());
    }
    auto folders = allowed_folders(allowed);
    if (!folders) {
        return options_refused(app, folders.error());
    }
    return ServerOptions{std::move(*kept), std::move(*folders), max_result_bytes};
}

}  // namespace talvirune::mcp
