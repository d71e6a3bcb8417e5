// The command line: the typed value `Cli` that parsing produces.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace talvirune {

enum class BoolArg { True, False };
enum class StatusArg { Active, Archived, All };

using OptionalText = std::optional<std::string>;

// Paging options shared by every list command.
struct PageArgs {
    std::uint32_t limit = 20;
    std::uint32_t offset = 0;
};

// Search options shared by `listings list` and `me listings`.
struct ListingSearch {
    PageArgs page;
    OptionalText category;
    OptionalText profession;
    OptionalText department;
    OptionalText country;
    OptionalText city;
    OptionalText q;
    OptionalText since;
    OptionalText created_after;
    OptionalText created_before;
};

// Field options shared by `listings create` and `listings update`.
struct ListingFields {
    OptionalText category;
    OptionalText title;
    OptionalText description;
    OptionalText country;
    OptionalText department;
    OptionalText city;
    OptionalText email;
    OptionalText profession;
    OptionalText job_type;
    OptionalText start_date;
    OptionalText end_date;
    OptionalText salary;
    OptionalText transaction_type;
    std::optional<std::uint32_t> surface;
    OptionalText price;
    OptionalText phone;
};

struct LoginArgs {
    std::string email;
    std::string password;
};
struct Logout {};

struct MeListings {
    ListingSearch search;
};
using MeCommand = std::variant<MeListings>;
struct Me {
    std::optional<MeCommand> command;
};

struct ListingList {
    ListingSearch search;
    std::optional<StatusArg> status;
    std::optional<BoolArg> is_external;
};
struct ListingGet {
    std::string slug;
};
struct ListingCreate {
    ListingFields fields;
};
struct ListingUpdate {
    std::string slug;
    ListingFields fields;
    std::optional<BoolArg> is_active;
    std::optional<BoolArg> is_external;
    OptionalText user_email;
};
struct ListingArchive {
    std::string slug;
};
struct ListingRestore {
    std::string slug;
};
struct ListingDelete {
    std::string slug;
};
using ListingsCommand = std::variant<ListingList, ListingGet, ListingCreate, ListingUpdate, ListingArchive,
                                     ListingRestore, ListingDelete>;

struct ImageAdd {
    std::string slug;
    std::filesystem::path file;
};
struct ImageOrder {
    std::string slug;
    std::uint64_t id = 0;
    std::uint32_t order = 0;
};
struct ImageDelete {
    std::string slug;
    std::uint64_t id = 0;
};
using ImagesCommand = std::variant<ImageAdd, ImageOrder, ImageDelete>;

struct ContactSend {
    std::string email;
    std::string message;
    OptionalText phone;
};
using ContactCommand = std::variant<ContactSend>;

struct MessageList {
    PageArgs page;
};
struct MessageGet {
    std::uint64_t id = 0;
};
struct MessageDelete {
    std::uint64_t id = 0;
};
using MessagesCommand = std::variant<MessageList, MessageGet, MessageDelete>;

struct TrackingList {
    PageArgs page;
    OptionalText listing;
};
using TrackingCommand = std::variant<TrackingList>;

struct UserList {
    PageArgs page;
    OptionalText q;
};
struct UserGet {
    std::uint64_t id = 0;
};
struct UserCreate {
    std::string email;
    std::string password;
};
struct UserUpdate {
    std::uint64_t id = 0;
    std::optional<BoolArg> is_active;
    std::optional<BoolArg> is_staff;
};
struct UserSendPasswordReset {
    std::uint64_t id = 0;
};
using UsersCommand = std::variant<UserList, UserGet, UserCreate, UserUpdate, UserSendPasswordReset>;

// One alternative per top-level command, in help order.
using Command = std::variant<LoginArgs, Logout, Me, ListingsCommand, ImagesCommand, ContactCommand,
                             MessagesCommand, TrackingCommand, UsersCommand>;

// What the parser prints when it ends the run itself: help and version on
// standard output with status 0, usage errors on standard error with status 2.
struct ParseExit {
    int status;
    std::string text;
};

struct Cli {
    Command command;

    // Parses the process arguments; `argv[0]` is the program's path.
    static std::variant<Cli, ParseExit> try_parse(int argc, const char* const* argv);
};

// One option or positional argument of a command, as the parser declares it.
struct ArgumentSpec {
    std::vector<std::string> names;    // "-h" and "--help" for a flag, "slug" for a positional
    std::string value_name;            // "SLUG"; empty for a flag that takes no value
    std::string help;                  // the help text, as printed by --help
    std::vector<std::string> choices;  // the accepted values of an enumerated option, in help order
    bool takes_path = false;           // the value is a file name on this machine
    std::string default_value;         // empty when there is none
    bool required = false;
    bool repeatable = false;  // takes any number of values
};

// One command of the tree: the program itself (empty `path`) or a subcommand.
struct CommandSpec {
    std::vector<std::string> path;  // {"listings", "list"}
    std::string description;
    bool requires_subcommand = false;
    std::vector<ArgumentSpec> positionals;
    std::vector<ArgumentSpec> options;  // help and version flags included, in help order
    std::vector<CommandSpec> subcommands;
    // Command lines shown in its help, each working as shown; one may take
    // the password from `printenv VARIABLE | ` before `talvirune`.
    std::vector<std::string> examples;
};

// The command tree that `Cli::try_parse` parses with, as plain data: what the
// manual page and the shell completions are generated from.
CommandSpec command_tree();

}  // namespace talvirune
