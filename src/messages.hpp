// The fixed French texts of the programs' error messages, in one place
// so that the guide's catalogue can be checked against them. A message with
// variable parts is a pattern whose "{}" holes `fill` replaces. The
// namespace is `texts`: `messages` names a command group.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace talvirune::texts {

// The token file.
inline constexpr std::string_view kNoToken =
    "Aucun jeton. Lance une fois : talvirune login --email EMAIL --password MOT_DE_PASSE";
inline constexpr std::string_view kEmptyToken = "Le fichier de jeton est vide. Relance talvirune login.";
inline constexpr std::string_view kNoHome = "La variable HOME est introuvable.";
// Filled with why the entry is refused, then its path.
inline constexpr std::string_view kTokenFolderRefused = "Le dossier du jeton {} : {}";
inline constexpr std::string_view kTokenFileRefused = "Le fichier de jeton {} : {}";
// Why a token folder or file is refused.
inline constexpr std::string_view kIsSymlink = "est un lien symbolique";
inline constexpr std::string_view kOtherOwner = "appartient à un autre utilisateur";
inline constexpr std::string_view kWritableByOthers = "est modifiable par d'autres utilisateurs";
inline constexpr std::string_view kTokenTooLarge = "dépasse 64 Kio";

// The checks of option values.
inline constexpr std::string_view kBadDate = "Format attendu : YYYY-MM-DD. Exemple : 2026-10-01.";
inline constexpr std::string_view kBadDatetime = "Format attendu : 2026-09-01T00:00:00+02:00.";
inline constexpr std::string_view kBadPrice = "Nombre attendu. Exemple : 1200.50.";
inline constexpr std::string_view kBadSince = "Format attendu : 30m, 12h ou 7d.";
inline constexpr std::string_view kBadLimit = "limit doit être compris entre 1 et 100.";
inline constexpr std::string_view kDotSlug = "Le slug ne peut être ni « . » ni « .. ».";
inline constexpr std::string_view kEmptySlug = "Le slug ne peut pas être vide.";
// Filled with the option's name.
inline constexpr std::string_view kRequired = "{} est obligatoire.";

// The commands.
inline constexpr std::string_view kNoTokenInLogin = "La réponse de login ne contient pas de jeton.";
inline constexpr std::string_view kStdinLineTooLong =
    "La première ligne de l'entrée standard dépasse 4096 octets.";
inline constexpr std::string_view kStdinEmpty =
    "Rien sur l'entrée standard : --password - y lit le mot de passe.";
inline constexpr std::string_view kStdinLineEmpty =
    "La première ligne de l'entrée standard est vide : pas de mot de passe.";
inline constexpr std::string_view kStdinNotUtf8 =
    "Le mot de passe de l'entrée standard n'est pas de l'UTF-8 valide.";
inline constexpr std::string_view kNoStdin =
    "Pas d'entrée standard où lire le mot de passe ici : donne-le en valeur de --password.";
// Filled with the time limit ("60 s"): the input stayed open without a
// whole line.
inline constexpr std::string_view kStdinSilent =
    "Rien sur l'entrée standard en {} : --password - y lit le mot de passe.";

// The service client. Filled with the origin, then what went wrong.
inline constexpr std::string_view kUnreachable = "Impossible de joindre {} : {}";
inline constexpr std::string_view kReplyTooLarge = "réponse de plus de 256 Mio";
inline constexpr std::string_view kHeadersTooLarge = "en-têtes de réponse de plus de 256 Kio";
inline constexpr std::string_view kHeaderLineTooLong = "ligne d'en-tête de réponse de plus de 100 Kio";
inline constexpr std::string_view kTrailerLineTooLong =
    "ligne d'en-tête de fin de réponse (trailer) de plus de 4 Kio";
inline constexpr std::string_view kBadContentLength = "en-tête Content-Length de réponse invalide";
inline constexpr std::string_view kSecretRedirect =
    "redirection vers une autre origine refusée : la requête porte un mot de passe";
// Filled with the time limit ("60 s").
inline constexpr std::string_view kTimedOut = "délai de {} dépassé";
// A request stopped by whoever asked for it.
inline constexpr std::string_view kCancelled = "Requête annulée.";
// Alone, not after kUnreachable: the reply had begun. Filled as kTimedOut.
inline constexpr std::string_view kReplyTimedOut = "Réponse incomplète : délai de {} dépassé";
// Filled with the version found, then the least version that serves.
inline constexpr std::string_view kOldLibcurl =
    "La bibliothèque libcurl {} est trop ancienne : talvirune a besoin de libcurl {} ou plus récente.";
