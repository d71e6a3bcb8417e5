// A stand-in for the classified-ads service: the JSON API under /api/, over
// HTTPS, with its state in memory. It is what the end-to-end suite talks to,
// and the reference of what the client expects from the real service.
//
//   fake_service --cert FILE --key FILE [--listen HOST:PORT]... [--ready FILE]
//                [--log FILE] [--now ISO] [--account EMAIL:PASSWORD:staff|user]...
//                [--redirect PATH=URL]... [--padded PATH=BYTES]... [--stall PATH=SECONDS]...
//                [--long-description SLUG=BYTES]...
//                [--listings COUNT]
//
// The clock is the machine's, so that a sandbox lives on today's date, the
// built-in records dated by their ages before it. --now fixes it instead,
// moving one minute per stamped change, so that ids and dates are the same
// on every run. Each request is appended to the --log file as one JSON line
// (method, host, target, headers that matter, body or uploaded parts,
// status). A --padded PATH answers any
// request with {"padding": "xx..."}, BYTES letters x, for output tests that
// need a large reply. A --stall PATH answers 200 at once, then sends a
// space every tenth of a second for SECONDS (forever for 0) before the body
// {"stalled": true}: a service slow to answer. It logs {"stall": "begin"}
// with the path when such a request arrives and {"stall": "closed"} when
// the client closed the connection before the end. A --long-description
// gives the seeded listing SLUG a description of BYTES bytes, as a stranger
// may write one, quotation marks, backslashes and line feeds included.
// --listings COUNT adds COUNT listings as a busy site has them, with their
// images and reveals, for measures of what a client reads.

#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using Json = nlohmann::json;
using httplib::Request;
using httplib::Response;

// ---------------------------------------------------------------- helpers

std::string iso_time(std::int64_t epoch) {
    // gmtime_r with a literal Z keeps the text in UTC whatever the machine's time zone, and fills
    // a local tm, so several server threads can call this at once. Epoch 0 gives
    // 1970-01-01T00:00:00Z.
    const std::time_t t = epoch;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// Seconds since the epoch of "YYYY-MM-DD", optionally followed by
// "THH:MM[:SS[.fff]]" and "Z" or "+HH:MM"/"-HH:MM"; nothing when malformed.
std::optional<std::int64_t> parse_time(const std::string& text) {
    // Being static, the pattern is compiled once. regex_match wants the whole text, so anything
    // left over refuses it. Groups 1 to 3 are the date, 4 to 6 the time and 7 the zone; the code
    // below depends on these positions.
    static const std::regex form(
        R"((\d{4})-(\d{2})-(\d{2})(?:T(\d{2}):(\d{2})(?::(\d{2})(?:\.\d+)?)?)?(Z|[+-]\d{2}:\d{2})?)");
    std::smatch m;
    if (!std::regex_match(text, m, form)) {
        return std::nullopt;
    }
    // A group that took no part counts as 0, so a bare date means midnight and a time without
    // seconds means second 0.
    auto num = [&](size_t i) { return m[i].matched ? std::stoi(m[i].str()) : 0; };
    std::tm tm{};
    // tm counts years from 1900 and months from 0: 2026-10-01 is stored as 126, 9, 1.
    tm.tm_year = num(1) - 1900;
    tm.tm_mon = num(2) - 1;
    tm.tm_mday = num(3);
    tm.tm_hour = num(4);
    tm.tm_min = num(5);
    tm.tm_sec = num(6);
    // The pattern counts digits but does not judge them, so month 13 or hour 24 gets this far. It
    // is refused here because timegm would quietly carry the excess into the next day or year.
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
        tm.tm_min > 59 || tm.tm_sec > 59) {
        return std::nullopt;
    }
    // timegm takes the fields as UTC, so a text without a zone is read as UTC and not as local
    // time.
    std::int64_t epoch = timegm(&tm);
    const std::string zone = m[7].str();
    // An offset has six characters; "Z" or no zone needs no shift. A clock ahead of UTC shows a
    // later hour, so its offset is taken away: 12:00+02:00 has a shift of 2 * 3600 = 7200 seconds
    // and becomes 10:00Z.
    if (zone.size() == 6) {
        const int shift = std::stoi(zone.substr(1, 2)) * 3600 + std::stoi(zone.substr(4, 2)) * 60;
        epoch += zone[0] == '+' ? -shift : shift;
    }
    return epoch;
}

// "30m", "12h", "7d" in seconds.
std::optional<std::int64_t> parse_duration(const std::string& text) {
    // Nine digits at most keep stoll and the product well inside 64 bits: 999999999d is about
    // 8.6e13 seconds. A sign, a space or a number without its unit is refused, and "7d" gives 7 *
    // 86400 = 604800.
    static const std::regex form(R"((\d{1,9})([mhd]))");
    std::smatch m;
    if (!std::regex_match(text, m, form)) {
        return std::nullopt;
    }
    const std::int64_t unit = m[2] == "m" ? 60 : m[2] == "h" ? 3600 : 86400;
    return std::stoll(m[1].str()) * unit;
}

// Takes a bare YYYY-MM-DD, with month 01 to 12 and day 01 to 31. The fixed width with leading
// zeros is what lets check_listing() put two dates in order by comparing them as text.
bool is_date(const std::string& text) {
    static const std::regex form(R"(\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01]))");
    return std::regex_match(text, form);
}

// Changes A to Z and no other byte. The bytes of an accented UTF-8 letter are all 0x80 or above,
// so they pass through whole and the text stays valid.
std::string lower_ascii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// Case is ignored for ASCII letters alone: "LYON" finds "Lyon", but "GENÈVE" does not find
// "Genève". An empty needle is found at position 0, so an empty search parameter accepts every
// item.
bool contains_folded(const std::string& haystack, const std::string& needle) {
    return lower_ascii(haystack).find(lower_ascii(needle)) != std::string::npos;
}

// Letters of French words without their accents, everything else a hyphen.
std::string slugify(const std::string& text) {
    // Keyed by code point, which is why the loop below decodes UTF-8 first. Two letters may
    // replace one, as "oe" for œ, and a code point that is neither here nor an ASCII letter or
    // digit turns into a hyphen.
    static const std::map<char32_t, const char*> kFolded{
        {U'à', "a"},  {U'â', "a"}, {U'ä', "a"}, {U'á', "a"}, {U'ç', "c"},  {U'é', "e"}, {U'è', "e"},
        {U'ê', "e"},  {U'ë', "e"}, {U'î', "i"}, {U'ï', "i"}, {U'í', "i"},  {U'ô', "o"}, {U'ö', "o"},
        {U'ó', "o"},  {U'ù', "u"}, {U'û', "u"}, {U'ü', "u"}, {U'ú', "u"},  {U'ÿ', "y"}, {U'œ', "oe"},
        {U'æ', "ae"}, {U'ñ', "n"}, {U'À', "a"}, {U'Â', "a"}, {U'Ç', "c"},  {U'É', "e"}, {U'È', "e"},
        {U'Ê', "e"},  {U'Î', "i"}, {U'Ô', "o"}, {U'Û', "u"}, {U'Œ', "oe"},
    };
    std::string slug;
    // Drops a hyphen at the start or right after another, so a run of spaces and punctuation
    // leaves one separator.
    auto add = [&slug](std::string_view piece) {
        if (piece == "-" && (slug.empty() || slug.back() == '-')) {
            return;
        }
        slug += piece;
    };
    for (std::size_t i = 0; i < text.size();) {
        // Decodes one character. "à" is the bytes C3 A0: (0xC3 & 0x1F) << 6 is 0xC0, or 0x20 from
        // the second byte, gives 0xE0, the code point of à. The size checks keep a text cut in the
        // middle of a character from being read past its end.
        const auto byte = static_cast<unsigned char>(text[i]);
        char32_t code = byte;
        std::size_t length = 1;
        if (byte >= 0xC0 && byte < 0xE0 && i + 1 < text.size()) {
            code = ((byte & 0x1FU) << 6U) | (static_cast<unsigned char>(text[i + 1]) & 0x3FU);
            length = 2;
        } else if (byte >= 0xE0 && byte < 0xF0 && i + 2 < text.size()) {
            code = ((byte & 0x0FU) << 12U) | ((static_cast<unsigned char>(text[i + 1]) & 0x3FU) << 6U) |
                   (static_cast<unsigned char>(text[i + 2]) & 0x3FU);
            length = 3;
        } else if (byte >= 0xF0) {
            // Four-byte characters are not decoded, just stepped over as a unit; an emoji that
            // starts with F0 therefore costs one hyphen and not four.
            length = std::min<std::size_t>(4, text.size() - i);
        }
        i += length;
        // The test against 0x80 comes first because isalnum is defined for the values of an
        // unsigned char, and a code point can be much larger.
        if (code < 0x80 && std::isalnum(static_cast<int>(code))) {
            add(std::string(1, static_cast<char>(std::tolower(static_cast<int>(code)))));
        } else if (auto folded = kFolded.find(code); folded != kFolded.end()) {
            add(folded->second);
        } else {
            add("-");
        }
    }
    // add() can leave one hyphen at the end, as in "Libre !", which gives "libre-" before this. A
    // title with nothing usable still needs a slug, hence the fixed word returned below.
    while (!slug.empty() && slug.back() == '-') {
        slug.pop_back();
    }
    return slug.empty() ? "annonce" : slug;
}

// An error reply in the service's shape: {"detail": ...} or {"field": [...]}.
struct Refusal {
    // Handlers return this in an optional: an empty optional means success, so "if (auto bad =
    // ...)" passes the first failure straight up to handle(), which turns it into the reply.
    int status;
    Json body;
};

Refusal detail(int status, const std::string& text) {
    return {status, Json{{"detail", text}}};
}

// The text sits in an array because this shape allows several errors for a field, though one is
// given here. The status is 400 for every such error.
Refusal field_error(const std::string& field, const std::string& text) {
    return {400, Json{{field, Json::array({text})}}};
}

