/*
 * Turns journal entries into lines of JSON and back, and makes the ids and cut texts that new
 * entries are built from. Writing and reading take different routes: `append_entry_line` sets out
 * the keys by hand, while `read_entry_line` goes through the generic decoder, to which `json_enum`
 * and `json_fields` describe the types. A key added to an entry therefore needs a place in both,
 * and a text key a check in `invalid_text_key` as well. Between calls the code keeps only its two
 * tables and the fallback id generator with its mutex.
 */
#include "core/state/records/journal/entry.hpp"

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "base/json/writer.hpp"
#include "base/random.hpp"
#include "base/uuid.hpp"
#include "core/state/text/utf8.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::core::journal {

namespace json = base::json;

// The pointer parameter only picks the overload for the type and is never read, so callers pass a
// null one. One table serves both directions: a kind left out of it would have no name to be
// written with and none to be found by.
const json::EnumTable<EntryKind>& json_enum(const EntryKind*) {
    // The tables here are never destroyed: detached threads read them while the
    // process exits.

    static const auto* table = new json::EnumTable<EntryKind>{
        {"session", EntryKind::Session},
        {"granted", EntryKind::Granted},
        {"invited", EntryKind::Invited},
        {"revoked", EntryKind::Revoked},
        {"paused", EntryKind::Paused},
        {"trusted_on", EntryKind::TrustedOn},
        {"trusted_off", EntryKind::TrustedOff},
        {"device_untrusted", EntryKind::DeviceUntrusted},
        {"device_added", EntryKind::DeviceAdded},
        {"key_restored", EntryKind::KeyRestored},
        {"declined_no_key", EntryKind::DeclinedNoKey},
        {"declined_untrusted", EntryKind::DeclinedUntrusted},
        {"declined_unknown", EntryKind::DeclinedUnknown},
        {"other_device_attempt", EntryKind::OtherDeviceAttempt},
        {"party_added", EntryKind::PartyAdded},
        {"party_left", EntryKind::PartyLeft},
        {"party_leader", EntryKind::PartyLeader},
        {"party_guest", EntryKind::PartyGuest},
    };
    return *table;
}

std::string_view entry_kind_text(EntryKind kind) { return json_enum(static_cast<const EntryKind*>(nullptr)).name_of(kind); }

// On a miss the error is built from the same table's names, so a kind added there shows up in the
// message without further change.
std::expected<EntryKind, std::string> parse_entry_kind(std::string_view text) {
    const auto& table = json_enum(static_cast<const EntryKind*>(nullptr));
    if (auto kind = table.find(text)) return *kind;
    return std::unexpected(json::detail::unknown_variant_text(text, table.names()));
}

// The keys marked `opt` are the ones `append_entry_line` may leave out, the flags among them;
// marking one of those as required would make lines written here unreadable.
const json::Fields<Entry>& json_fields(const Entry*) {

    // Allocated once and never freed, for the same reason as the kind table.
    static const auto* fields = new json::Fields<Entry>(
        "struct JournalEntry",
        {
            json::req<&Entry::id>("id"),
            json::req<&Entry::kind>("kind"),
            json::req<&Entry::user>("user"),
            json::req<&Entry::name>("name"),
            json::opt<&Entry::username>("username"),
            json::req<&Entry::at>("at"),
            json::opt<&Entry::end>("end"),
            json::opt<&Entry::reason>("reason"),
            json::opt<&Entry::platform>("platform"),
            json::opt<&Entry::game_only>("game_only"),
            json::opt<&Entry::weak>("weak"),
            json::opt<&Entry::seen>("seen"),
            json::opt<&Entry::trusted_device>("trusted_device"),
            json::opt<&Entry::guest_new_device>("guest_new_device"),
            json::opt<&Entry::by_device>("by_device"),
            json::opt<&Entry::attempt_key>("attempt_key"),
            json::opt<&Entry::party>("party"),
        },
        /*array_form=*/false);
    return *fields;
}

