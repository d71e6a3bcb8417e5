// The typed value of a command line: one alternative per command, holding
// the values of its arguments as the parser gives them to the branches, and
// the words of the enumerated values, which both read. It depends on no
// other module, so that what runs a command need not see the parser.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace talvirune {

enum class BoolArg { True, False };
enum class StatusArg { Active, Archived, All };

// A value of an enumeration and the word that stands for it, the same on
// the command line and in a query.
template <typename Enum>
struct EnumWord {
    Enum value;
    std::string_view word;
};

// Each table holds every value of its enumeration, in help order.
inline constexpr EnumWord<BoolArg> kBoolWords[] = {{BoolArg::True, "true"}, {BoolArg::False, "false"}};
inline constexpr EnumWord<StatusArg> kStatusWords[] = {
    {StatusArg::Active, "active"},
    {StatusArg::Archived, "archived"},
    {StatusArg::All, "all"},
};

// The word of `value` in `words`, which holds every value.
template <typename Enum, std::size_t Count>
constexpr std::string_view word_of(const EnumWord<Enum> (&words)[Count], Enum value) {
    return std::ranges::find(words, value, &EnumWord<Enum>::value)->word;
}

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

// What a command's listing fields make: a new listing, which needs the
// fields of `kNeededToCreate`, or changes to one, which needs none.
enum class BodyMode { Create, Update };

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

}  // namespace talvirune