// The first of `keys` that `body` lacks as a non-empty string, refused.
std::optional<Refusal> require_text(const Json& body, std::initializer_list<const char*> keys) {
    // Keys are tried in the caller's order, so a body that lacks several is refused for the first.
    // Within the test, presence comes before type and type before value, since each step relies on
    // the one before it.
    for (const char* key : keys) {
        if (!body.contains(key) || !body[key].is_string() || body[key].get<std::string>().empty()) {
            return field_error(key, "Ce champ est obligatoire.");
        }
    }
    return std::nullopt;
}

// --------------------------------------------------------------- the model

enum class Role { kUser, kStaff };

// Ids are handed out from 1, which leaves 0 free to mean "no account" in a listing's owner.
struct Account {
    std::uint64_t id = 0;
    std::string email;
    std::string password;
    bool is_staff = false;
    bool is_active = true;
    std::string date_joined;
};

// There is no position here: an image's order is its index in the listing's vector, worked out
// when the reply is made.
struct Image {
    std::uint64_t id = 0;
    std::string url;
};

// Text members of a listing, as the service names them.
const std::vector<std::string> kTextFields{
    "category", "title",      "description", "country", "department",       "city",  "email", "profession",
    "job_type", "start_date", "end_date",    "salary",  "transaction_type", "phone",
};
// Limits in characters, not bytes, as check_listing() measures them with utf8_length(). A text
// member missing from this map has no limit.
const std::map<std::string, std::size_t> kMaxLength{
    {"title", 200}, {"city", 100}, {"job_type", 50}, {"salary", 100}, {"transaction_type", 50}, {"phone", 20},
};
// A category or a country outside these two lists is refused, with the exact spelling and case
// required. Three of the values, "offre-demploi-remplacement", "locaux" and "france", also trigger
// extra required members in check_listing().
const std::vector<std::string> kCategories{"offre-demploi-remplacement", "locaux", "materiel", "autres"};
const std::vector<std::string> kCountries{"france", "belgique", "suisse"};

struct Listing {
    std::uint64_t id = 0;
    std::string slug;
    Json fields = Json::object();  // kTextFields, "surface", "price"; absent when never set
    std::uint64_t owner = 0;       // 0: no account
    bool is_active = true;
    bool is_external = false;
    std::int64_t created = 0;
    std::int64_t updated = 0;
    // Goes with is_active: set when a listing is archived, emptied when it is made active again.
    // Code that changes one has to change the other.
    std::optional<std::int64_t> deactivated;
    std::vector<Image> images;  // in display order
};

struct Message {
    std::uint64_t id = 0;
    std::string email;
    std::string message;
    std::optional<std::string> phone;
    std::int64_t created = 0;
};

struct Reveal {
    std::uint64_t id = 0;
    // The slug and the email are kept as plain text, not as links to records, so a reveal outlives
    // the deletion of its listing.
    std::string listing;
    std::string account_email;
    std::string kind;
    std::int64_t at = 0;
};

// Seconds since the epoch: fixed at a start, the next stamp a minute after
// the last; otherwise the machine's time, each stamp after the last so that
// changes keep their order.
class Clock {
public:
    // Starting one minute early makes the first stamp the fixed time itself. Started at 12:00,
    // last_ is 11:59, the first stamp() gives 12:00 and the second 12:01.
    explicit Clock(std::optional<std::int64_t> fixed)
        : fixed_(fixed.has_value()), last_(fixed ? *fixed - 60 : 0) {}

    // Reading the time does not move the clock; it tells what the next stamp would be. On the
    // machine's clock the maximum keeps order when two changes fall in one second, or when the
    // clock is set back: after a stamp at 100, the next is at least 101.
    std::int64_t now() const { return fixed_ ? last_ + 60 : std::max(machine_time(), last_ + 1); }
    std::int64_t stamp() {
        last_ = now();
        return last_;
    }

private:
    static std::int64_t machine_time() {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    bool fixed_;
    std::int64_t last_;
};

// Holds all the state, in plain vectors and without locking of its own; once the servers run, the
// caller must hold the lock shared by the routes. The pointers and references it hands out lead
// into those vectors, so an insertion or an erasure may leave them stale.
class Service {
public:
    explicit Service(std::optional<std::int64_t> fixed_now) : clock_(fixed_now) {}

    std::int64_t stamp() { return clock_.stamp(); }
    std::int64_t now() const { return clock_.now(); }

    Account& add_account(std::string email, std::string password, Role role) {
        // Takes a stamp and so moves the clock, which suits an account made by a request. Seeding
        // uses the other overload with a date of its own.
        return add_account(std::move(email), std::move(password), role, stamp());
    }

    Account& add_account(std::string email, std::string password, Role role, std::int64_t joined) {
        Account account{next_account_++, std::move(email), std::move(password), role == Role::kStaff, true,
                        iso_time(joined)};
        accounts_.push_back(account);
        return accounts_.back();
    }

    // The built-in world, all dated before now: accounts (unless given),
    // four listings, two messages, three reveals.
    void seed(const std::vector<std::tuple<std::string, std::string, Role>>& given) {
        const std::int64_t day = 86400;
        // Read once and not stamped: the ages of all records count from the same instant, and the
        // first real change still gets the exact time given by --now.
        const std::int64_t now = clock_.now();
        for (const auto& [email, password, role] : given) {
            add_account(email, password, role, now - 400 * day);
        }
        // The two built-in accounts come as a pair, administrator first. Any --account on the
        // command line replaces both.
        if (given.empty()) {
            add_account("admin@talvirune.fr", "admin-secret", Role::kStaff, now - 400 * day);
            add_account("marie.dupont@exemple.fr", "motdepasse", Role::kUser, now - 200 * day);
        }
        // The accounts are picked by position, whatever their roles: the first owns the admin's
        // listing, the second the user's. With a single given account, user is 0 and its listings
        // belong to nobody.
        const std::uint64_t user = accounts_.size() > 1 ? accounts_[1].id : 0;
        const std::uint64_t admin = accounts_.empty() ? 0 : accounts_[0].id;
        auto seeded = [&](Json fields, std::uint64_t owner, std::int64_t age_days) -> Listing& {
            return insert_listing(std::move(fields), owner, now - age_days * day);
        };
        seeded(
            {{"category", "offre-demploi-remplacement"},
             {"title", "Remplacement ostéopathe à Toulouse"},
             {"description", "Cabinet lumineux en centre-ville, patientèle fidèle.\nRemplacement d'un mois."},
             {"country", "france"},
             {"department", "haute-garonne"},
             {"city", "Toulouse"},
             {"email", "cabinet.toulouse@exemple.fr"},
             {"profession", "osteopathe"},
             {"job_type", "Remplacement"},
             {"start_date", "2026-10-01"},
             {"end_date", "2026-10-31"},
             {"salary", "70 % des honoraires"},
             {"phone", "0561000000"}},
            user, 14);
        seeded({{"category", "locaux"},
                {"title", "Cabinet à louer à Lyon"},
                {"description", "Local de 35 m² au rez-de-chaussée, accessible."},
                {"country", "france"},
                {"department", "rhone"},
                {"city", "Lyon"},
                {"email", "gestion@exemple.fr"},
                {"transaction_type", "Location"},
                {"surface", 35},
                {"price", 900}},
               admin, 3);
        Listing& table = seeded({{"category", "materiel"},
                                 {"title", "Table de massage électrique"},
                                 {"description", "Très bon état, hauteur variable."},
                                 {"country", "belgique"},
                                 {"city", "Bruxelles"},
                                 {"email", "vente@exemple.be"},
                                 {"price", 450.5}},
                                0, 26);
        // To be done before the next call of seeded(): that call pushes onto the listings vector,
        // which may move its elements and leave this reference dangling.
        table.is_external = true;
        Listing& old = seeded({{"category", "offre-demploi-remplacement"},
                               {"title", "Collaboration kinésithérapeute à Genève"},
                               {"description", "Poste pourvu."},
                               {"country", "suisse"},
                               {"city", "Genève"},
                               {"email", "marie.dupont@exemple.fr"},
                               {"profession", "kinesitherapeute"},
                               {"job_type", "Collaboration"}},
                              user, 76);
        old.is_active = false;
        // Made 76 days ago and archived 30 days ago. The date is set by hand because seeding
        // bypasses the archive route that would normally record it.
        old.deactivated = now - 30 * day;
        messages_.push_back({next_message_++, "patient@exemple.fr",
                             "Bonjour, l'annonce de Lyon est-elle encore disponible ?", std::nullopt,
                             now - 2 * day});
        messages_.push_back({next_message_++, "jean.martin@exemple.fr", "Problème de connexion à mon compte.",
                             "0612345678", now - day});
        // The reveals below name their listings by position in the order seeded above: 1 is the
        // one in Lyon, 0 the one in Toulouse. Reordering those calls would change what the reveals
        // refer to.
        const std::string viewer = accounts_.size() > 1 ? accounts_[1].email : "";
        reveals_.push_back({next_reveal_++, listings_[1].slug, viewer, "email", now - 2 * day});
        reveals_.push_back({next_reveal_++, listings_[0].slug, viewer, "phone", now - day});
        reveals_.push_back({next_reveal_++, listings_[1].slug, viewer, "phone", now - 3600});
    }

