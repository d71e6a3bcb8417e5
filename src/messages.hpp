// The fixed texts of the programs' error messages, in one place so that
// the guide's catalogue can be checked against them, and `fill`, which puts
// their variable parts in. The namespace is `texts`: `messages` names a
// command group.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace talvirune::texts {

// Each text is one of two kinds, which the guide's test reads from this
// file. A `Message` is what a failure says, whole but for its variable
// parts: the catalogue has a row for it. A `Piece` is only ever a part of
// one (a reason, a JSON type's name), named in the row of the message it
// completes. A message with variable parts is a pattern whose "{}" holes
// `fill` replaces.
using Message = std::string_view;
using Piece = std::string_view;

// The token file.
inline constexpr Message kNoToken =
    "Aucun jeton. Lance une fois : talvirune login --email EMAIL --password MOT_DE_PASSE";
inline constexpr Message kEmptyToken = "Le fichier de jeton est vide. Relance talvirune login.";
inline constexpr Message kNoHome = "La variable HOME est introuvable.";
// Filled with why the entry is refused, then its path.
inline constexpr Message kTokenFolderRefused = "Le dossier du jeton {} : {}";
inline constexpr Message kTokenFileRefused = "Le fichier de jeton {} : {}";
// Why a token folder or file is refused.
inline constexpr Piece kIsSymlink = "est un lien symbolique";
inline constexpr Piece kOtherOwner = "appartient à un autre utilisateur";
inline constexpr Piece kWritableByOthers = "est modifiable par d'autres utilisateurs";
inline constexpr Piece kTokenTooLarge = "dépasse 64 Kio";

// The checks of option values.
inline constexpr Message kBadDate = "Format attendu : YYYY-MM-DD. Exemple : 2026-10-01.";
inline constexpr Message kBadDatetime = "Format attendu : 2026-09-01T00:00:00+02:00.";
inline constexpr Message kBadPrice = "Nombre attendu. Exemple : 1200.50.";
inline constexpr Message kBadSince = "Format attendu : 30m, 12h ou 7d.";
inline constexpr Message kBadLimit = "limit doit être compris entre 1 et 100.";
inline constexpr Message kDotSlug = "Le slug ne peut être ni « . » ni « .. ».";
inline constexpr Message kEmptySlug = "Le slug ne peut pas être vide.";
// Filled with the option's name.
inline constexpr Message kRequired = "{} est obligatoire.";

// The commands.
inline constexpr Message kNoTokenInLogin = "La réponse de login ne contient pas de jeton.";
inline constexpr Message kStdinLineTooLong = "La première ligne de l'entrée standard dépasse 4096 octets.";
inline constexpr Message kStdinEmpty = "Rien sur l'entrée standard : --password - y lit le mot de passe.";
inline constexpr Message kStdinLineEmpty =
    "La première ligne de l'entrée standard est vide : pas de mot de passe.";
inline constexpr Message kStdinNotUtf8 = "Le mot de passe de l'entrée standard n'est pas de l'UTF-8 valide.";
inline constexpr Message kNoStdin =
    "Pas d'entrée standard où lire le mot de passe ici : donne-le en valeur de --password.";
// Filled with the time limit ("60 s"): the input stayed open without a
// whole line.
inline constexpr Message kStdinSilent =
    "Rien sur l'entrée standard en {} : --password - y lit le mot de passe.";

// The service client. Filled with the origin, then what went wrong.
inline constexpr Message kUnreachable = "Impossible de joindre {} : {}";
inline constexpr Message kReplyTooLarge = "réponse de plus de 256 Mio";
inline constexpr Message kHeadersTooLarge = "en-têtes de réponse de plus de 256 Kio";
inline constexpr Message kHeaderLineTooLong = "ligne d'en-tête de réponse de plus de 100 Kio";
inline constexpr Message kTrailerLineTooLong = "ligne d'en-tête de fin de réponse (trailer) de plus de 4 Kio";
inline constexpr Message kBadContentLength = "en-tête Content-Length de réponse invalide";
inline constexpr Message kSecretRedirect =
    "redirection vers une autre origine refusée : la requête porte un mot de passe";
