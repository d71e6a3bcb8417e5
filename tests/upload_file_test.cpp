// The file an upload sends, through `images add`: its bytes sent in one
// part named and typed after the file, what is not a regular file refused,
// exactly the size announced sent; and through the server, only an image
// below the folders it may read, as they were when named.
#include "upload_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "args.hpp"
#include "command_test.hpp"
#include "commands.hpp"
#include "recording_service.hpp"
#include "test_support.hpp"
#include "unique_fd.hpp"

namespace talvirune {
namespace {

using support::detail;
using support::kNoToken;
using support::ListingCommands;
using support::outcome;
using support::RecordedRequest;
using support::ScriptedReply;

// Each test writes real files below files_, sets the reply of service_, runs the command through
// add and then looks at what service_ recorded. Whether context_.upload_folders holds a list
// decides which rules apply: without one the command line's, which read any regular file, and with
// one the server's, which read only images below the listed folders. Tests that run several cases
// reset or script service_ before each one, since the checks count the requests of that case
// alone.
class ImageUpload : public ListingCommands {
protected:
    // The name may go through a subfolder, as in "permis/photo.jpg"; the tests create that folder
    // first. Nothing ties the content to the extension, so a test can give text a .jpg name.
    std::filesystem::path image(const std::string& name, const std::string& content) {
        const auto path = files_.path() / name;
        support::write_file(path, content);
        return path;
    }
    // The slug is fixed, which is why the tests expect the target /api/listings/my-slug/images.
    // The path is handed over as given, with links and ".." left for the command to deal with.
    Result<Document> add(const std::filesystem::path& file) {
        return run(ImagesCommand{ImageAdd{"my-slug", file}});
    }
    // A FIFO held open for writing while the test runs, so that an open that
    // waits for a writer does not hang the suite: it would go on and send an
    // empty part.
    std::filesystem::path fifo(const std::string& name) {
        const auto path = files_.path() / name;
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        // On Linux, opening a FIFO with O_RDWR returns at once, while O_WRONLY would wait here for
        // a reader that has not come yet.
        writers_.emplace_back(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        EXPECT_GE(writers_.back().get(), 0);
        return path;
    }
    // The single part sent holds the bytes of `file`; nothing else was sent.
    void expect_sent(const std::filesystem::path& file, const std::string& name) {
        const auto requests = service_.requests();
        // An ASSERT leaves only this helper, not the test: it keeps the indexing below from
        // reaching into an empty list, and the caller's loop still goes on to its next case.
        ASSERT_EQ(requests.size(), 1U) << name;
        ASSERT_EQ(requests[0].files.size(), 1U) << name;
        // The file is read again through the same path, so for a link the bytes compared are those
        // of its target. The file must therefore still be unchanged when this runs.
        EXPECT_EQ(requests[0].files[0].content, support::read_file(file)) << name;
    }
    // The refusal of a file the server may not send: a usage failure with
    // `message`, and nothing sent.
    void expect_refused(const Result<Document>& result, const std::string& message, const std::string& name) {
        EXPECT_EQ(detail(result), message) << name;
        // The error may be looked at only when there is one: on an unexpected success the pointer
        // stays null and the next expectation fails, instead of the test reading an error that is
        // not there.
        const auto* refusal = result ? nullptr : std::get_if<CliError::Message>(&result.error().kind());
        EXPECT_TRUE(refusal != nullptr && refusal->fault == CliError::Fault::Usage) << name;
        EXPECT_TRUE(service_.requests().empty()) << name;
    }

    support::TempDir files_;
    // One descriptor is added for each call of fifo. They live as long as the fixture, which
    // GoogleTest builds anew for each test, so a FIFO keeps its writer until the end of the test
    // that made it.
    std::vector<UniqueFd> writers_;
};

TEST_F(ImageUpload, SendsTheFileBytesUnchangedInOnePart) {
    // Bytes a careless reader or encoder would alter: NUL, CR LF, a line that
    // looks like a boundary, every byte value.
    std::string content("\x89PNG\r\n\x1a\n\0\0\r\n--\r\n--boundary--\r\n\xff\xd8\xff", 30);
    // Forty rounds of 256 values add 10,240 bytes, so each byte value appears many times and the
    // part is far longer than its headers.
    for (int round = 0; round < 40; ++round) {
        // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop
        // would never end.
        for (int byte = 0; byte < 256; ++byte) {
            content += static_cast<char>(byte);
        }
    }
    const auto file = image("photo.jpg", content);
    service_.reset({201, R"({"id":12,"order":0,"url":"/media/12.jpg"})"});

    const auto result = add(file);
    ASSERT_TRUE(result) << detail(result);
    EXPECT_EQ(*result, Json::parse(R"({"id":12,"order":0,"url":"/media/12.jpg"})"));
    const auto request = signed_request();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/listings/my-slug/images");
    // Finding the prefix at position 0 means the header starts with it; the boundary that follows
    // is free to vary.
    EXPECT_EQ(request.header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0U)
        << request.header("Content-Type");
    ASSERT_EQ(request.files.size(), 1U);
    EXPECT_EQ(request.files[0].name, "image");
    EXPECT_EQ(request.files[0].filename, "photo.jpg");
    EXPECT_EQ(request.files[0].content_type, "image/jpeg");
    // Sizes are compared first so that a cut or padded part shows as two numbers. The next check
    // compares with == inside EXPECT_TRUE, so a difference does not print thousands of binary
    // bytes.
    EXPECT_EQ(request.files[0].content.size(), content.size());
    EXPECT_TRUE(request.files[0].content == content);
}

// The type comes from the last extension, whatever its case: "archive.tar.gif" gives image/gif,
// "photo.JpEg" gives image/jpeg, and an unknown or absent extension gives
// application/octet-stream. The name is sent as it is, accents and spaces included, unless it is
// not valid UTF-8; then "image.jpg" replaces it.
TEST_F(ImageUpload, NamesAndTypesThePartFromTheFileName) {
    // The last two rows show that the replacement name does not change the type: "photo.\xff" is
    // sent as "image.jpg" but stays application/octet-stream, while "\xff\xfe.jpg" is image/jpeg
    // through its own extension.
    const struct Case {
        const char* file;
        const char* sent_name;
        const char* content_type;
    } cases[] = {
        {"photo.PNG", "photo.PNG", "image/png"},
        {"photo.JpEg", "photo.JpEg", "image/jpeg"},
        {"scan", "scan", "application/octet-stream"},
        {"scan.inconnu", "scan.inconnu", "application/octet-stream"},
        {"archive.tar.gif", "archive.tar.gif", "image/gif"},
        {"Été 2026.webp", "Été 2026.webp", "image/webp"},
        {"photo.\xff", "image.jpg", "application/octet-stream"},
        {"\xff\xfe.jpg", "image.jpg", "image/jpeg"},
    };
    for (const Case& c : cases) {
        // Each case has the same five bytes, which are no image, so the type expected can come
        // only from the name. The rows that are not UTF-8 need a file system that accepts such
        // names.
        const auto file = image(c.file, "bytes");
        service_.reset({201, "{}"});
        ASSERT_TRUE(add(file)) << c.file;
        const auto request = signed_request();
        ASSERT_EQ(request.files.size(), 1U) << c.file;
        EXPECT_EQ(request.files[0].name, "image") << c.file;
        EXPECT_EQ(request.files[0].filename, c.sent_name) << c.file;
        EXPECT_EQ(request.files[0].content_type, c.content_type) << c.file;
        EXPECT_EQ(request.files[0].content, "bytes") << c.file;
    }
}

// The link and its target have different extensions on purpose: image/png can only come from the
// link's name, and the bytes only from the target.
TEST_F(ImageUpload, FollowsALinkButNamesThePartAfterTheLink) {
    const auto target = image("photo.jpg", "JPEG");
    const auto link = files_.path() / "lien.png";
    std::filesystem::create_symlink(target, link);
    service_.reset({201, "{}"});
    ASSERT_TRUE(add(link));
    const auto request = signed_request();
    ASSERT_EQ(request.files.size(), 1U);
    EXPECT_EQ(request.files[0].filename, "lien.png");
    EXPECT_EQ(request.files[0].content_type, "image/png");
    EXPECT_EQ(request.files[0].content, "JPEG");
}

// An empty file is a regular file, so the command does not refuse it: the request goes out and the
// service's own 400, with its JSON body, is what the caller gets back.
TEST_F(ImageUpload, AnEmptyFileIsStillSent) {
    service_.reset({400, R"({"detail":"Image vide."})"});
    const auto result = add(image("vide.jpg", ""));
    EXPECT_EQ(outcome(result), (Json{{"detail", "Image vide."}}));
    const auto request = signed_request();
    EXPECT_EQ(request.target, "/api/listings/my-slug/images");
    EXPECT_EQ(request.header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0U);
}

// A missing path and a path of the wrong kind give the same message, with the path as the caller
// wrote it: "." stays "." and is not made absolute.
TEST_F(ImageUpload, RefusesWhatIsNotARegularFile) {
    const auto folder = files_.path();
    std::filesystem::create_directory(folder / "album");
    // Nothing is ever created at parti.jpg, so the link exists but leads nowhere.
    std::filesystem::create_symlink(folder / "parti.jpg", folder / "lien.jpg");
    const auto plain = image("plain.jpg", "JPEG");
    // In the last row the byte \xff, which cannot stand in UTF-8 text, is shown in the message as
    // EF BF BD, the encoding of the replacement character U+FFFD.
    const struct Case {
        const char* name;
        std::filesystem::path file;
        std::string message;
    } cases[] = {
        {"missing", folder / "absent.jpg", "Fichier introuvable : " + (folder / "absent.jpg").native()},
        {"directory", folder / "album", "Fichier introuvable : " + (folder / "album").native()},
        {"current directory", ".", "Fichier introuvable : ."},
        {"broken link", folder / "lien.jpg", "Fichier introuvable : " + (folder / "lien.jpg").native()},
        {"below a file", plain / "x.jpg", "Fichier introuvable : " + (plain / "x.jpg").native()},
        {"FIFO", fifo("tube.jpg"), "Fichier introuvable : " + (folder / "tube.jpg").native()},
        {"name not UTF-8", folder / "\xff.jpg",
         "Fichier introuvable : " + folder.native() + "/\xEF\xBF\xBD.jpg"},
    };
    for (const Case& c : cases) {
        service_.reset();
        EXPECT_EQ(detail(add(c.file)), c.message) << c.name;
        EXPECT_TRUE(service_.requests().empty()) << c.name;
    }
}

// Signed out, an absent file and a good one must give the same answer. If the file were looked at
// first, the absent one would be reported as not found instead.
TEST_F(ImageUpload, TheTokenIsCheckedBeforeTheFile) {
    sign_out();
    service_.reset();
    EXPECT_EQ(detail(add(files_.path() / "absent.jpg")), kNoToken);
    EXPECT_EQ(detail(add(image("photo.jpg", "JPEG"))), kNoToken);
    EXPECT_TRUE(service_.requests().empty());
}

// Through the server too, where the file is reopened through what was found
// of it: the file's permissions still hold.
TEST_F(ImageUpload, AnUnreadableFileGivesTheSystemError) {
    // The content begins like a JPEG, so in the server's round a file that was read after all
    // would not be turned away as no image, which would hide the lost permission check.
    const auto file = image("photo.jpg", "\xFF\xD8\xFF");
    std::filesystem::permissions(file, std::filesystem::perms::none);
    // Root reads any file: the command runs as nobody, who reaches the file
    // and reads the token but may not read the file.
    ::chmod(files_.path().c_str(), 0755);
    support::give_to_checker(folder_.path());
    // The first round has no list, as on the command line; the second allows the folder that holds
    // the file, so that only the file's permissions can stop the read.
    for (const auto& folders : {std::optional<std::vector<AllowedFolder>>(),
                                std::optional(support::allowed_folders({files_.path()}))}) {
        context_.upload_folders = folders;
        service_.reset();
        // The function hands its finding back as text, empty when all went well, and the
        // expectation is made outside it, in the test itself.
        const std::string report = support::in_child([&] {
            // A failure to drop privileges becomes the report. Going on would let root read the
            // file, and the case would then test nothing.
            if (auto failed = support::drop_privileges(); !failed.empty()) {
                return failed;
            }
            const std::string message = detail(add(file));
            // Only the start of the detail is compared with the system's text for EACCES, so what
            // follows it is free. On a mismatch the whole detail is reported.
            return message.rfind(std::system_category().message(EACCES), 0) == 0 ? std::string()
                                                                                 : "detail: " + message;
        });
        EXPECT_EQ(report, "") << (folders ? "server" : "command line");
        EXPECT_TRUE(service_.requests().empty());
    }
}

// The size announced is the file's size at opening: a file that grows or
// shrinks before a 307 repeats the upload sends exactly that many bytes or
// fails at once, naming itself, instead of waiting for the time limit.
TEST_F(ImageUpload, SendsExactlyTheAnnouncedSize) {
    // This makes 102,400 bytes. Growing adds 5 that must not be sent; shrinking leaves 10, so the
    // repeated upload lacks 102,390 of those announced.
    const std::string content(100 * 1024, 'j');
    const struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> change;
        bool succeeds;
    } cases[] = {
        {"grows", [](const std::filesystem::path& file) { std::ofstream(file, std::ios::app) << "EXTRA"; },
         true},
        {"shrinks", [](const std::filesystem::path& file) { std::filesystem::resize_file(file, 10); }, false},
    };
    for (const Case& c : cases) {
        // The file is written again for each case, because the case before has changed its length.
        const auto file = image("photo.jpg", content);
        // The first request arrives with the file whole; its handler then alters the file and
        // answers 307, which makes the client repeat the same method and body at the new address.
        // The second request, known by "/again" in its target, gets the 201.
        service_.respond([change = c.change, file](const RecordedRequest& request) {
            if (request.target.find("/again") != std::string::npos) {
                return ScriptedReply{201, R"({"id":1})"};
            }
            // The change has to come before the 307 is returned: once the reply is out, the client
            // may already be sending the file again.
            change(file);
            return ScriptedReply{307, "", "application/json", "/api/listings/my-slug/images/again"};
        });
        const auto result = add(file);
        if (c.succeeds) {
            EXPECT_TRUE(result) << c.name << ": " << detail(result);
            const auto requests = service_.requests();
            // The counts are tested before the indexing, and && stops at the first that fails. The
            // content must equal the original 102,400 bytes, without "EXTRA".
            EXPECT_TRUE(requests.size() == 2 && requests[1].files.size() == 1 &&
                        requests[1].files[0].content == content)
                << c.name;
        } else {
            EXPECT_EQ(detail(result), "Fichier plus court que sa taille annoncée : " + file.native())
                << c.name;
        }
    }
}

// Through the server, a file is read only below the folders it may read
// from, every link resolved, and only an image: anything else is refused as
// the caller's misuse, with nothing sent. The command line reads anything.
TEST_F(ImageUpload, TheServerReadsOnlyInsideItsFolders) {
    const auto root = files_.path();
    // A parent comes before its child, since create_directory makes one level only. The name
    // "permis2" begins with "permis", so a check that compared paths as plain text would wrongly
    // let it in.
    for (const char* name : {"permis", "permis/album", "permis2", "second", "ailleurs"}) {
        std::filesystem::create_directory(root / name);
    }
    const std::string jpeg = "\xFF\xD8\xFF\xE0 JFIF";
    image("permis/photo.jpg", jpeg);
    image("second/photo.jpg", jpeg);
    image("ailleurs/secret.jpg", jpeg);
    image("permis2/photo.jpg", jpeg);
    const auto notes = image("permis/notes.jpg", "ceci est du texte, pas une image\n");
    const auto tube = fifo("permis/tube.jpg");
    // Relative targets are resolved from the folder that holds the link, here permis:
    // "../second/photo.jpg" leads to second/photo.jpg, which is allowed, and
    // "../ailleurs/secret.jpg" leads to a folder that is not.
    const struct {
        const char* name;
        const char* target;
    } links[] = {
        {"dedans.jpg", "photo.jpg"},
        {"voisin.jpg", "../second/photo.jpg"},
        {"dehors.jpg", "../ailleurs/secret.jpg"},
        {"perdu.jpg", "../ailleurs/absent.jpg"},
        {"zero.jpg", "/dev/zero"},
    };
    for (const auto& link : links) {
        std::filesystem::create_symlink(link.target, root / "permis" / link.name);
    }
    const auto in = [&](const char* name) { return root / "permis" / name; };
    const auto served = support::allowed_folders({root / "permis", root / "second"});
    // An empty list is not the same as no list: it allows no folder at all, while std::nullopt
    // stands for the command line and lifts the limit.
    const std::vector<AllowedFolder> none;
    // The path shown is the one the caller gave, not where it leads, so a refused link does not
    // reveal its target.
    const auto outside = [](const std::filesystem::path& file) {
        return "Fichier hors des dossiers permis : " + file.native() +
               ". Pour l'envoyer, lance talvirune-mcp --allow-dir DOSSIER avec un dossier qui le "
               "contient, ou déclare ce dossier parmi les racines (roots) du client MCP.";
    };
    const auto missing = [](const std::filesystem::path& file) {
        return "Fichier introuvable : " + file.native();
    };
    const std::string not_image = "Pas une image JPEG, PNG, GIF ou WebP : " + notes.native() +
                                  ". talvirune-mcp n'envoie que ces images.";
    // The place is judged before the kind: /dev/zero reached through a link is refused as outside,
    // while a FIFO or a folder inside is reported as not found. The content counts only for a
    // regular file inside, as with the text named .jpg.
    const struct Case {
        const char* name;
        std::optional<std::vector<AllowedFolder>> folders;
        std::filesystem::path file;
        std::string refusal;  // empty: sent
    } cases[] = {
        {"inside", served, in("photo.jpg"), ""},
        {"inside another", served, root / "second/photo.jpg", ""},
        {"a link inside leading inside", served, in("dedans.jpg"), ""},
        {"a link leading to another folder", served, in("voisin.jpg"), ""},
        {"outside", served, root / "ailleurs/secret.jpg", outside(root / "ailleurs/secret.jpg")},
        {"a folder whose name extends one", served, root / "permis2/photo.jpg",
         outside(root / "permis2/photo.jpg")},
        {"climbing out", served, in("../ailleurs/secret.jpg"), outside(in("../ailleurs/secret.jpg"))},
        {"a link inside leading out", served, in("dehors.jpg"), outside(in("dehors.jpg"))},
        {"a device through a link inside", served, in("zero.jpg"), outside(in("zero.jpg"))},
        // Whether it exists is not told outside.
        {"missing outside", served, root / "ailleurs/absent.jpg", outside(root / "ailleurs/absent.jpg")},
        {"a broken link leading out", served, in("perdu.jpg"), outside(in("perdu.jpg"))},
        {"no folder given", none, in("photo.jpg"), outside(in("photo.jpg"))},
        {"missing inside", served, in("absent.jpg"), missing(in("absent.jpg"))},
        {"a folder", served, in("album"), missing(in("album"))},
        {"the folder itself", served, root / "permis", missing(root / "permis")},
        {"a FIFO", served, tube, missing(tube)},
        {"text named .jpg", served, notes, not_image},
        {"the command line sends text", std::nullopt, notes, ""},
        {"the command line follows any link", std::nullopt, in("dehors.jpg"), ""},
    };
    for (const Case& c : cases) {
        // A success is scripted even for the cases to be refused: a file sent by mistake would
        // then be accepted and recorded, and expect_refused would fail on it.
        service_.reset({201, "{}"});
        context_.upload_folders = c.folders;
        const auto result = add(c.file);
        if (c.refusal.empty()) {
            EXPECT_TRUE(result) << c.name << ": " << detail(result);
            expect_sent(c.file, c.name);
        } else {
            expect_refused(result, c.refusal, c.name);
        }
    }
}

// A folder is allowed as it was when named, whatever lies at its path
// later: a link put in its place allows nothing of where it leads, nor
// does a new folder of the same name; the folder moved keeps its leave.
TEST_F(ImageUpload, AFolderIsAllowedAsItWasWhenNamedNotWhatLiesAtItsPathLater) {
    // The root is resolved first, so that the comparison with the folder's path further down does
    // not depend on links above the temporary folder.
    const auto root = std::filesystem::canonical(files_.path());
    for (const char* name : {"permis", "permis/album", "ailleurs", "neuf"}) {
        std::filesystem::create_directory(root / name);
    }
    const std::string jpeg = "\xFF\xD8\xFF\xE0 JFIF";
    for (const char* name :
         {"permis/photo.jpg", "permis/album/photo.jpg", "ailleurs/secret.jpg", "neuf/photo.jpg"}) {
        image(name, jpeg);
    }
    // The folders have to be named here, before the renames: the rest of the test depends on the
    // list having been made while permis and neuf were still the original folders.
    context_.upload_folders = support::allowed_folders({root / "permis", root / "neuf"});
    // Two swaps follow: permis becomes parti and a link to ailleurs takes its place; neuf becomes
    // ancien and a new folder with its own photo takes its place.
    std::filesystem::rename(root / "permis", root / "parti");
    std::filesystem::create_directory_symlink(root / "ailleurs", root / "permis");
    std::filesystem::rename(root / "neuf", root / "ancien");
    std::filesystem::create_directory(root / "neuf");
    image("neuf/photo.jpg", jpeg);
    // Shown where it was when named.
    EXPECT_EQ(context_.upload_folders->front().path(), root / "permis");
    const auto outside = [](const std::filesystem::path& file) {
        return "Fichier hors des dossiers permis : " + file.native() +
               ". Pour l'envoyer, lance talvirune-mcp --allow-dir DOSSIER avec un dossier qui le "
               "contient, ou déclare ce dossier parmi les racines (roots) du client MCP.";
    };
    // So permis/secret.jpg now leads to ailleurs/secret.jpg and is refused, though its path lies
    // below a folder that was named. The photo in parti is sent, though no folder of that name was
    // ever listed. A missing file behind the link is refused as outside, not as absent.
    const struct Case {
        const char* name;
        std::filesystem::path file;
        bool sent;
    } cases[] = {
        {"through the link in its place", root / "permis/secret.jpg", false},
        {"missing, through the link", root / "permis/absent.jpg", false},
        {"a new folder of the same name", root / "neuf/photo.jpg", false},
        {"the folder moved", root / "parti/photo.jpg", true},
        {"below the folder moved", root / "parti/album/photo.jpg", true},
        {"the other folder moved", root / "ancien/photo.jpg", true},
    };
    for (const Case& c : cases) {
        service_.reset({201, "{}"});
        const auto result = add(c.file);
        if (c.sent) {
            EXPECT_TRUE(result) << c.name << ": " << detail(result);
            expect_sent(c.file, c.name);
        } else {
            expect_refused(result, outside(c.file), c.name);
        }
    }
}

// JPEG is known by 3 bytes, PNG by 8, GIF by either of two versions, and WebP by RIFF at the start
// with WEBP at offset 8, after four size bytes. A signature must be complete and begin at the
// first byte: seven bytes of PNG, or a JPEG after one space, are refused.
TEST_F(ImageUpload, TheServerKnowsTheFourImageKindsByTheirFirstBytes) {
    context_.upload_folders = support::allowed_folders({files_.path()});
    using namespace std::string_literals;
    // The s suffix keeps the NUL bytes inside the literals. Without it the string would stop at
    // the first one, and the webp row would hold only "RIFF" and one more byte.
    const struct Case {
        const char* name;
        std::string content;
        bool image;
    } cases[] = {
        {"jpeg", "\xFF\xD8\xFF"s, true},
        {"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, true},
        {"gif 87a", "GIF87a\x02\0"s, true},
        {"gif 89a", "GIF89a\x02\0"s, true},
        {"webp", "RIFF\x24\0\0\0WEBPVP8 "s, true},
        {"empty", "", false},
        {"jpeg cut short", "\xFF\xD8", false},
        {"png cut short", "\x89PNG\r\n\x1A", false},
        {"another gif version", "GIF88a", false},
        {"another RIFF kind", "RIFF\x24\0\0\0WAVEfmt "s, false},
        {"webp without RIFF", "RIFX\x24\0\0\0WEBPVP8 "s, false},
        {"a signature further in", " \xFF\xD8\xFF", false},
    };
    for (const Case& c : cases) {
        service_.reset({201, "{}"});
        // Each case has the same .jpg name, so the extension cannot explain why one is sent and
        // another refused.
        const auto file = image("fichier.jpg", c.content);
        const auto result = add(file);
        if (c.image) {
            EXPECT_TRUE(result) << c.name << ": " << detail(result);
            // The whole file is compared, which also shows that the first bytes, already read to
            // tell the kind, are still sent.
            expect_sent(file, c.name);
        } else {
            expect_refused(result,
                           "Pas une image JPEG, PNG, GIF ou WebP : " + file.native() +
                               ". talvirune-mcp n'envoie que ces images.",
                           c.name);
        }
    }
}

}  // namespace
}  // namespace talvirune