    // `count` more listings, spread over cities, categories and three
    // months, a third of them the user's, each with three images; a reveal
    // for one in two, over the last two weeks.
    void seed_many(std::size_t count) {
        const std::int64_t day = 86400;
        const std::uint64_t user = accounts_.size() > 1 ? accounts_[1].id : 0;
        const std::uint64_t admin = accounts_.empty() ? 0 : accounts_[0].id;
        const char* cities[] = {"Lyon", "Paris", "Marseille", "Toulouse", "Nantes", "Bordeaux"};
        const char* departments[] = {
            "rhone", "paris", "bouches-du-rhone", "haute-garonne", "loire-atlantique", "gironde"};
        const char* professions[] = {"kinesitherapeute", "osteopathe", "infirmier", "sage-femme"};
        const char* labels[] = {"kinésithérapeute", "ostéopathe", "infirmier", "sage-femme"};
        const std::int64_t now = clock_.now();
        for (std::size_t i = 0; i < count; ++i) {
            // Cities and departments are parallel arrays, indexed by the same i % 6, so that Lyon
            // goes with rhone; an entry added to one needs its match in the other and a new
            // modulus.
            const std::string city = cities[i % 6];
            // Three listings in four are job offers; for i = 3, 7, 11 and so on it is premises.
            // The two kinds need different members, filled in below in line with the rules of
            // check_listing(), which seeding does not go through.
            const bool job = i % 4 != 3;
            Json fields{{"category", job ? "offre-demploi-remplacement" : "locaux"},
                        {"title", job ? std::string("Remplacement ") + labels[i % 4] + " à " + city
                                      : "Cabinet à louer à " + city},
                        {"description",
                         "Cabinet lumineux en centre-ville, proche des transports et d'un parking. "
                         "Patientèle fidèle et variée, secrétariat à distance, logiciel fourni. Salle "
                         "d'attente climatisée, accès pour les personnes à mobilité réduite, deux salles "
                         "de soins équipées. Possibilité de collaboration à long terme."},
                        {"country", "france"},
                        {"department", departments[i % 6]},
                        {"city", city},
                        {"email", "cabinet" + std::to_string(i) + "@exemple.fr"},
                        {"phone", "0600000" + std::to_string(100 + i % 900)}};
            if (job) {
                fields["profession"] = professions[i % 4];
                fields["job_type"] = "Remplacement";
                fields["start_date"] = "2026-10-01";
                fields["end_date"] = "2026-10-31";
                fields["salary"] = "70 % des honoraires";
            } else {
                fields["transaction_type"] = "Location";
                // Values cycle within narrow ranges: the surface goes from 20 to 59, the price
                // from 600 to 1050 in steps of 50.
                fields["surface"] = 20 + static_cast<int>(i % 40);
                fields["price"] = 600 + static_cast<int>(i % 10) * 50;
            }
            // 37 and 90 share no factor, so 90 listings in a row get 90 different ages, out of
            // order: 0, 37, 74, then 111 % 90 = 21 days. Lists therefore have real sorting to do.
            // The extra hour keeps even age 0 before now.
            Listing& listing = insert_listing(std::move(fields), i % 3 == 0 ? user : admin,
                                              now - static_cast<std::int64_t>((i * 37) % 90) * day - 3600);
            for (int image = 0; image < 3; ++image) {
                // Image ids come from the counter that uploads use too, so an image added later
                // cannot take the number of a seeded one.
                const std::uint64_t id = next_image_id();
                listing.images.push_back(
                    {id, "/media/annonces/" + listing.slug + "/" + std::to_string(id) + ".jpg"});
            }
            // Even i gets a reveal, by phone when i is a multiple of 4 and by email otherwise.
            // With i = 16 it is a phone reveal dated 16 % 14 = 2 days and two hours ago. The
            // viewer is the last account added.
            if (i % 2 == 0) {
                reveals_.push_back({next_reveal_++, listing.slug, accounts_.back().email,
                                    i % 4 == 0 ? "phone" : "email",
                                    now - static_cast<std::int64_t>(i % 14) * day - 7200});
            }
        }
    }

    // ---- sign-in

    std::optional<Refusal> login(const Json& body, Json& out) {
        // The check comes before the lookup so that the password comparison below has a text to
        // work on. An unknown email and a wrong password get the same answer; that an account is
        // disabled is told after the password matched.
        if (auto missing = require_text(body, {"email", "password"})) {
            return missing;
        }
        Account* account = account_by_email(body["email"]);
        if (account == nullptr || account->password != body["password"]) {
            return detail(401, "Email ou mot de passe incorrect.");
        }
        if (!account->is_active) {
            return detail(401, "Ce compte est désactivé.");
        }
        // Each sign-in adds a token and leaves the earlier ones in place, so an account can have
        // several sessions open.
        std::string token = new_token();
        tokens_[token] = account->id;
        out = {{"token", token}, {"email", account->email}, {"is_staff", account->is_staff}};
        return std::nullopt;
    }

    // The account behind the request's bearer token.
    std::optional<Refusal> authenticate(const Request& req, Account*& who) {
        // A request without the header gets its own message. A header of another scheme goes on to
        // the token lookup and fails there, as tokens have 40 characters and bearer_token() then
        // gives none.
        if (req.get_header_value("Authorization").empty()) {
            return detail(401, "Informations d'authentification non fournies.");
        }
        auto found = tokens_.find(bearer_token(req));
        if (found == tokens_.end()) {
            return detail(401, "Jeton invalide ou révoqué.");
        }
        // The account is looked up again on each request and not kept with the token, so a change
        // of is_active or is_staff counts from the next request on, even for tokens issued before.
        who = account_by_id(found->second);
        if (who == nullptr || !who->is_active) {
            return detail(401, "Jeton invalide ou révoqué.");
        }
        return std::nullopt;
    }

    // Ends the session of this token and no other. Erasing a token that is not in the map does
    // nothing.
    void revoke(const Request& req) { tokens_.erase(bearer_token(req)); }

    // ---- accounts

    Account* account_by_email(const Json& email) {
        // Takes the raw JSON value so that callers can pass a body member as it came: a number or
        // null is simply nobody's email. The comparison ignores ASCII case, which also makes
        // emails unique whatever their case when accounts are created.
        if (!email.is_string()) {
            return nullptr;
        }
        const std::string wanted = lower_ascii(email.get<std::string>());
        auto it = std::find_if(accounts_.begin(), accounts_.end(),
                               [&](const Account& a) { return lower_ascii(a.email) == wanted; });
        return it == accounts_.end() ? nullptr : &*it;
    }

    Account* account_by_id(std::uint64_t id) {
        auto it =
            std::find_if(accounts_.begin(), accounts_.end(), [&](const Account& a) { return a.id == id; });
        return it == accounts_.end() ? nullptr : &*it;
    }

    // The fields are listed one by one so that the password, which is kept in the same struct,
    // does not reach a reply.
    static Json account_json(const Account& a) {
        return {{"id", a.id},
                {"email", a.email},
                {"is_staff", a.is_staff},
                {"is_active", a.is_active},
                {"date_joined", a.date_joined}};
    }

    std::vector<Account>& accounts() { return accounts_; }

    // ---- listings

    Listing& insert_listing(Json fields, std::uint64_t owner, std::int64_t created) {
        Listing listing;
        listing.id = next_listing_++;
        // Must come before the move on the next line, which empties fields: the title would be
        // gone and the slug would fall back to the default word. The slug is set here once; a
        // later change of title leaves it as it is, so paths keep working.
        listing.slug = unique_slug(slugify(fields.value("title", std::string())));
        listing.fields = std::move(fields);
        listing.owner = owner;
        // Equal dates mark a listing that has not been changed since it was made.
        listing.created = listing.updated = created;
        listings_.push_back(std::move(listing));
        return listings_.back();
    }

    // Matches the slug exactly, archived listings included; whether the caller may see one is for
    // the handler to decide. The pointer holds until listings are next added or removed.
    Listing* listing(const std::string& slug) {
        auto it = std::find_if(listings_.begin(), listings_.end(),
                               [&](const Listing& l) { return l.slug == slug; });
        return it == listings_.end() ? nullptr : &*it;
    }

    void erase_listing(const std::string& slug) {
        std::erase_if(listings_, [&](const Listing& l) { return l.slug == slug; });
    }

    std::vector<Listing>& listings() { return listings_; }

    // Contact details and deactivation only for an administrator.
    Json listing_json(const Listing& l, bool staff) {
        Json out = Json::object();
        // Each member appears in the reply, null when it was never set, so a client can count on
        // the keys. The test with contains() is needed because l is const, and reading a missing
        // key of a const object is undefined in this library.
        for (const std::string& key : kTextFields) {
            out[key] = l.fields.contains(key) ? l.fields[key] : Json();
        }
        out["surface"] = l.fields.contains("surface") ? l.fields["surface"] : Json();
        out["price"] = l.fields.contains("price") ? l.fields["price"] : Json();
        out["slug"] = l.slug;
        out["is_active"] = l.is_active;
        out["created_at"] = iso_time(l.created);
        out["updated_at"] = iso_time(l.updated);
        out["images"] = images_json(l);
        if (staff) {
            out["is_external"] = l.is_external;
            out["deactivated_at"] = l.deactivated ? Json(iso_time(*l.deactivated)) : Json();
            // Ids start at 1, so an owner of 0 finds no account and user_email becomes null.
            const Account* owner = account_by_id(l.owner);
            out["user_email"] = owner != nullptr ? Json(owner->email) : Json();
        } else {
            // The loop above copied the contact details along with the other text members, so they
            // are taken out again here. For a non-administrator the keys are absent, not null,
            // even on the account's own listing.
            out.erase("email");
            out.erase("phone");
        }
        return out;
    }

    static Json images_json(const Listing& l) {
        Json out = Json::array();
        // The order is the index itself, so it runs from 0 without gaps, and moving or deleting an
        // image renumbers the others with nothing to update.
        for (std::size_t i = 0; i < l.images.size(); ++i) {
            out.push_back({{"id", l.images[i].id}, {"order", i}, {"url", l.images[i].url}});
        }
        return out;
    }

    std::uint64_t next_image_id() { return next_image_++; }

    // ---- messages and reveals

    Message& add_message(std::string email, std::string text, std::optional<std::string> phone) {
        // The stamp moves the clock, so two messages sent in the same second still have different
        // dates and sort by arrival.
        messages_.push_back({next_message_++, std::move(email), std::move(text), std::move(phone), stamp()});
        return messages_.back();
    }

    static Json message_json(const Message& m) {
        return {{"id", m.id},
                {"email", m.email},
                {"message", m.message},
                {"phone", m.phone ? Json(*m.phone) : Json()},
                {"created_at", iso_time(m.created)}};
    }