inline constexpr std::string_view kControlInToken =
    "le jeton contient un caractère de contrôle, interdit dans un en-tête HTTP";
// Filled with the file's path.
inline constexpr std::string_view kMissingFile = "Fichier introuvable : {}";
inline constexpr std::string_view kFileCutShort = "Fichier plus court que sa taille annoncée : {}";
// What talvirune-mcp refuses to upload. Filled with the file's path.
inline constexpr std::string_view kOutsideFolders =
    "Fichier hors des dossiers permis : {}. Pour l'envoyer, lance talvirune-mcp --allow-dir DOSSIER "
    "avec un dossier qui le contient, ou déclare ce dossier parmi les racines (roots) du client MCP.";
inline constexpr std::string_view kNotAnImage =
    "Pas une image JPEG, PNG, GIF ou WebP : {}. talvirune-mcp n'envoie que ces images.";

// The system's errors and the output. Filled with the system's description,
// then the error's number.
inline constexpr std::string_view kSystemError = "{} (errno {})";
inline constexpr std::string_view kOutOfMemory = "Mémoire insuffisante.";
// A call sent while the server runs and queues as many as it takes, alone
// or in a batch (a waiting call cancelled no longer counts): filled with how
// many run, then how many wait.
inline constexpr std::string_view kTooManyCalls =
    "Trop d'appels en cours : {} s'exécutent et {} attendent. Réessaie quand l'un d'eux a répondu.";
// Followed by the system's description, on standard error.
inline constexpr std::string_view kOutputLost = "talvirune : écriture sur la sortie standard impossible : ";
// The same for the server.
inline constexpr std::string_view kServerOutputLost =
    "talvirune-mcp : écriture sur la sortie standard impossible : ";
inline constexpr std::string_view kErrorNotUtf8 = "invalid UTF-8 in the error";

// The checks of option values while parsing: usage errors, after the
// command line and the option. Filled with the value as typed.
inline constexpr std::string_view kNotDecimal = "{} n'est pas un entier décimal";
// Filled with the value as typed, then the largest value.
inline constexpr std::string_view kNotInRange = "{} n'est pas compris entre 0 et {}";
inline constexpr std::string_view kTextNotUtf8 = "ce texte n'est pas de l'UTF-8 valide";
// Filled with the value as typed, then the possible values.
inline constexpr std::string_view kNotAChoice = "{} n'est pas une valeur possible. Valeurs possibles : {}";

// The arguments of a tool call of talvirune-mcp, each named by its
// property. Filled with the property, the least and the greatest value,
// then the JSON type given or the number.
inline constexpr std::string_view kIntegerExpected = "« {} » : un entier de {} à {} est attendu, pas {}.";
// Filled with the property, the least and the greatest value.
inline constexpr std::string_view kOutOfRange = "« {} » doit être compris entre {} et {}.";
// Filled with the property, then the JSON type given.
inline constexpr std::string_view kTextExpected = "« {} » : un texte est attendu, pas {}.";
inline constexpr std::string_view kBooleanExpected = "« {} » : un booléen est attendu, pas {}.";
inline constexpr std::string_view kNumberExpected = "« {} » : un nombre est attendu, pas {}.";
// Filled with the property.
inline constexpr std::string_view kArgumentRequired = "« {} » est obligatoire.";
inline constexpr std::string_view kNulInText = "« {} » : un texte ne peut pas contenir le caractère U+0000.";
// Filled with the property, then why the command refuses its value.
inline constexpr std::string_view kArgumentRefused = "« {} » : {}";
// The JSON types, as the messages above name them.
inline constexpr std::string_view kJsonText = "un texte";
inline constexpr std::string_view kJsonBoolean = "un booléen";
inline constexpr std::string_view kJsonNumber = "un nombre";
inline constexpr std::string_view kJsonArray = "un tableau";
inline constexpr std::string_view kJsonObject = "un objet";
inline constexpr std::string_view kJsonNull = "null";
// Filled with the property, then the possible ones or `kNoArguments`.
inline constexpr std::string_view kUnknownArgument = "argument inconnu « {} ». Arguments possibles : {}.";
inline constexpr std::string_view kNoArguments = "aucun";