// Filled with the time limit ("60 s").
inline constexpr Message kTimedOut = "délai de {} dépassé";
// A request stopped by whoever asked for it.
inline constexpr Message kCancelled = "Requête annulée.";
// Alone, not after kUnreachable: the reply had begun. Filled as kTimedOut.
inline constexpr Message kReplyTimedOut = "Réponse incomplète : délai de {} dépassé";
// Filled with the version found, then the least version that serves.
inline constexpr Message kOldLibcurl =
    "La bibliothèque libcurl {} est trop ancienne : talvirune a besoin de libcurl {} ou plus récente.";
inline constexpr Message kControlInToken =
    "le jeton contient un caractère de contrôle, interdit dans un en-tête HTTP";
// Filled with the file's path.
inline constexpr Message kMissingFile = "Fichier introuvable : {}";
inline constexpr Message kFileCutShort = "Fichier plus court que sa taille annoncée : {}";
// What talvirune-mcp refuses to upload. Filled with the file's path.
inline constexpr Message kOutsideFolders =
    "Fichier hors des dossiers permis : {}. Pour l'envoyer, lance talvirune-mcp --allow-dir DOSSIER "
    "avec un dossier qui le contient, ou déclare ce dossier parmi les racines (roots) du client MCP.";
inline constexpr Message kNotAnImage =
    "Pas une image JPEG, PNG, GIF ou WebP : {}. talvirune-mcp n'envoie que ces images.";

// The system's errors and the output. Filled with the system's description,
// then the error's number.
inline constexpr Message kSystemError = "{} (errno {})";
inline constexpr Message kOutOfMemory = "Mémoire insuffisante.";
// A call sent while the server runs and queues as many as it takes, alone
// or in a batch (a waiting call cancelled no longer counts): filled with how
// many run, then how many wait.
inline constexpr Message kTooManyCalls =
    "Trop d'appels en cours : {} s'exécutent et {} attendent. Réessaie quand l'un d'eux a répondu.";
// Followed by the system's description, on standard error.
inline constexpr Message kOutputLost = "talvirune : écriture sur la sortie standard impossible : ";
// The same for the server.
inline constexpr Message kServerOutputLost = "talvirune-mcp : écriture sur la sortie standard impossible : ";
inline constexpr Message kErrorNotUtf8 = "invalid UTF-8 in the error";

// The checks of option values while parsing: usage errors, after the
// command line and the option. Filled with the value as typed.
inline constexpr Message kNotDecimal = "{} n'est pas un entier décimal";
// Filled with the value as typed, then the largest value.
inline constexpr Message kNotInRange = "{} n'est pas compris entre 0 et {}";
inline constexpr Message kTextNotUtf8 = "ce texte n'est pas de l'UTF-8 valide";
// Filled with the value as typed, then the possible values.
inline constexpr Message kNotAChoice = "{} n'est pas une valeur possible. Valeurs possibles : {}";

// The arguments of a tool call of talvirune-mcp, each named by its
// property. Filled with the property, the least and the greatest value,
// then the JSON type given or the number.
inline constexpr Message kIntegerExpected = "« {} » : un entier de {} à {} est attendu, pas {}.";
// Filled with the property, the least and the greatest value.
inline constexpr Message kOutOfRange = "« {} » doit être compris entre {} et {}.";
// Filled with the property, then the JSON type given.
inline constexpr Message kTextExpected = "« {} » : un texte est attendu, pas {}.";
inline constexpr Message kBooleanExpected = "« {} » : un booléen est attendu, pas {}.";
inline constexpr Message kNumberExpected = "« {} » : un nombre est attendu, pas {}.";
// Filled with the property.
inline constexpr Message kArgumentRequired = "« {} » est obligatoire.";
inline constexpr Message kNulInText = "« {} » : un texte ne peut pas contenir le caractère U+0000.";
// Filled with the property, then why the command refuses its value.
inline constexpr Message kArgumentRefused = "« {} » : {}";
// The JSON types, as the messages above name them.
inline constexpr Piece kJsonText = "un texte";
inline constexpr Piece kJsonBoolean = "un booléen";
inline constexpr Piece kJsonNumber = "un nombre";
inline constexpr Piece kJsonArray = "un tableau";
inline constexpr Piece kJsonObject = "un objet";
inline constexpr Piece kJsonNull = "null";
// Filled with the property, then the possible ones or `kNoArguments`.
inline constexpr Message kUnknownArgument = "argument inconnu « {} ». Arguments possibles : {}.";
inline constexpr Piece kNoArguments = "aucun";