    std::vector<Message>& messages() { return messages_; }
    std::vector<Reveal>& reveals() { return reveals_; }

    static Json reveal_json(const Reveal& r) {
        return {{"id", r.id},
                {"listing", r.listing},
                {"user_email", r.account_email},
                {"kind", r.kind},
                {"created_at", iso_time(r.at)}};
    }

private:
    // The token of an "Authorization: Bearer TOKEN" header; empty otherwise.
    static std::string bearer_token(const Request& req) {
        // Looks for the prefix at position 0 alone, with this exact case and one space; what
        // follows is the token.
        const std::string header = req.get_header_value("Authorization");
        const std::string prefix = "Bearer ";
        return header.rfind(prefix, 0) == 0 ? header.substr(prefix.size()) : std::string();
    }

    // Counts up from 2 until the slug is free: a second "table-de-massage-electrique" becomes
    // "table-de-massage-electrique-2", the third "-3". A listing has to be inserted before the
    // next slug is made, or both would get the same one.
    std::string unique_slug(const std::string& base) {
        std::string slug = base;
        for (int n = 2; listing(slug) != nullptr; ++n) {
            slug = base + "-" + std::to_string(n);
        }
        return slug;
    }

    static std::string new_token() {
        static std::random_device device;
        static constexpr char kHex[] = "0123456789abcdef";
        std::string token;
        // Forty hexadecimal digits of four bits each, 160 random bits, so a repeat among sign-ins
        // is not a practical concern and the map is not consulted first.
        for (int i = 0; i < 40; ++i) {
            token += kHex[device() % 16];
        }
        return token;
    }

    Clock clock_;
    std::vector<Account> accounts_;
    std::vector<Listing> listings_;
    std::vector<Message> messages_;
    std::vector<Reveal> reveals_;
    std::map<std::string, std::uint64_t> tokens_;
    // These counters go up and never back, so the id of a deleted record is not given to a new
    // one, and a higher id means a later insertion. The lists use that to settle equal dates.
    std::uint64_t next_account_ = 1;
    std::uint64_t next_listing_ = 1;
    std::uint64_t next_image_ = 1;
    std::uint64_t next_message_ = 1;
    std::uint64_t next_reveal_ = 1;
};

// ------------------------------------------------------------- validation

// Paging of every list: limit 1..100 (20 by default), offset from 0.
std::optional<Refusal> read_page(const Request& req, std::size_t& limit, std::size_t& offset) {
    // Up to nine digits, so stoul below can neither throw nor overflow. "-1", "2.5" and an empty
    // value do not match and are refused as not being whole numbers.
    static const std::regex digits(R"(\d{1,9})");
    limit = 20;
    offset = 0;
    // Both parameters go through the same parsing, each with a pointer to where its value belongs.
    // A parameter that is absent leaves the default set above.
    for (auto [key, target] : {std::pair{"limit", &limit}, std::pair{"offset", &offset}}) {
        if (!req.has_param(key)) {
            continue;
        }
        const std::string text = req.get_param_value(key);
        if (!std::regex_match(text, digits)) {
            return field_error(key, "Un nombre entier valide est requis.");
        }
        *target = std::stoul(text);
    }
    // The digits pattern lets 0 and 500 through; they are refused here and not clamped, so the
    // client learns that its limit was wrong.
    if (limit < 1 || limit > 100) {
        return field_error("limit", "Doit être compris entre 1 et 100.");
    }
    return std::nullopt;
}

template <typename T>
Json page_of(const std::vector<T>& items, std::size_t limit, std::size_t offset, auto&& to_json) {
    // The count is that of all matching items, not of the page, so a client knows when to stop: of
    // 25 items, limit 20 and offset 20 give items 20 to 24 with a count of 25. An offset past the
    // end gives an empty page, not an error.
    Json results = Json::array();
    for (std::size_t i = offset; i < items.size() && i < offset + limit; ++i) {
        results.push_back(to_json(items[i]));
    }
    return {{"count", items.size()}, {"limit", limit}, {"offset", offset}, {"results", results}};
}

bool is_email(const std::string& text) {
    static const std::regex form(R"([^@\s]+@[^@\s]+\.[^@\s]+)");
    return std::regex_match(text, form);
}

// Counts the bytes that begin a character, leaving out continuation bytes of the form 10xxxxxx.
// "Genève" is 7 bytes and 6 characters, so accents do not use up a limit twice.
std::size_t utf8_length(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U; }));
}

// Whether a listing is being made, when every required member must be there.
enum class Change { kCreate, kUpdate };

// Checks the listing members of `body` one by one, then the rules that tie
// the members of `merged` together.
std::optional<Refusal> check_listing(const Json& body, const Json& merged, Change change) {
    // Types are checked before anything else, for the rules further down turn these members into
    // strings, which would throw on a number or null. Only what the body contains is looked at, so
    // a partial update passes. A null is refused too: a text is cleared by sending an empty one.
    for (const std::string& key : kTextFields) {
        if (!body.contains(key)) {
            continue;
        }
        if (!body[key].is_string()) {
            return field_error(key, "Une chaîne de caractères est attendue.");
        }
        const std::string text = body[key];
        if (auto max = kMaxLength.find(key); max != kMaxLength.end() && utf8_length(text) > max->second) {
            return field_error(key, "Au plus " + std::to_string(max->second) + " caractères.");
        }
    }
    // The parser stores a whole number without a minus sign as unsigned, so 35 passes while -35,
    // 35.5 and "35" are refused.
    if (body.contains("surface") && !body["surface"].is_number_unsigned()) {
        return field_error("surface", "Un nombre entier positif est attendu.");
    }
    if (body.contains("price") && !body["price"].is_number()) {
        return field_error("price", "Un nombre est attendu.");
    }
    if (body.contains("category") &&
        std::find(kCategories.begin(), kCategories.end(), body["category"]) == kCategories.end()) {
        return field_error("category", "Catégorie inconnue.");
    }
    if (body.contains("country") &&
        std::find(kCountries.begin(), kCountries.end(), body["country"]) == kCountries.end()) {
        return field_error("country", "Pays inconnu.");
    }
    if (body.contains("email") && !is_email(body["email"])) {
        return field_error("email", "Saisissez une adresse email valide.");
    }
    for (const char* key : {"start_date", "end_date"}) {
        if (body.contains(key) && !is_date(body[key])) {
            return field_error(key, "Format de date invalide. Utilisez AAAA-MM-JJ.");
        }
    }
    // An empty text counts as absent. Sending "department": "" therefore does not satisfy a rule
    // that needs a department, and can break one that held before.
    auto present = [&merged](const char* key) {
        return merged.contains(key) && !(merged[key].is_string() && merged[key].get<std::string>().empty());
    };
    // Asked of a new listing alone: an update may leave these out, since its listing already has
    // them.
    if (change == Change::kCreate) {
        for (const char* key : {"category", "title", "description", "country", "city", "email"}) {
            if (!present(key)) {
                return field_error(key, "Ce champ est obligatoire.");
            }
        }
    }
    // From here on the rules look at merged, the listing as it would become. Sending {"country":
    // "france"} for a listing in Belgium without a department is valid by itself but refused here,
    // as the result would lack one.
    if (present("country") && merged["country"] == "france" && !present("department")) {
        return field_error("department", "Obligatoire pour la France.");
    }
    if (present("category") && merged["category"] == "offre-demploi-remplacement" && !present("job_type")) {
        return field_error("job_type", "Obligatoire pour cette catégorie.");
    }
    if (present("category") && merged["category"] == "locaux" && !present("transaction_type")) {
        return field_error("transaction_type", "Obligatoire pour cette catégorie.");
    }
    // True when exactly one of the dates is there; the error is put on the missing one.
    if (present("start_date") != present("end_date")) {
        return field_error(present("start_date") ? "end_date" : "start_date",
                           "Les deux dates vont ensemble.");
    }
    // The rule above has made sure that both dates are there or neither, so testing one is enough.
    // The comparison is between texts, and the YYYY-MM-DD shape makes that the order of time.
    // Equal dates are accepted, for an offer of a single day.
    if (present("start_date") && merged["end_date"] < merged["start_date"]) {
        return field_error("end_date", "La date de fin précède la date de début.");
    }
    return std::nullopt;
}

// The listing members of `body` (text, surface, price) into `fields`.
void copy_listing_fields(const Json& body, Json& fields) {
    // Works as a filter: a member it does not know is dropped without an error. This keeps
    // is_active, is_external and user_email, which have their own handling, out of the stored
    // fields.
    for (const auto& [key, value] : body.items()) {
        if (key == "surface" || key == "price" ||
            std::find(kTextFields.begin(), kTextFields.end(), key) != kTextFields.end()) {
            fields[key] = value;
        }
    }
}

// ----------------------------------------------------------------- routes

// Every handler runs under one lock and either fills `out` (with `status`)
// or returns the refusal.
struct Reply {
    // Starts as a success, so a handler that simply returns data fills the body and leaves the
    // status alone.
    int status = 200;
    Json body;  // null: no body (204)
};

// One page of the `items` that `keep` accepts, in the order `before` gives.
template <typename T>
std::optional<Refusal> list_page(const Request& req, Reply& out, const std::vector<T>& items, auto keep,
                                 auto before, Json (*to_json)(const T&)) {
    // The paging is checked before any item is looked at, so a bad limit is refused even when the
    // list is empty.
    std::size_t limit = 0;
    std::size_t offset = 0;
    if (auto bad = read_page(req, limit, offset)) {
        return bad;
    }
    std::vector<T> found;
    // Works on copies, so the stored order is left alone. Filtering comes before paging: the count
    // and the offset refer to the items kept, not to all those stored.
    std::copy_if(items.begin(), items.end(), std::back_inserter(found), keep);
    std::stable_sort(found.begin(), found.end(), before);
    out.body = page_of(found, limit, offset, to_json);
    return std::nullopt;
}
// For list_page: keep every item; keep them in the order they are stored.
constexpr auto kEvery = [](const auto&) { return true; };
// Saying that no item comes before another makes them all equal, and a stable sort leaves equal
// items where they are. With std::sort in list_page() the order would be open.
constexpr auto kAsStored = [](const auto&, const auto&) { return false; };

