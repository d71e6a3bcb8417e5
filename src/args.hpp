// The command line: the typed value `Cli` that parsing produces, and the
// parse itself. The tree it parses with, as data, is `command_tree`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "command_tree.hpp"
#include "lib.hpp"

namespace talvirune {

enum class BoolArg { True, False };
enum class StatusArg { Active, Archived, All };

using OptionalText = std::optional<std::string>;

// The results a page may hold, and how many unless told.
inline constexpr std::uint32_t kPageLimitMin = 1;
inline constexpr std::uint32_t kPageLimitMax = 100;
inline constexpr std::uint32_t kPageLimitDefault = 20;

// Paging options shared by every list command.
struct PageArgs {
    std::uint32_t limit = kPageLimitDefault;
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

// A field a new listing needs, and its option: the command fails without
// it, though the parser takes the line.
struct NeededField {
    OptionalText ListingFields::*field;
    const char* option;
};
inline constexpr NeededField kNeededToCreate[] = {
    {&ListingFields::category, "--category"},
    {&ListingFields::title, "--title"},
    {&ListingFields::description, "--description"},
    {&ListingFields::country, "--country"},
    {&ListingFields::city, "--city"},
    {&ListingFields::email, "--email"},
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

struct Cli {
    Command command;

    // Parses the process arguments; `argv[0]` is the program's path.
    static std::variant<Cli, ParseExit> try_parse(int argc, const char* const* argv);
};

// The process arguments `words` as `Cli::try_parse` takes them: pointers
// into `words`, valid while it lives unchanged.
std::vector<const char*> argv_of(const std::vector<std::string>& words);

// The command tree that `Cli::try_parse` parses with, as plain data.
CommandDescription command_tree();

}  // namespace talvirune