// The choice of the tools `talvirune-mcp` serves, and a call to a tool not
// served. Filled with the name given, then the tools it may name.
inline constexpr Message kUnknownTool = "outil inconnu « {} ». Outils possibles : {}.";
// A call to a tool not served, filled with the name given, then the nearest
// tools served, each in guillemets.
inline constexpr Message kUnknownToolMeant = "outil inconnu « {} ». Vouliez-vous dire {} ?";
// After the account a tool created with a random password.
inline constexpr Message kPasswordMadeByServer =
    "Le compte a un mot de passe initial aléatoire que personne ne connaît : appeler "
    "users_send_password_reset avec son id, pour que son titulaire choisisse le sien.";
// Filled with the tool's name.
inline constexpr Message kToolNotReadOnly = "« {} » ne fait pas que lire : --read-only ne le sert pas.";
inline constexpr Message kNoToolLeft = "aucun outil ne reste à servir.";
// A call's text past the bound of `talvirune-mcp`, never cut: filled with
// its size in bytes, then the bound. A reading call's value, a failure:
inline constexpr Message kResultTooLarge =
    "Résultat trop grand : {} octets, au-delà des {} que renvoie ce serveur ; rien n'en est montré. "
    "Demande moins : l'argument jq ne garde que ce qu'il te faut (par exemple {slug, title, price} d'une "
    "annonce, [.results[].slug] d'une liste), et limit et offset donnent une page plus courte d'une liste.";
// A failure's own text, replaced: its class and status are kept.
inline constexpr Message kFailureTooLarge =
    "Le texte de cet échec fait {} octets, au-delà des {} que renvoie ce serveur ; il n'est pas montré.";
// The value of a change that was made: a success, so that it is not made
// again.
inline constexpr Message kChangeTooLarge =
    "Modification faite : son résultat fait {} octets, au-delà des {} que renvoie ce serveur, et n'est "
    "pas montré. Ne la refais pas : pour en lire ce qu'il te faut, appelle l'outil qui la lit "
    "(listings_get, users_get) avec l'argument jq.";
// `talvirune-mcp --max-result-bytes`, filled with the value as typed, then
// the greatest value.
inline constexpr Message kResultBoundRange =
    "{} n'est pas compris entre 1 et {} (3 Mio : la ligne d'un appel porte son texte deux fois, "
    "échappé, et les clients MCP refusent une ligne de 10 Mio)";
// The folders of `talvirune-mcp --allow-dir`. Filled with the folder given.
inline constexpr Message kAllowDirMissing = "--allow-dir {} : dossier introuvable.";
inline constexpr Message kAllowDirNotDir = "--allow-dir {} : ce n'est pas un dossier.";

// The `jq` programs of talvirune-mcp's calls.
inline constexpr Message kJqTimedOut = "Le programme jq a dépassé 2 s d'exécution.";
inline constexpr Message kJqOutOfMemory = "Le programme jq a dépassé 512 Mio de mémoire.";
// Filled with the bound, in bytes.
inline constexpr Message kJqOutputTooLarge = "Le résultat du programme jq dépasse {} octets.";
inline constexpr Message kJqInputTooLarge = "La valeur dépasse 16 Mio : elle n'est pas donnée à jq.";
inline constexpr Message kJqTooDeep = "Le résultat du programme jq a plus de 128 niveaux d'imbrication.";
inline constexpr Message kJqHelperLost = "Le processus qui exécute jq s'est arrêté sans répondre.";
// Filled with the helper's path, then the system's description.
inline constexpr Message kJqHelperNotStarted = "Lancement de {} impossible : {}";
// What a writing call's success says when its result is not given: the
// change was made, so it must not be made again. The reason is beside it.
inline constexpr Message kChangeMade =
    "Modification faite : ne la refais pas. Son résultat n'est pas renvoyé, pour la raison que donne "
    "reason ; pour en lire ce qu'il te faut, appelle l'outil qui la lit (listings_get, users_get) avec "
    "l'argument jq.";

// `pattern` with its "{}" holes replaced by `parts`, in order; holes past
// the last part are kept as they are.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> parts);

}  // namespace talvirune::texts