// A route's method: the server's call that adds a route of that method.
using Method = httplib::Server& (httplib::Server::*)(const std::string&, httplib::Server::Handler);
// The declared type also picks the right overload: some of these server methods have a second form
// that reads the body in pieces, and the bare name would be ambiguous without it.
const Method kGet = &httplib::Server::Get;
const Method kPost = &httplib::Server::Post;
const Method kPatch = &httplib::Server::Patch;
const Method kDelete = &httplib::Server::Delete;
const Method kPut = &httplib::Server::Put;

// Who may call a route: anyone, a signed-in account, the account that owns
// the path's listing (or an administrator), an administrator.
enum class Access { kAnyone, kSignedIn, kOwner, kStaff };

// Which listings a search looks through: all the account may see, or its own.
enum class Scope { kAllListings, kOwnListings };

// A route's path as a pattern: "{slug}" and "{id}" become the groups its
// handler reads in req.matches.
std::string path_pattern(std::string path) {
    // "/api/listings/{slug}/images/{id}" becomes a pattern where the slug is group 1 and the id
    // group 2, which is what the handlers read. A slug stops at a slash, so the route of a listing
    // does not take "/archive" below it. Nineteen digits at most stay under 2^64, so the stoull
    // calls on an id cannot overflow.
    for (auto [name, group] : {std::pair{"{slug}", R"(([^/]+))"}, std::pair{"{id}", R"((\d{1,19}))"}}) {
        for (auto at = path.find(name); at != std::string::npos; at = path.find(name)) {
            path.replace(at, std::string_view(name).size(), group);
        }
    }
    return path;
}

class Routes {
public:
    // Keeps references, so the service and the lock must outlive this object. The lock is passed
    // in because the same routes are installed on several servers, each with threads of its own.
    Routes(Service& service, std::mutex& lock) : service_(service), lock_(lock) {}

    void install(httplib::Server& server) {
        // The handlers hold a reference to their route, which stays good because the table is a
        // static vector that is built once and not changed. They also hold this object, which has
        // to live as long as the servers do.
        for (const Route& route : table()) {
            (server.*route.method)(path_pattern(route.path),
                                   [this, &route](const Request& req, Response& res) {
                                       // Held while the handler runs and its reply is filled in,
                                       // so a handler may keep pointers into the service from its
                                       // first check to its last change.
                                       std::lock_guard guard(lock_);
                                       respond(res, handle(route, req));
                                   });
        }
        // Whatever else is asked for.
        for (Method method : {kGet, kPost, kPatch, kDelete, kPut}) {
            (server.*method)(".*", [](const Request&, Response& res) {
                // No lock here, as the state is not touched. These patterns match any path, so
                // they have to be added after the table: the library tries the handlers of a
                // method in the order they were added.
                respond(res, {404, Json{{"detail", "Introuvable."}}});
            });
        }
    }

private:
    using Handler = std::optional<Refusal> (Routes::*)(const Request&, Reply&, Account*);

    struct Route {
        Method method;
        const char* path;
        Access access;
        Handler handler;  // its Account* is null for Access::kAnyone only
    };

    // The API, one route a line. Within a method the first pattern that
    // matches the whole path wins.
    static const std::vector<Route>& table() {
        // To add a route, add its line here and its handler. The access column is applied by
        // handle() before the handler runs, so the handler need not repeat it.
        static const std::vector<Route> routes{
            {kPost, "/api/auth/login", Access::kAnyone, &Routes::login},
            {kPost, "/api/auth/logout", Access::kSignedIn, &Routes::logout},
            {kGet, "/api/me", Access::kSignedIn, &Routes::me},
            {kGet, "/api/me/listings", Access::kSignedIn, &Routes::own_listings},
            {kGet, "/api/listings", Access::kSignedIn, &Routes::all_listings},
            {kPost, "/api/listings", Access::kSignedIn, &Routes::create_listing},
            {kGet, "/api/listings/{slug}", Access::kSignedIn, &Routes::get_listing},
            {kPatch, "/api/listings/{slug}", Access::kOwner, &Routes::update_listing},
            {kDelete, "/api/listings/{slug}", Access::kStaff, &Routes::delete_listing},
            {kPost, "/api/listings/{slug}/archive", Access::kOwner, &Routes::archive_listing},
            {kPost, "/api/listings/{slug}/restore", Access::kStaff, &Routes::restore_listing},
            {kPost, "/api/listings/{slug}/images", Access::kOwner, &Routes::add_image},
            {kPatch, "/api/listings/{slug}/images/{id}", Access::kOwner, &Routes::order_image},
            {kDelete, "/api/listings/{slug}/images/{id}", Access::kOwner, &Routes::delete_image},
            {kGet, "/api/users", Access::kStaff, &Routes::list_accounts},
            {kPost, "/api/users", Access::kStaff, &Routes::create_account},
            {kGet, "/api/users/{id}", Access::kStaff, &Routes::get_account},
            {kPatch, "/api/users/{id}", Access::kStaff, &Routes::update_account},
            {kPost, "/api/users/{id}/send-password-reset", Access::kStaff, &Routes::send_password_reset},
            {kPost, "/api/contact", Access::kSignedIn, &Routes::send_contact},
            {kGet, "/api/contact-messages", Access::kStaff, &Routes::list_messages},
            {kGet, "/api/contact-messages/{id}", Access::kStaff, &Routes::get_message},
            {kDelete, "/api/contact-messages/{id}", Access::kStaff, &Routes::delete_message},
            {kGet, "/api/tracking", Access::kStaff, &Routes::list_reveals},
        };
        return routes;
    }

    static void respond(Response& res, const Reply& reply) {
        res.status = reply.status;
        // A null body stays out of the response altogether, where dump() would have sent the text
        // "null". The handlers that answer 204 count on this.
        if (!reply.body.is_null()) {
            res.set_content(reply.body.dump(), "application/json");
        }
    }

    // Refusals come in a fixed order: 401 for who is calling, then 403 or 404 for what the account
    // may do, then whatever the handler objects to. The checks on "refused" also guard the
    // pointer, which is set once authenticate() has succeeded.
    Reply handle(const Route& route, const Request& req) {
        Account* who = nullptr;
        std::optional<Refusal> refused;
        if (route.access != Access::kAnyone) {
            refused = service_.authenticate(req, who);
        }
        if (!refused && route.access == Access::kStaff && !who->is_staff) {
            refused = detail(403, "Vous n'avez pas la permission d'effectuer cette action.");
        }
        // A listing of someone else gets the same 404 as one that does not exist, so this answer
        // does not tell the two apart.
        if (!refused && route.access == Access::kOwner && find_owned(req, *who) == nullptr) {
            refused = detail(404, "Annonce introuvable.");
        }
        Reply out;
        if (!refused) {
            refused = (this->*route.handler)(req, out, who);
        }
        // When the handler refuses, what it had put in "out" is dropped, so it may return an error
        // at any point without cleaning up its reply.
        return refused ? Reply{refused->status, refused->body} : out;
    }

