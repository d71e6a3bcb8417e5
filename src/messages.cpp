#include "messages.hpp"

#include <cstddef>

namespace talvirune::texts {

std::string fill(std::string_view pattern, std::initializer_list<std::string_view> parts) {
    constexpr std::string_view kHole = "{}";
    std::string text;
    std::size_t from = 0;
    for (const std::string_view part : parts) {
        const std::size_t hole = pattern.find(kHole, from);
        if (hole == std::string_view::npos) {
            break;
        }
        text.append(pattern.substr(from, hole - from)).append(part);
        from = hole + kHole.size();
    }
    text.append(pattern.substr(from));
    return text;
}

std::vector<std::string_view> all() {
    return {kNoToken,
            kEmptyToken,
            kNoHome,
            kTokenFolderRefused,
            kTokenFileRefused,
            kIsSymlink,
            kOtherOwner,
            kWritableByOthers,
            kTokenTooLarge,
            kBadDate,
            kBadDatetime,
            kBadPrice,
            kBadSince,
            kBadLimit,
            kDotSlug,
            kEmptySlug,
            kRequired,
            kNoTokenInLogin,
            kStdinLineTooLong,
            kStdinEmpty,
            kStdinLineEmpty,
            kStdinNotUtf8,
            kNoStdin,
            kUnreachable,
            kReplyTooLarge,
            kHeadersTooLarge,
            kHeaderLineTooLong,
            kTrailerLineTooLong,
            kBadContentLength,
            kSecretRedirect,
            kTimedOut,
            kReplyTimedOut,
            kOldLibcurl,
            kControlInToken,
            kMissingFile,
            kFileCutShort,
            kSystemError,
            kOutOfMemory,
            kOutputLost,
            kServerOutputLost,
            kErrorNotUtf8,
            kNotDecimal,
            kNotInRange,
            kTextNotUtf8,
            kNotAChoice,
            kIntegerExpected,
            kOutOfRange,
            kTextExpected,
            kBooleanExpected,
            kNumberExpected,
            kArgumentRequired,
            kNulInText,
            kArgumentRefused,
            kJsonText,
            kJsonBoolean,
            kJsonNumber,
            kJsonArray,
            kJsonObject,
            kJsonNull,
            kUnknownArgument,
            kNoArguments,
            kUnknownTool,
            kToolNotReadOnly,
            kNoToolLeft,
            kTooManyCalls,
            kOutsideFolders,
            kNotAnImage,
            kAllowDirMissing,
            kAllowDirNotDir,
            kCancelled,
            kStdinSilent,
            kJqTimedOut,
            kJqOutOfMemory,
            kJqOutputTooLarge,
            kJqInputTooLarge,
            kJqTooDeep,
            kJqHelperLost,
            kJqHelperNotStarted,
            kResultTooLarge,
            kFailureTooLarge,
            kChangeTooLarge,
            kResultBoundRange,
            kUnknownToolMeant,
            kPasswordMadeByServer,
            kChangeMade};
}

}  // namespace talvirune::texts