namespace {

// The first key of the entry whose text is not valid UTF-8.
std::optional<std::string_view> invalid_text_key(const Entry& e) {
    // An absent text passes; only one that is present can be bad.
    auto bad = [](const std::optional<std::string>& s) { return s && !i18n::is_valid_utf8(*s); };
    auto bad_device = [](const std::optional<TrustedDevice>& d) {
        return d && !(i18n::is_valid_utf8(d->kind) && i18n::is_valid_utf8(d->platform) &&
                      i18n::is_valid_utf8(d->source));
    };
    // Checked in the order the line holds its keys, so of several bad texts the first is named.
    // `kind` needs no check: its text comes from the table, not from the entry.
    if (!i18n::is_valid_utf8(e.id)) return "id";
    if (!i18n::is_valid_utf8(e.name)) return "name";
    if (bad(e.username)) return "username";
    if (bad(e.reason)) return "reason";
    if (bad(e.platform)) return "platform";
    if (bad_device(e.trusted_device)) return "trusted_device";
    if (bad_device(e.by_device)) return "by_device";
    if (bad(e.attempt_key)) return "attempt_key";
    if (bad(e.party)) return "party";
    return std::nullopt;
}

}  // namespace

std::expected<void, std::string> append_entry_line(std::string& out, const Entry& e) {
    // Checked before anything is written, and `out` gets the finished line in one piece at the
    // end: the caller's buffer may already hold other lines, and a refused entry must not leave
    // half a line behind them.
    if (auto key = invalid_text_key(e)) return std::unexpected(fmt::format("`{}` is not valid UTF-8", *key));
    json::Writer w;
    w.begin_object();
    w.member("id", e.id);
    w.member("kind", entry_kind_text(e.kind));
    w.member("user", e.user);
    w.member("name", e.name);
    // From here on a key is written only when it holds something. A missing `end` carries meaning:
    // it is how `read_journal` tells a session that was still open.
    if (e.username) w.member("username", *e.username);
    w.member("at", e.at);
    if (e.end) w.member("end", *e.end);
    if (e.reason) w.member("reason", *e.reason);
    if (e.platform) w.member("platform", *e.platform);
    if (e.game_only) w.member("game_only", true);
    if (e.weak) w.member("weak", true);
    if (e.seen) w.member("seen", *e.seen);
    if (e.trusted_device) trusted::trusted_device_debug(w, "trusted_device", e.trusted_device);
    if (e.guest_new_device) w.member("guest_new_device", true);
    if (e.by_device) trusted::trusted_device_debug(w, "by_device", e.by_device);
    if (e.attempt_key) w.member("attempt_key", *e.attempt_key);
    if (e.party) w.member("party", *e.party);
    w.end_object();
    out += w.str();
    out += '\n';
    return {};
}

std::expected<std::string, std::string> entry_line(const Entry& entry) {
    std::string out;
    if (auto written = append_entry_line(out, entry); !written) return std::unexpected(written.error());
    return out;
}

std::expected<Entry, json::JsonError> read_entry_line(std::string_view line) { return json::from_str<Entry>(line); }

// The limit counts characters, not bytes: 64 Cyrillic letters stay whole although they take 128
// bytes in UTF-8.
std::string cut_name(std::string_view text) { return text::cut_chars(text, kMaxNameChars); }
std::string cut_refusal_reason(std::string_view text) { return text::cut_chars(text, kMaxRefusalReasonChars); }

std::string new_entry_id() {
    if (auto id = base::uuid_v4()) return *id;
    static std::mutex mutex;
    // Seeded once, at the first call that needs it, and then carried on from call to call. Seeding
    // anew each time could give two calls within one clock tick the same id.
    static base::SeededRandom fallback(static_cast<std::uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^
        std::chrono::system_clock::now().time_since_epoch().count()));
    // The generator's state is shared by all callers, and each id advances it; unguarded, two
    // threads could draw the same bytes.
    std::lock_guard lock(mutex);
    return *base::uuid_v4(fallback);
}

Entry new_journal_entry(EntryKind kind, const Person& person, std::optional<TrustedDevice> trusted_device,
                        bool guest_new_device, std::optional<TrustedDevice> by_device, std::int64_t now) {
    Entry e;
    e.id = new_entry_id();
    e.kind = kind;
    e.user = person.user;
    e.name = cut_name(person.name);
    if (person.username) e.username = cut_name(*person.username);
    // An event is an instant, so `end` and `seen` stay absent. Start-up closes only entries of the
    // session kind and leaves these as they are.
    e.at = now;
    e.trusted_device = std::move(trusted_device);
    e.guest_new_device = guest_new_device;
    e.by_device = std::move(by_device);
    return e;
}

}  // namespace halvern::core::journal