    static std::optional<Refusal> json_body(const Request& req, Json& body) {
        // Compared as a prefix, so "application/json; charset=utf-8" is accepted. The type is
        // judged before the text is parsed: a form sent by mistake gets 415 and not a complaint
        // about its syntax.
        if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
            return detail(
                415, "Type de média non pris en charge : « " + req.get_header_value("Content-Type") + " ».");
        }
        try {
            body = Json::parse(req.body);
        } catch (const Json::exception&) {
            return detail(400, "JSON invalide.");
        }
        // Arrays and plain values are valid JSON but would make the lookups by key in the handlers
        // fail, so they stop here.
        if (!body.is_object()) {
            return detail(400, "Un objet JSON est attendu.");
        }
        return std::nullopt;
    }

    // The JSON body, with `keys` as non-empty texts and a valid "email".
    static std::optional<Refusal> json_with_email(const Request& req, Json& body,
                                                  std::initializer_list<const char*> keys) {
        // The order matters: the body must be an object before its keys are read, and the email
        // must be known to be a text before its shape is checked. That is why callers have to put
        // "email" among the keys.
        if (auto bad = json_body(req, body)) {
            return bad;
        }
        if (auto missing = require_text(body, keys)) {
            return missing;
        }
        if (!is_email(body["email"])) {
            return field_error("email", "Saisissez une adresse email valide.");
        }
        return std::nullopt;
    }

    // The path's listing if the account may change it: its own, or any for
    // an administrator.
    Listing* find_owned(const Request& req, const Account& who) {
        // A listing without an owner has 0 there, which equals no account's id, so an
        // administrator alone can change it.
        Listing* l = service_.listing(req.matches[1]);
        return l != nullptr && (who.is_staff || l->owner == who.id) ? l : nullptr;
    }

    // For the handlers of Access::kOwner routes, where handle() checked it.
    Listing& owned_listing(const Request& req, const Account& who) { return *find_owned(req, who); }

    // ---- sign-in

    std::optional<Refusal> login(const Request& req, Reply& out, Account*) {
        Json body;
        if (auto bad = json_body(req, body)) {
            return bad;
        }
        // The reply keeps its default status of 200; the service fills the body on success and
        // leaves it alone when it refuses.
        return service_.login(body, out.body);
    }

    std::optional<Refusal> logout(const Request& req, Reply& out, Account*) {
        // handle() has already accepted the token, so there is one to revoke. The same token gets
        // a 401 on its next use.
        service_.revoke(req);
        out = {204, Json()};
        return std::nullopt;
    }

    std::optional<Refusal> me(const Request&, Reply& out, Account* who) {
        out.body = Service::account_json(*who);
        return std::nullopt;
    }

    // ---- listings

    std::optional<Refusal> own_listings(const Request& req, Reply& out, Account* who) {
        return search(req, out, *who, Scope::kOwnListings);
    }

    std::optional<Refusal> all_listings(const Request& req, Reply& out, Account* who) {
        return search(req, out, *who, Scope::kAllListings);
    }

    std::optional<Refusal> search(const Request& req, Reply& out, const Account& who, Scope scope) {
        const bool own = scope == Scope::kOwnListings;
        std::size_t limit = 0;
        std::size_t offset = 0;
        if (auto bad = read_page(req, limit, offset)) {
            return bad;
        }
        // The filters are refused with a 403 and not ignored, since ignoring them would return a
        // list that looks filtered. They are refused on an account's own listings even to an
        // administrator.
        for (const char* admin_only : {"status", "is_external"}) {
            if (req.has_param(admin_only) && (!who.is_staff || own)) {
                return detail(403, std::string("Filtre réservé à un admin : ") + admin_only + ".");
            }
        }
        // An administrator sees archived listings too unless asking otherwise. Everyone else, and
        // the own-listings route, gets active ones, and the check above keeps them from changing
        // that.
        std::string status = who.is_staff && !own ? "all" : "active";
        if (req.has_param("status")) {
            status = req.get_param_value("status");
            if (status != "active" && status != "archived" && status != "all") {
                return field_error("status", "Valeurs possibles : active, archived, all.");
            }
        }
        // Three states: empty means the filter was not given, which is not the same as asking for
        // false.
        std::optional<bool> external;
        if (req.has_param("is_external")) {
            const std::string text = req.get_param_value("is_external");
            if (text != "true" && text != "false") {
                return field_error("is_external", "true ou false.");
            }
            external = text == "true";
        }
        std::optional<std::int64_t> after;
        std::optional<std::int64_t> before;
        if (req.has_param("since")) {
            auto span = parse_duration(req.get_param_value("since"));
            if (!span) {
                return field_error("since", "Format attendu : 30m, 12h ou 7d.");
            }
            // A length of time becomes a start date, counted from the service's clock, so the
            // answer is the same on every run when --now fixes it.
            after = service_.now() - *span;
        }
        // With both "since" and "created_after" the later start wins: 7d with a date ten days back
        // keeps the seven days. This loop has to run after "since" is read for that to work.
        for (auto [key, target] :
             {std::pair{"created_after", &after}, std::pair{"created_before", &before}}) {
            if (req.has_param(key)) {
                auto at = parse_time(req.get_param_value(key));
                if (!at) {
                    return field_error(key, "Date-heure ISO 8601 invalide.");
                }
                *target = std::string(key) == "created_after" && target->has_value() ? std::max(**target, *at)
                                                                                     : *at;
            }
        }
        std::vector<const Listing*> found;
        for (const Listing& l : service_.listings()) {
            // For "active" the middle test is true and matches active listings; for "archived" it
            // is false and matches the inactive ones.
            const bool shown = status == "all" || (status == "active") == l.is_active;
            // An exact match, case included, and an absent parameter accepts everything. A member
            // that was never set compares as an empty text, so it does not match a department that
            // is asked for.
            auto equals = [&](const char* key) {
                return !req.has_param(key) || l.fields.value(key, std::string()) == req.get_param_value(key);
            };
            // A search through the contact email is for administrators, the ones whose replies
            // show it. Otherwise a match would tell a user about an address that the reply leaves
            // out.
            const bool text_match =
                !req.has_param("q") ||
                contains_folded(l.fields.value("title", ""), req.get_param_value("q")) ||
                contains_folded(l.fields.value("city", ""), req.get_param_value("q")) ||
                (who.is_staff && contains_folded(l.fields.value("email", ""), req.get_param_value("q")));
            // All the filters must hold together. Both date limits include their own second: a
            // listing created exactly at created_after is kept.
            if (shown && (!own || l.owner == who.id) && equals("category") && equals("profession") &&
                equals("department") && equals("country") && text_match &&
                (!req.has_param("city") ||
                 contains_folded(l.fields.value("city", ""), req.get_param_value("city"))) &&
                (!external || l.is_external == *external) && (!after || l.created >= *after) &&
                (!before || l.created <= *before)) {
                found.push_back(&l);
            }
        }
        // Newest first, and the higher id first among equal dates. Without a fixed order for ties,
        // a listing could show up on two pages or on none.
        std::stable_sort(found.begin(), found.end(), [](const Listing* a, const Listing* b) {
            return a->created != b->created ? a->created > b->created : a->id > b->id;
        });
        out.body = page_of(found, limit, offset,
                           [&](const Listing* l) { return service_.listing_json(*l, who.is_staff); });
        return std::nullopt;
    }

    std::optional<Refusal> get_listing(const Request& req, Reply& out, Account* who) {
        Listing* l = service_.listing(req.matches[1]);
        // An archived listing stays visible to its owner and to administrators; for others it
        // answers like one that does not exist. This route can thus show an owner a listing that
        // the searches above leave out for that account.
        if (l == nullptr || (!l->is_active && !who->is_staff && l->owner != who->id)) {
            return detail(404, "Annonce introuvable.");
        }
        out.body = service_.listing_json(*l, who->is_staff);
        return std::nullopt;
    }

    std::optional<Refusal> create_listing(const Request& req, Reply& out, Account* who) {
        Json body;
        if (auto bad = json_body(req, body)) {
            return bad;
        }
        // A new listing has nothing to merge with, so the body serves as both arguments.
        if (auto bad = check_listing(body, body, Change::kCreate)) {
            return bad;
        }
        // The body may hold members that are not part of a listing, so what is stored is a fresh
        // object with the known ones. The new listing is active and belongs to the caller,
        // whatever the body says.
        Json fields = Json::object();
        copy_listing_fields(body, fields);
        Listing& l = service_.insert_listing(std::move(fields), who->id, service_.stamp());
        out = {201, service_.listing_json(l, who->is_staff)};
        return std::nullopt;
    }

    std::optional<Refusal> update_listing(const Request& req, Reply& out, Account* who) {
        Listing& l = owned_listing(req, *who);
        Json body;
        if (auto bad = json_body(req, body)) {
            return bad;
        }
        // Looked for before the values are checked, so an account that is not an administrator
        // gets 403 even when the value itself is wrong.
        for (const char* admin_only : {"is_active", "is_external", "user_email"}) {
            if (body.contains(admin_only) && !who->is_staff) {
                return detail(403, std::string("Champ réservé à un admin : ") + admin_only + ".");
            }
        }
        // A copy, used to judge the result. The listing itself is not touched until every check
        // has passed, so a refused update changes nothing, not even part of it.
        Json merged = l.fields;
        for (const auto& [key, value] : body.items()) {
            merged[key] = value;
        }
        if (auto bad = check_listing(body, merged, Change::kUpdate)) {
            return bad;
        }
        for (const char* key : {"is_active", "is_external"}) {
            if (body.contains(key) && !body[key].is_boolean()) {
                return field_error(key, "Un booléen est attendu.");
            }
        }
        // Empty means that the owner stays as it is, while 0 means that the listing is to have
        // none. A null in the body asks for the latter.
        std::optional<std::uint64_t> owner;
        if (body.contains("user_email")) {
            if (body["user_email"].is_null()) {
                owner = 0;
            } else if (const Account* a = service_.account_by_email(body["user_email"])) {
                owner = a->id;
            } else {
                return field_error("user_email", "Aucun compte avec cet email.");
            }
        }
        // The changes start here, and nothing after this line refuses. The stamp is taken even if
        // the body was empty, so updated_at moves on every accepted update.
        copy_listing_fields(body, l.fields);
        l.updated = service_.stamp();
        // The date of archiving changes only with the state: sending false for a listing that is
        // already archived keeps the earlier date. It reuses the stamp just taken, so updated_at
        // and deactivated_at agree.
        if (body.contains("is_active") && body["is_active"] != l.is_active) {
            l.is_active = body["is_active"];
            l.deactivated = l.is_active ? std::nullopt : std::optional(l.updated);
        }
        l.is_external = body.value("is_external", l.is_external);
        // Falls back on the present owner when the body did not name one.
        l.owner = owner.value_or(l.owner);
        out.body = service_.listing_json(l, who->is_staff);
        return std::nullopt;
    }

    std::optional<Refusal> delete_listing(const Request& req, Reply& out, Account*) {
        // An administrator passes the access check without a lookup of the listing, so its
        // existence is checked here.
        if (service_.listing(req.matches[1]) == nullptr) {
            return detail(404, "Annonce introuvable.");
        }
        service_.erase_listing(req.matches[1]);
        out = {204, Json()};
        return std::nullopt;
    }

    std::optional<Refusal> archive_listing(const Request& req, Reply& out, Account* who) {
        Listing& l = owned_listing(req, *who);
        // Archiving twice succeeds both times, but the second call takes no stamp and leaves the
        // dates as they were.
        if (l.is_active) {
            l.is_active = false;
            l.deactivated = l.updated = service_.stamp();
        }
        out.body = service_.listing_json(l, who->is_staff);
        return std::nullopt;
    }

    std::optional<Refusal> restore_listing(const Request& req, Reply& out, Account* who) {
        Listing* l = service_.listing(req.matches[1]);
        if (l == nullptr) {
            return detail(404, "Annonce introuvable.");
        }
        // Restoring an active listing changes nothing and still answers 200 with the listing, like
        // a repeated archive.
        if (!l->is_active) {
            l->is_active = true;
            l->deactivated.reset();
            l->updated = service_.stamp();
        }
        out.body = service_.listing_json(*l, who->is_staff);
        return std::nullopt;
    }

    // ---- images

    std::optional<Refusal> add_image(const Request& req, Reply& out, Account* who) {
        Listing& l = owned_listing(req, *who);
        // The file has to come as a form part named "image". A plain body, or a part by another
        // name, gets the error of a missing file.
        if (!req.is_multipart_form_data() || !req.has_file("image")) {
            return field_error("image", "Aucun fichier n'a été soumis.");
        }
        const std::string& bytes = req.get_file_value("image").content;
        // The kind is judged from the first bytes of the content, not from the file name or the
        // declared type. rfind from position 0 is a test of how the text begins, so an empty or
        // short file fails both.
        const bool jpeg = bytes.rfind("\xFF\xD8\xFF", 0) == 0;
        const bool png = bytes.rfind("\x89PNG\r\n\x1A\n", 0) == 0;
        if (!jpeg && !png) {
            return field_error("image", "Le fichier n'est pas une image valide.");
        }
        // The service re-encodes every image as JPEG.
        const std::uint64_t id = service_.next_image_id();
        // New images go to the end, so the order in the reply is the size less one. The id is
        // taken after the checks, so a refused upload uses up no number.
        l.images.push_back({id, "/media/annonces/" + l.slug + "/" + std::to_string(id) + ".jpg"});
        out = {201, {{"id", id}, {"order", l.images.size() - 1}, {"url", l.images.back().url}}};
        return std::nullopt;
    }

    std::optional<Refusal> order_image(const Request& req, Reply& out, Account* who) {
        Listing& l = owned_listing(req, *who);
        Json body;
        if (auto bad = json_body(req, body)) {
            return bad;
        }
        // Same rule as for a surface: a whole number without a sign. A missing, negative or
        // decimal order is refused before any image moves.
        if (!body.contains("order") || !body["order"].is_number_unsigned()) {
            return field_error("order", "Un entier positif est attendu.");
        }
        const auto wanted = std::stoull(req.matches[2]);
        auto it =
            std::find_if(l.images.begin(), l.images.end(), [&](const Image& i) { return i.id == wanted; });
        if (it == l.images.end()) {
            return detail(404, "Image introuvable.");
        }
        // A copy, because the erase on the next line destroys the element that the iterator points
        // to.
        const Image moved = *it;
        l.images.erase(it);
        // Measured after the removal, so the order is the image's final index. Moving image 7 of
        // [7, 8, 9] to order 2 leaves [8, 9], inserts at min(2, 2) and gives [8, 9, 7]. An order
        // beyond the end puts it last.
        const auto position = std::min<std::size_t>(body["order"].get<std::uint64_t>(), l.images.size());
        l.images.insert(l.images.begin() + static_cast<std::ptrdiff_t>(position), moved);
        out.body = Service::images_json(l);
        return std::nullopt;
    }

    std::optional<Refusal> delete_image(const Request& req, Reply& out, Account* who) {
        Listing& l = owned_listing(req, *who);
        const auto wanted = std::stoull(req.matches[2]);
        // Searches this listing's images alone, so the id of an image that belongs to another
        // listing gives a 404. The number erased tells whether there was one.
        if (std::erase_if(l.images, [&](const Image& i) { return i.id == wanted; }) == 0) {
            return detail(404, "Image introuvable.");
        }
        out = {204, Json()};
        return std::nullopt;
    }

    // ---- accounts

    std::optional<Refusal> list_accounts(const Request& req, Reply& out, Account*) {
        const auto matches = [&req](const Account& a) {
            return !req.has_param("q") || contains_folded(a.email, req.get_param_value("q"));
        };
        // Accounts keep the order they were added in, oldest first, unlike messages and reveals,
        // which come newest first.
        return list_page(req, out, service_.accounts(), matches, kAsStored, Service::account_json);
    }

    std::optional<Refusal> create_account(const Request& req, Reply& out, Account*) {
        Json body;
        if (auto bad = json_with_email(req, body, {"email", "password"})) {
            return bad;
        }
        if (service_.account_by_email(body["email"]) != nullptr) {
            return field_error("email", "Un compte avec cet email existe déjà.");
        }
        if (body["password"].get<std::string>().size() < 8) {
            return field_error("password",
                               "Ce mot de passe est trop court. Il doit contenir au moins 8 caractères.");
        }
        // An account made here starts without administrator rights, whatever the body says;
        // update_account() grants them. Adding it may move the accounts in memory, so pointers
        // taken before this line, such as the caller's own account, must not be used after it.
        const Account& a = service_.add_account(body["email"], body["password"], Role::kUser);
        out = {201, Service::account_json(a)};
        return std::nullopt;
    }

    std::optional<Refusal> get_account(const Request& req, Reply& out, Account*) {
        Account* a = service_.account_by_id(std::stoull(req.matches[1]));
        if (a == nullptr) {
            return detail(404, "Compte introuvable.");
        }
        out.body = Service::account_json(*a);
        out.body["listings"] = Json::array();
        // A short form of each listing that the account owns, archived ones included, in the order
        // they were made.
        for (const Listing& l : service_.listings()) {
            if (l.owner == a->id) {
                out.body["listings"].push_back(
                    {{"slug", l.slug}, {"title", l.fields.value("title", "")}, {"is_active", l.is_active}});
            }
        }
        return std::nullopt;
    }

    std::optional<Refusal> update_account(const Request& req, Reply& out, Account*) {
        Account* a = service_.account_by_id(std::stoull(req.matches[1]));
        if (a == nullptr) {
            return detail(404, "Compte introuvable.");
        }
        Json body;
        if (auto bad = json_body(req, body)) {
            return bad;
        }
        // Both members are checked before either is written, so a bad is_staff does not leave
        // is_active already changed.
        for (const char* key : {"is_active", "is_staff"}) {
            if (body.contains(key) && !body[key].is_boolean()) {
                return field_error(key, "Un booléen est attendu.");
            }
        }
        // An absent member keeps its present value. The change reaches the account's open sessions
        // at their next request, since authenticate() reads the account each time.
        a->is_active = body.value("is_active", a->is_active);
        a->is_staff = body.value("is_staff", a->is_staff);
        out.body = Service::account_json(*a);
        return std::nullopt;
    }

    std::optional<Refusal> send_password_reset(const Request& req, Reply& out, Account*) {
        // The account is looked up just to answer 404 when there is none. Nothing is sent or
        // recorded: a test sees that this was called from the status and the request log.
        if (service_.account_by_id(std::stoull(req.matches[1])) == nullptr) {
            return detail(404, "Compte introuvable.");
        }
        out = {204, Json()};
        return std::nullopt;
    }

    // ---- messages and reveals

    std::optional<Refusal> send_contact(const Request& req, Reply& out, Account*) {
        Json body;
        if (auto bad = json_with_email(req, body, {"email", "message"})) {
            return bad;
        }
        std::optional<std::string> phone;
        // The phone may be left out, but if it is there it must be a text, so a null is refused.
        // The length is counted in characters, with the same limit of 20 as for a listing's phone.
        if (body.contains("phone")) {
            if (!body["phone"].is_string() || utf8_length(body["phone"]) > 20) {
                return field_error("phone", "Au plus 20 caractères.");
            }
            phone = body["phone"];
        }
        const Message& m = service_.add_message(body["email"], body["message"], phone);
        out = {201, Service::message_json(m)};
        return std::nullopt;
    }

    std::optional<Refusal> list_messages(const Request& req, Reply& out, Account*) {
        // Equal dates are settled by id, which makes the order complete and the pages steady.
        const auto newest_first = [](const Message& a, const Message& b) {
            return a.created != b.created ? a.created > b.created : a.id > b.id;
        };
        return list_page(req, out, service_.messages(), kEvery, newest_first, Service::message_json);
    }

    std::optional<Refusal> get_message(const Request& req, Reply& out, Account*) {
        for (const Message& m : service_.messages()) {
            if (m.id == std::stoull(req.matches[1])) {
                out.body = Service::message_json(m);
                return std::nullopt;
            }
        }
        return detail(404, "Message introuvable.");
    }

    std::optional<Refusal> delete_message(const Request& req, Reply& out, Account*) {
        const auto wanted = std::stoull(req.matches[1]);
        // The pattern of the route lets digits alone through, so the conversion above cannot fail,
        // and erasing nothing means that the message did not exist.
        if (std::erase_if(service_.messages(), [&](const Message& m) { return m.id == wanted; }) == 0) {
            return detail(404, "Message introuvable.");
        }
        out = {204, Json()};
        return std::nullopt;
    }

    std::optional<Refusal> list_reveals(const Request& req, Reply& out, Account*) {
        // Compares with the slug stored in the reveal, so the reveals of a deleted listing can
        // still be listed. The match is exact, not a search within the slug.
        const auto matches = [&req](const Reveal& r) {
            return !req.has_param("listing") || r.listing == req.get_param_value("listing");
        };
        // Reveals of the same second stay in the order they are stored, thanks to the stable sort
        // in list_page().
        const auto newest_first = [](const Reveal& a, const Reveal& b) { return a.at > b.at; };
        return list_page(req, out, service_.reveals(), matches, newest_first, Service::reveal_json);
    }

    Service& service_;
    std::mutex& lock_;
};