// The choice of the tools `talvirune-mcp` serves, and a call to a tool not
// served. Filled with the name given, then the tools it may name.
inline constexpr std::string_view kUnknownTool = "outil inconnu « {} ». Outils possibles : {}.";
// A call to a tool not served, filled with the name given, then the nearest
// tools served, each in guillemets.
inline constexpr std::string_view kUnknownToolMeant = "outil inconnu « {} ». Vouliez-vous dire {} ?";
// After the account a tool created with a random password.
inline constexpr std::string_view kPasswordMadeByServer =
    "Le compte a un mot de passe initial aléatoire que personne ne connaît : appeler "
    "users_send_password_reset avec son id, pour que son titulaire choisisse le sien.";
// Filled with the tool's name.
inline constexpr std::string_view kToolNotReadOnly =
    "« {} » ne fait pas que lire : --read-only ne le sert pas.";
inline constexpr std::string_view kNoToolLeft = "aucun outil ne reste à servir.";
// A call's text past the bound of `talvirune-mcp`, never cut: filled with
// its size in bytes, then the bound. A reading call's value, a failure:
inline constexpr std::string_view kResultTooLarge =
    "Résultat trop grand : {} octets, au-delà des {} que renvoie ce serveur ; rien n'en est montré. "
    "Demande moins : l'argument jq ne garde que ce qu'il te faut (par exemple {slug, title, price} d'une "
    "annonce, [.results[].slug] d'une liste), et limit et offset donnent une page plus courte d'une liste.";
// A failure's own text, replaced: its class and status are kept.
inline constexpr std::string_view kFailureTooLarge =
    "Le texte de cet échec fait {} octets, au-delà des {} que renvoie ce serveur ; il n'est pas montré.";
// The value of a change that was made: a success, so that it is not made
// again.
inline constexpr std::string_view kChangeTooLarge =
    "Modification faite : son résultat fait {} octets, au-delà des {} que renvoie ce serveur, et n'est "
    "pas montré. Ne la refais pas : pour en lire ce qu'il te faut, appelle l'outil qui la lit "
    "(listings_get, users_get) avec l'argument jq.";
// `talvirune-mcp --max-result-bytes`, filled with the value as typed, then
// the greatest value.
inline constexpr std::string_view kResultBoundRange =
    "{} n'est pas compris entre 1 et {} (3 Mio : la ligne d'un appel porte son texte deux fois, "
    "échappé, et les clients MCP refusent une ligne de 10 Mio)";
// The folders of `talvirune-mcp --allow-dir`. Filled with the folder given.
inline constexpr std::string_view kAllowDirMissing = "--allow-dir {} : dossier introuvable.";
inline constexpr std::string_view kAllowDirNotDir = "--allow-dir {} : ce n'est pas un dossier.";

// The `jq` programs of talvirune-mcp's calls.
inline constexpr std::string_view kJqTimedOut = "Le programme jq a dépassé 2 s d'exécution.";
inline constexpr std::string_view kJqOutOfMemory = "Le programme jq a dépassé 512 Mio de mémoire.";
// Filled with the bound, in bytes.
inline constexpr std::string_view kJqOutputTooLarge = "Le résultat du programme jq dépasse {} octets.";
inline constexpr std::string_view kJqInputTooLarge = "La valeur dépasse 16 Mio : elle n'est pas donnée à jq.";
inline constexpr std::string_view kJqTooDeep =
    "Le résultat du programme jq a plus de 128 niveaux d'imbrication.";
inline constexpr std::string_view kJqHelperLost = "Le processus qui exécute jq s'est arrêté sans répondre.";
// Filled with the helper's path, then the system's description.
inline constexpr std::string_view kJqHelperNotStarted = "Lancement de {} impossible : {}";
// What a writing call's success says when its result is not given: the
// change was made, so it must not be made again. The reason is beside it.
inline constexpr std::string_view kChangeMade =
    "Modification faite : ne la refais pas. Son résultat n'est pas renvoyé, pour la raison que donne "
    "reason ; pour en lire ce qu'il te faut, appelle l'outil qui la lit (listings_get, users_get) avec "
    "l'argument jq.";

// `pattern` with its "{}" holes replaced by `parts`, in order; holes past
// the last part are kept as they are.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> parts);

// Every text above, for the test that keeps the guide's catalogue true.
std::vector<std::string_view> all();

}  // namespace talvirune::texts