// One line of the request log.
Json log_entry(const Request& req, const Response& res) {
    // "path" comes without the query and "target" with it, so a test can check either the route or
    // the exact parameters that were sent. The port tells which of several --listen addresses took
    // the request.
    Json entry{{"method", req.method}, {"host", req.get_header_value("Host")},
               {"path", req.path},     {"target", req.target},
               {"status", res.status}, {"port", req.local_port}};
    // A header that was not sent is logged as null instead of being left out, so a test can tell
    // that it was absent without a missing key.
    for (const char* header : {"Authorization", "User-Agent", "Content-Type", "Expect"}) {
        entry["headers"][header] = req.has_header(header) ? Json(req.get_header_value(header)) : Json();
    }
    // For an upload the log keeps the size and not the bytes, which would fill it with binary
    // data.
    if (req.is_multipart_form_data()) {
        entry["parts"] = Json::array();
        for (const auto& [name, part] : req.files) {
            entry["parts"].push_back({{"name", name},
                                      {"filename", part.filename},
                                      {"content_type", part.content_type},
                                      {"size", part.content.size()}});
        }
    } else if (!req.body.empty()) {
        // A JSON body is logged as a value, so a test can compare its members. Text that does not
        // parse is kept as the raw string, which leaves trace of malformed requests too.
        try {
            entry["body"] = Json::parse(req.body);
        } catch (const Json::exception&) {
            entry["body"] = req.body;
        }
    }
    return entry;
}

// The command line as read, before anything is opened. An absent "now" means the machine's clock.
// The maps are keyed by request path, or by slug for the descriptions, so giving the same key
// twice keeps the last value, while --listen and --account add up.
struct Options {
    std::string cert;
    std::string key;
    std::vector<std::pair<std::string, int>> listen;
    std::string ready;
    std::string log;
    std::optional<std::int64_t> now;
    std::vector<std::tuple<std::string, std::string, Role>> accounts;
    std::map<std::string, std::string> redirects;
    std::map<std::string, std::size_t> padded;
    std::map<std::string, int> stalls;
    std::map<std::string, std::size_t> long_descriptions;
    std::size_t listings = 0;
};

// Also called by main() for failures after the options are read, such as a port that cannot be
// opened, so those end with status 2 as well.
[[noreturn]] void usage(const std::string& why) {
    std::cerr << "fake_service: " << why << "\n";
    std::exit(2);
}

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        // Every option takes a value, so the arguments are read in pairs. A flag in last place has
        // nothing to go with and ends the program before its name is even checked.
        if (i + 1 >= argc) {
            usage("missing value after " + flag);
        }
        const std::string value = argv[++i];
        if (flag == "--cert") {
            options.cert = value;
        } else if (flag == "--key") {
            options.key = value;
        } else if (flag == "--listen") {
            // The last colon separates the port, so a host may contain colons of its own:
            // "::1:8443" gives the host "::1" and port 8443.
            const auto colon = value.rfind(':');
            if (colon == std::string::npos) {
                usage("--listen wants HOST:PORT");
            }
            options.listen.emplace_back(value.substr(0, colon), std::stoi(value.substr(colon + 1)));
        } else if (flag == "--ready") {
            options.ready = value;
        } else if (flag == "--log") {
            options.log = value;
        } else if (flag == "--now") {
            auto at = parse_time(value);
            if (!at) {
                usage("--now wants an ISO 8601 date-time");
            }
            options.now = *at;
        } else if (flag == "--account") {
            const auto first = value.find(':');
            const auto last = value.rfind(':');
            if (first == last) {
                usage("--account wants EMAIL:PASSWORD:staff|user");
            }
            options.accounts.emplace_back(value.substr(0, first), value.substr(first + 1, last - first - 1),
                                          value.substr(last + 1) == "staff" ? Role::kStaff : Role::kUser);
        } else if (flag == "--redirect") {
            // Split at the first equals sign, so the URL may have others in its query.
            const auto equal = value.find('=');
            if (equal == std::string::npos) {
                usage("--redirect wants PATH=URL");
            }
            options.redirects[value.substr(0, equal)] = value.substr(equal + 1);
        } else if (flag == "--padded") {
            const auto equal = value.find('=');
            if (equal == std::string::npos) {
                usage("--padded wants PATH=BYTES");
            }
            options.padded[value.substr(0, equal)] = std::stoul(value.substr(equal + 1));
        } else if (flag == "--listings") {
            options.listings = std::stoul(value);
        } else if (flag == "--stall") {
            const auto equal = value.find('=');
            if (equal == std::string::npos) {
                usage("--stall wants PATH=SECONDS");
            }
            options.stalls[value.substr(0, equal)] = std::stoi(value.substr(equal + 1));
        } else if (flag == "--long-description") {
            const auto equal = value.find('=');
            if (equal == std::string::npos) {
                usage("--long-description wants SLUG=BYTES");
            }
            options.long_descriptions[value.substr(0, equal)] = std::stoul(value.substr(equal + 1));
        } else {
            usage("unknown option " + flag);
        }
    }
    if (options.cert.empty() || options.key.empty()) {
        usage("--cert and --key are required");
    }
    // The default address applies when no --listen is given. It is not added to those that are.
    if (options.listen.empty()) {
        options.listen.emplace_back("127.0.0.1", 443);
    }
    return options;
}

}  // namespace

// Answers at once with a body that comes a space at a time for `seconds`
// (forever for 0), telling `note` when it begins and when the client
// leaves before its end.
void stall(Response& res, const std::string& path, int seconds,
           const std::function<void(const std::string&, const char*)>& note) {
    note(path, "begin");
    // Counted from the arrival of the request. A steady clock is used so that a change of the
    // machine's time cannot shorten or stretch the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // The library calls this again and again after stall() has returned, so all it needs is
    // captured by value, "note" included. A reference to a parameter would be dangling by then.
    res.set_chunked_content_provider("application/json", [=](std::size_t, httplib::DataSink& sink) {
        // With 0 seconds this branch is never taken and the spaces go on until the client leaves.
        // done() marks the end of the chunks, without which the client would keep waiting for
        // more.
        if (seconds != 0 && std::chrono::steady_clock::now() >= until) {
            const std::string body = R"({"stalled": true})";
            sink.write(body.data(), body.size());
            sink.done();
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Spaces before a JSON value are allowed, so the whole reply still parses. They also serve
        // to notice a departure: a write that fails means the connection is gone, and returning
        // false ends the calls.
        if (!sink.write(" ", 1)) {
            note(path, "closed");
            return false;
        }
        return true;
    });
}

// A text of `bytes` bytes, ASCII so that it may end anywhere.
std::string long_text(std::size_t bytes) {
    const std::string line = "Cabinet \"lumineux\" \\ patientele fidele.\n";
    std::string text;
    // Room for one line more than asked, as the loop adds whole lines and may go past the end
    // before the cut. At 40 bytes a line, 100 bytes take three lines, 120 bytes, cut back to 100.
    text.reserve(bytes + line.size());
    while (text.size() < bytes) {
        text += line;
    }
    text.resize(bytes);
    return text;
}

int main(int argc, char** argv) {
    // A client that leaves mid-reply must not end the service.
    std::signal(SIGPIPE, SIG_IGN);
    const Options options = parse_options(argc, argv);
    Service service(options.now);
    service.seed(options.accounts);
    // Comes after seed() and before seed_many(), so a slug given on the command line can name a
    // built-in listing but not one made by --listings. The text goes straight into the fields,
    // without the route's checks and without moving updated_at.
    for (const auto& [slug, bytes] : options.long_descriptions) {
        Listing* listing = service.listing(slug);
        if (listing == nullptr) {
            usage("--long-description: no listing " + slug);
        }
        listing->fields["description"] = long_text(bytes);
    }
    // With the default of 0 this adds nothing.
    service.seed_many(options.listings);

    std::mutex lock;
    // Separate from the service's lock: the log is written by the hooks of the servers, outside
    // the route handlers, and entries from several threads must not mix within a line.
    std::mutex log_lock;
    std::ofstream log;
    if (!options.log.empty()) {
        log.open(options.log, std::ios::app);
    }
    Routes routes(service, lock);
    std::vector<std::unique_ptr<httplib::SSLServer>> servers;
    // One server for each address, all sharing the routes, the state and the log, so a listing
    // made through one port is seen through the other.
    for (const auto& [host, port] : options.listen) {
        auto server = std::make_unique<httplib::SSLServer>(options.cert.c_str(), options.key.c_str());
        if (!server->is_valid()) {
            usage("cannot load the certificate or the key");
        }
        // Takes the log and its lock by reference, and both outlive the servers. The hook below
        // keeps its own copy of this function, as the original goes away at the end of each turn
        // of the loop.
        const auto note = [&](const std::string& path, const char* event) {
            if (log.is_open()) {
                std::lock_guard guard(log_lock);
                log << Json{{"stall", event}, {"path", path}}.dump() << std::endl;
            }
        };
        // Runs before the routes, for any method and without asking for a token. "Handled" ends
        // the matter, so a stalled, padded or redirected path does not reach the service. A path
        // given to several options follows this order: stall, then padding, then redirect. The
        // query is not part of the path compared.
        server->set_pre_routing_handler([&options, note](const Request& req, Response& res) {
            if (auto stalled = options.stalls.find(req.path); stalled != options.stalls.end()) {
                stall(res, req.path, stalled->second, note);
                return httplib::Server::HandlerResponse::Handled;
            }
            if (auto padded = options.padded.find(req.path); padded != options.padded.end()) {
                res.set_content(Json{{"padding", std::string(padded->second, 'x')}}.dump(),
                                "application/json");
                return httplib::Server::HandlerResponse::Handled;
            }
            auto target = options.redirects.find(req.path);
            if (target == options.redirects.end()) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            res.set_redirect(target->second, 302);
            return httplib::Server::HandlerResponse::Handled;
        });
        // std::endl flushes each entry, so a test that reads the file while the service runs finds
        // whole lines.
        server->set_logger([&](const Request& req, const Response& res) {
            if (log.is_open()) {
                std::lock_guard guard(log_lock);
                log << log_entry(req, res).dump() << std::endl;
            }
        });
        routes.install(*server);
        // In place of the library's SO_REUSEPORT, which cannot bind over
        // the closed connections (TIME_WAIT) that another server of the
        // suite, nginx, left on this port.
        server->set_socket_options([](socket_t fd) {
            const int yes = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        });
        // Done for every address before any thread starts, so a port in use ends the program here
        // and no ready file is written.
        if (!server->bind_to_port(host, port)) {
            usage("cannot listen on " + host + ":" + std::to_string(port));
        }
        servers.push_back(std::move(server));
    }
    if (!options.ready.empty()) {
        // The temporary stream is closed at the end of this statement, so the word is in the file
        // straight away. A script can wait for the file instead of trying the ports.
        std::ofstream(options.ready) << "ready\n";
    }
    std::vector<std::thread> threads;
    for (auto& server : servers) {
        // Each thread refers to its element of "servers", which is safe to do because the vector
        // is complete by now and no longer grows or moves its elements.
        threads.emplace_back([&server] { server->listen_after_bind(); });
    }
    // listen_after_bind() returns when its server stops, so main() waits here, and the service,
    // the locks and the log stay alive under the threads that use them.
    for (auto& thread : threads) {
        thread.join();
    }
}
