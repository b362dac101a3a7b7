/*
 * Reads the viewer-key file into a KeyList and writes a KeyList back as JSON. Loading goes from
 * read_file_bytes through read_viewer_keys_file, which settles the version, to check_and_build,
 * which tests the records against each other and moves them into the list. The first broken rule
 * refuses the whole file as Damage, so no partly read list gets out. The writer emits the same
 * records without checking them, so a change to a member, a limit or a version has to be made on
 * both sides.
 */
#include "core/admission/viewer_keys/list_file.hpp"

#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/json/writer.hpp"
#include "core/admission/viewer_keys/list_file_records.hpp"
#include "core/admission/viewer_keys/store_log.hpp"
#include "platform/durable.hpp"

namespace halvern::core::viewer_keys {

namespace json = base::json;

namespace {

constexpr std::int64_t kMaxUserId = 9'007'199'254'740'991;  // 2^53 - 1
// Must be at least the highest number version_of can write, or a file written here would be
// refused as newer on the next load.
constexpr std::uint64_t kNewestVersion = 4;

// Zero and negative ids are refused, so a default-made Person, whose id is 0, does not pass.
bool user_id_in_range(std::int64_t id) { return id >= 1 && id <= kMaxUserId; }

// Shortens ids for the damage messages; a text of fewer than 8 characters is given whole.
std::string short_id(std::string_view text) { return std::string(text.substr(0, 8)); }

Damage invariant(std::string message) { return Damage{DamageKind::Invariant, std::move(message)}; }

// ---------------------------------------------------------------------------
// Checks of the records.

std::expected<ViewerKey, std::string> parse_spki_text(std::string_view text) {
    // The error texts name no record, because the callers put their own label in front, as in "key
    // 3: spki not base64url".
    auto bytes = base::base64url_decode(text);
    if (!bytes) return std::unexpected(std::string("not base64url"));
    auto key = key_id_of_spki(*bytes);
    if (!key) return std::unexpected(fmt::format("not a viewer key ({})", key.error().text));
    return std::move(*key);
}

std::expected<ViewerKey, std::string> check_key_id_of_spki(std::string_view context, std::string_view spki,
                                                           const KeyId& key_id) {
    auto key = parse_spki_text(spki);
    if (!key) return std::unexpected(fmt::format("{}: spki {}", context, key.error()));
    // The file stores both the key and its id, though the id follows from the key. Comparing them
    // here means that the later checks by key_id, for repeats and for keys both active and
    // removed, are checks of the keys themselves.
    if (key->key_id != key_id) {
        return std::unexpected(fmt::format("{}: key_id {} is not its spki's", context, short_id(key_id.text)));
    }
    return std::move(*key);
}

// A name is clean when name_text returns it unchanged. A name it would alter or refuse fails, and
// an absent name passes.
bool name_clean(const std::optional<std::string>& name) {
    if (!name) return true;
    auto clean = name_text(*name);
    return clean && *clean == *name;
}

bool check_person_clean(std::int64_t id, const std::optional<std::string>& first_name,
                        const std::optional<std::string>& username) {
    return user_id_in_range(id) && name_clean(first_name) && name_clean(username);
}

std::optional<std::set<GroundId>> collect_spent_ids(const std::vector<GroundId>& ids) {
    std::set<GroundId> set(ids.begin(), ids.end());
    // A set drops repeats, so three ids with two equal leave a set of 2, and 2 < 3 gives no
    // result. An empty list is valid and gives an empty set.
    if (set.size() < ids.size()) return std::nullopt;
    return set;
}

bool all_distinct(const std::vector<KeyId>& ids) { return std::set<KeyId>(ids.begin(), ids.end()).size() == ids.size(); }

// Sources other than a recovery have no such lists and pass. A recovery must replace 1 to 16
// distinct keys, while its parents may be empty; no key may stand in both lists.
bool check_recovery_lists(const KeySource& source) {
    const auto* r = std::get_if<source::Recover>(&source);
    if (!r) return true;
    if (r->replaced.empty() || r->replaced.size() > 16 || !all_distinct(r->replaced)) return false;
    // 8448 is also the limit on active and removed keys together in check_and_build.
    if (r->parents.size() > 8448 || !all_distinct(r->parents)) return false;
    std::set<KeyId> replaced(r->replaced.begin(), r->replaced.end());
    for (const auto& p : r->parents) {
        if (replaced.contains(p)) return false;
    }
    return true;
}

// Tells whether the ids a key was admitted on are recorded as spent. A grant needs its grant_id
// and, when it has one, its inv_id; a party source is looked up among the grant ids, as there is
// no spent set for parties. Pair, recovery and first-use sources carry no such id and pass.
bool ground_among_spent(const KeySource& source, const SpentIds& spent) {
    if (const auto* e = std::get_if<source::Endorse>(&source)) return spent.endorse_ids.contains(e->endorse_id);
    if (const auto* g = std::get_if<source::Grant>(&source)) {
        return spent.grant_ids.contains(g->grant_id) && (!g->inv_id || spent.invite_ids.contains(*g->inv_id));
    }
    if (const auto* p = std::get_if<source::Party>(&source)) return spent.grant_ids.contains(p->grant_id);
    return true;
}

// Measures the name in code points, not bytes, and refuses control characters. It expects UTF-8,
// taking each character's length from its first byte. C3 A9 is one character: 0x03 shifted by 6,
// with 0x29 added, gives U+00E9.
bool party_name_form(std::string_view name) {
    std::size_t chars = 0;
    std::size_t i = 0;
    while (i < name.size()) {
        auto c = static_cast<unsigned char>(name[i]);
        char32_t cp = 0;
        std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // A character cut off at the end of the text is refused before its bytes are read.
        if (i + len > name.size()) return false;
        cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(name[i + k]) & 0x3F);
        // Refuses the controls below U+0020, U+007F and the range up to U+009F. C2 85, for
        // instance, decodes to U+0085 and fails, though neither byte is below 0x20.
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
        i += len;
        ++chars;
    }
    return chars >= 1 && chars <= 64;
}

// An empty result has two meanings that only ok separates: an empty text is a file without a token
// and leaves ok true, while a text of another wrong form sets it false. The writer puts an empty
// text for a missing token, so that case has to read back.
std::optional<std::array<std::uint8_t, 16>> grant_token_of(std::string_view text, bool& ok) {
    ok = true;
    if (text.empty()) return std::nullopt;
    auto bytes = base::base64url_decode(text);
    if (text.size() != 22 || !bytes || bytes->size() != 16) {
        ok = false;
        return std::nullopt;
    }
    std::array<std::uint8_t, 16> token{};
    std::copy(bytes->begin(), bytes->end(), token.begin());
    return token;
}

// As with the grant token, an empty result alone does not show a failure: an absent rpk leaves
// message unset, a bad one fills it. Callers therefore test message before using the result.
std::optional<ViewerKey> rpk_key(const std::optional<std::string>& rpk, std::string_view label,
                                 std::optional<std::string>& message) {
    if (!rpk) return std::nullopt;
    auto key = parse_spki_text(*rpk);
    if (!key) {
        message = fmt::format("{}: rpk {}", label, key.error());
        return std::nullopt;
    }
    return *key;
}

// Runs the checks in the reader's order and builds the list.
std::expected<KeyList, Damage> check_and_build(FileV1& file) {
    // Texts and lists are moved out of file as the checks pass, so file must not be used again
    // after this call, whether it succeeds or fails.
    KeyList list;
    bool token_ok = true;
    list.notes.grant_token = grant_token_of(file.grant_token, token_ok);
    if (!token_ok) return std::unexpected(invariant("a grant token not of its form"));

    // The count is tested before the loop below decodes and checks a key for each attempt, so an
    // oversized list is refused early.
    if (file.attempts.size() > 64) return std::unexpected(invariant(fmt::format("{} attempts", file.attempts.size())));

    // A present but empty list is kept as present, because StoreNotes tells it apart from none.
    if (file.last_bindings) {
        if (file.last_bindings->size() > 4096) {
            return std::unexpected(invariant(fmt::format("{} last bindings", file.last_bindings->size())));
        }
        std::set<std::int64_t> seen;
        for (const auto& b : *file.last_bindings) {
            if (!user_id_in_range(b.telegram_user_id)) return std::unexpected(invariant("a last binding out of range"));
            // insert reports false in second when the id was already there; the same idiom finds
            // the repeats in the blocks below.
            if (!seen.insert(b.telegram_user_id).second) {
                return std::unexpected(invariant("a last binding appears twice"));
            }
        }
        list.notes.last_bindings = std::move(*file.last_bindings);
    }

    {
        // Repeats are judged by person and key together, so two people may each have an attempt
        // with the same key, but one person may not have two.
        std::set<std::pair<std::int64_t, KeyId>> pairs;
        std::map<std::int64_t, int> per_person;
        for (std::size_t i = 0; i < file.attempts.size(); ++i) {
            auto& a = file.attempts[i];
            std::string label = fmt::format("attempt {}", i);
            auto key = check_key_id_of_spki(label, a.spki, a.key_id);
            if (!key) return std::unexpected(invariant(key.error()));
            // Since first_at is at least 0 and last_at is not before it, last_at needs no sign
            // test of its own.
            if (!user_id_in_range(a.telegram_user_id) || a.first_at < 0 || a.last_at < a.first_at || a.count == 0) {
                return std::unexpected(invariant(fmt::format("{}: out of range", label)));
            }
            if (!pairs.insert({a.telegram_user_id, a.key_id}).second) {
                return std::unexpected(invariant(fmt::format("{}: appears twice", label)));
            }
            // The count is raised before the comparison, so four attempts of one person pass and
            // the fifth makes 5 > 4 and refuses the file.
            if (++per_person[a.telegram_user_id] > 4) {
                return std::unexpected(invariant(fmt::format("{}: too many of one person", label)));
            }
            std::optional<std::string> message;
            auto rpk = rpk_key(a.rpk, label, message);
            if (message) return std::unexpected(invariant(*message));
            list.notes.attempts.push_back(Attempt{a.telegram_user_id, a.role, *key, std::move(a.kind.text),
                                                  std::move(a.platform.text), rpk, a.first_at, a.last_at, a.count});
        }
    }

    if (file.parties.size() > 256) return std::unexpected(invariant(fmt::format("{} delegations", file.parties.size())));
    {
        std::set<GroundId> party_ids;
        for (std::size_t i = 0; i < file.parties.size(); ++i) {
            auto& d = file.parties[i];
            std::string label = fmt::format("delegation {}", i);
            auto key = check_key_id_of_spki(label, d.leader.spki, d.leader.key_id);
            if (!key) return std::unexpected(invariant(key.error()));
            // The party id is checked for repeats here, while the leader's key is not, so one
            // leader may stand in several delegations.
            if (!party_ids.insert(d.party_id).second || !party_name_form(d.party) ||
                !check_person_clean(d.leader.telegram_user_id, d.leader.first_name, d.leader.username) || d.at < 0) {
                return std::unexpected(
                    invariant(fmt::format("{}: repeated, or a name, leader or time out of form", label)));
            }
            // The leader's names are moved only now, after check_person_clean has read them.
            Leader leader{Person{d.leader.telegram_user_id, std::move(d.leader.first_name), std::move(d.leader.username)},
                          *key};
            list.notes.parties.push_back(Delegation{std::move(d.party_id), std::move(d.party), std::move(leader),
                                                    std::move(d.by), d.at});
        }
    }

    if (file.keys.size() > 256) return std::unexpected(invariant(fmt::format("{} active keys", file.keys.size())));
    // With the full 256 active keys there is room for 8192 tombstones; with fewer active keys
    // there may be more.
    if (file.keys.size() + file.tombstones.size() > 8448) {
        return std::unexpected(
            invariant(fmt::format("{} keys and {} tombstones", file.keys.size(), file.tombstones.size())));
    }

    // This pass proves that the lists hold no repeats, which the three dereferences below depend
    // on. Repeats are looked for within one kind only, so the same text may be both an endorse id
    // and a grant id.
    for (auto* ids : {&file.spent.endorse_ids, &file.spent.grant_ids, &file.spent.invite_ids}) {
        if (!collect_spent_ids(*ids)) return std::unexpected(invariant("a spent id appears twice"));
    }
    list.spent.endorse_ids = *collect_spent_ids(file.spent.endorse_ids);
    list.spent.grant_ids = *collect_spent_ids(file.spent.grant_ids);
    list.spent.invite_ids = *collect_spent_ids(file.spent.invite_ids);
    std::size_t spent_total = list.spent.endorse_ids.size() + list.spent.grant_ids.size() + list.spent.invite_ids.size();
    // The limit covers the three kinds together: 2000 + 2000 + 96 passes, one more does not. The
    // sets must be complete before the keys and tombstones are checked, because ground_among_spent
    // looks in them.
    if (spent_total > 4096) return std::unexpected(invariant(fmt::format("{} spent ids", spent_total)));

    // Declared outside the block because the tombstone checks below need it to find a key that is
    // both active and removed.
    std::set<KeyId> listed;
    {
        std::map<std::int64_t, int> per_person;
        for (std::size_t i = 0; i < file.keys.size(); ++i) {
            auto& k = file.keys[i];
            std::string label = fmt::format("key {}", i);
            auto key = check_key_id_of_spki(label, k.spki, k.key_id);
            if (!key) return std::unexpected(invariant(key.error()));
            // A key may be listed once in the whole file, not once per person, so two people
            // cannot share a device key.
            if (!listed.insert(k.key_id).second) {
                return std::unexpected(invariant(fmt::format("key_id {} appears twice", short_id(k.key_id.text))));
            }
            if (!check_person_clean(k.person.telegram_user_id, k.person.first_name, k.person.username)) {
                return std::unexpected(invariant(fmt::format("{}: a user id out of range or a name not clean", label)));
            }
            // Sixteen keys of one person pass, and the seventeenth refuses the file.
            if (++per_person[k.person.telegram_user_id] > 16) {
                return std::unexpected(
                    invariant(fmt::format("more than {} keys of user {}", 16, k.person.telegram_user_id)));
            }
            // An absent last_used_at is valid; the times are not compared with each other, only
            // with zero.
            if (k.added_at < 0 || (k.last_used_at && *k.last_used_at < 0)) {
                return std::unexpected(invariant(fmt::format("{}: a negative time", label)));
            }
            if (!ground_among_spent(k.source, list.spent)) {
                return std::unexpected(invariant(fmt::format("{}: its ground is not among the spent", label)));
            }
            if (!check_recovery_lists(k.source)) {
                return std::unexpected(invariant(fmt::format("{}: a recovery's replaced keys", label)));
            }
            std::optional<std::string> message;
            auto rpk = rpk_key(k.rpk, label, message);
            if (message) return std::unexpected(invariant(*message));
            // Compares the key bytes, so a recovery key has to differ from the device key it
            // belongs to. Keys without an rpk skip this.
            if (rpk && rpk->spki == key->spki) {
                return std::unexpected(invariant(fmt::format("{}: the recovery key is the device key itself", label)));
            }
            list.keys.push_back(ListedKey{*key, std::move(k.person), k.role, std::move(k.kind.text),
                                          std::move(k.platform.text), rpk, std::move(k.source), k.unconfirmed,
                                          k.added_at, k.last_used_at});
        }
    }

    {
        std::set<KeyId> removed;
        for (std::size_t i = 0; i < file.tombstones.size(); ++i) {
            auto& t = file.tombstones[i];
            std::string label = fmt::format("removed key {}", i);
            auto key = check_key_id_of_spki(label, t.spki, t.key_id);
            if (!key) return std::unexpected(invariant(key.error()));
            // Runs after all the active keys were collected, so the order of records in the file
            // does not matter.
            if (listed.contains(t.key_id)) {
                return std::unexpected(
                    invariant(fmt::format("key_id {} is both active and removed", short_id(t.key_id.text))));
            }
            if (!removed.insert(t.key_id).second) {
                return std::unexpected(
                    invariant(fmt::format("removed key_id {} appears twice", short_id(t.key_id.text))));
            }
            // A tombstone keeps only the user id, so there are no names to check, and no limit per
            // person applies.
            if (t.at < 0 || !user_id_in_range(t.telegram_user_id)) {
                return std::unexpected(
                    invariant(fmt::format("{}: a negative time or a user id out of range", label)));
            }
            if (!check_recovery_lists(t.source)) {
                return std::unexpected(invariant(fmt::format("{}: a recovery's replaced keys", label)));
            }
            // A removed key still needs its ground among the spent ids. Dropping a spent id while
            // a tombstone refers to it would make the file unreadable at the next load.
            if (!ground_among_spent(t.source, list.spent)) {
                return std::unexpected(invariant(fmt::format("{}: its ground is not among the spent", label)));
            }
            list.tombstones.push_back(
                RemovedKey{*key, t.telegram_user_id, std::move(t.origin), t.at, std::move(t.source)});
        }
    }

    if (file.first_use_snapshot) {
        auto& s = *file.first_use_snapshot;
        // An empty list of people is valid, and the snapshot then stays present, which differs
        // from having none.
        if (s.people.size() > 256 || s.taken_at < 0) {
            return std::unexpected(invariant("the first_use snapshot is too large or dated before 1970"));
        }
        std::set<std::int64_t> seen;
        for (const auto& p : s.people) {
            // The person is checked first, so only an id in range is added to seen.
            if (!check_person_clean(p.person.telegram_user_id, p.person.first_name, p.person.username) ||
                !seen.insert(p.person.telegram_user_id).second) {
                return std::unexpected(invariant("the first_use snapshot has a bad or repeated person"));
            }
        }
        list.first_use_snapshot = FirstUseSnapshot{s.taken_at, std::move(s.people)};
    }

    list.trusted_devices_mode = file.switches.trusted_devices_mode;
    return list;
}

// ---------------------------------------------------------------------------
// Writing.

std::string spki_text(const ViewerKey& key) { return base::base64url_encode(key.spki); }

// These texts are stored in the file, so changing one breaks the reading of files already written.
const char* role_text(Role role) { return role == Role::Owner ? "owner" : "guest"; }

// Writes into an object the caller has opened, which lets a delegation's leader add its key
// members beside the person's. Absent names are left out rather than written as null.
void write_person_members(json::Writer& w, const Person& p) {
    w.member("telegram_user_id", p.telegram_user_id);
    if (p.first_name) w.member("first_name", *p.first_name);
    if (p.username) w.member("username", *p.username);
}

void write_key_id_list(json::Writer& w, std::string_view name, const std::vector<KeyId>& ids) {
    w.key(name).begin_array();
    for (const auto& id : ids) w.string(id.text);
    w.end_array();
}

void write_key_source(json::Writer& w, const KeySource& source) {
    w.key("source").begin_object();
    std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            // Each kind text decides which members follow, and the reader has to know the same
            // pairs. The branches are chosen at compile time, so each touches only members its own
            // type has.
            if constexpr (std::is_same_v<S, source::Pair>) {
                w.member("kind", "pair");
            } else if constexpr (std::is_same_v<S, source::Endorse>) {
                w.member("kind", "endorse").member("by", s.by.text).member("endorse_id", s.endorse_id.text);
            } else if constexpr (std::is_same_v<S, source::Grant>) {
                w.member("kind", "grant").member("by", s.by.text).member("grant_id", s.grant_id.text);
                if (s.inv_id) w.member("inv_id", s.inv_id->text);
                if (s.invite_by) w.member("invite_by", s.invite_by->text);
            } else if constexpr (std::is_same_v<S, source::Recover>) {
                w.member("kind", "recover");
                write_key_id_list(w, "replaced", s.replaced);
                write_key_id_list(w, "parents", s.parents);
            } else if constexpr (std::is_same_v<S, source::FirstUse>) {
                w.member("kind", "first_use");
            } else {
                w.member("kind", "party")
                    .member("party_id", s.party_id.text)
                    .member("by", s.by.text)
                    .member("grant_id", s.grant_id.text);
            }
        },
        source);
    w.end_object();
}

void write_origin(json::Writer& w, const Origin& origin) {
    w.key("origin").begin_object();
    if (std::holds_alternative<origin::Pc>(origin)) {
        w.member("kind", "pc");
    } else if (const auto* r = std::get_if<origin::Replaced>(&origin)) {
        w.member("kind", "replaced").member("new_key_id", r->new_key_id.text);
    } else {
        w.member("kind", "server");
    }
    w.end_object();
}

void write_ground_ids(json::Writer& w, std::string_view name, const std::set<GroundId>& ids) {
    w.key(name).begin_array();
    // A set iterates in ascending order, so the same ids give the same text whatever order they
    // were spent in.
    for (const auto& id : ids) w.string(id.text);
    w.end_array();
}

bool party_sourced(const KeySource& s) { return std::holds_alternative<source::Party>(s); }

// Gives 4 when the list has a delegation or a key, active or removed, that came through a party,
// and 3 otherwise. The number can fall again: once the last of these is gone, the next write says
// 3.
std::uint64_t version_of(const KeyList& list) {
    if (!list.notes.parties.empty()) return 4;
    for (const auto& k : list.keys) {
        if (party_sourced(k.source)) return 4;
    }
    for (const auto& t : list.tombstones) {
        if (party_sourced(t.source)) return 4;
    }
    return 3;
}

}  // namespace

const char* damage_kind_name(DamageKind kind) {
    switch (kind) {
        case DamageKind::Unreadable: return "unreadable";
        case DamageKind::TooLarge: return "too_large";
        case DamageKind::NotParsable: return "not_parsable";
        case DamageKind::BadVersion: return "bad_version";
        case DamageKind::NewerVersion: return "newer_version";
        case DamageKind::Invariant: return "invariant";
        case DamageKind::PrimaryMissing: return "primary_missing";
    }
    // Reached only by a value outside the enumerators; a new enumerator needs its own case above
    // to get its own name.
    return "unreadable";
}

std::string Damage::display() const { return fmt::format("{}: {}", damage_kind_name(kind), message); }

std::string describe_json_error(const json::JsonError& error) {
    return fmt::format("{} at line {} column {}", json::category_name(error.category), error.line, error.column);
}

std::string format_opt_number(std::optional<std::uint64_t> n) { return n ? std::to_string(*n) : "-"; }

std::expected<Person, StoreRefusal> telegram_user_id_in_range(std::optional<std::string_view> first_name,
                                                              std::optional<std::string_view> username,
                                                              std::int64_t telegram_user_id) {
    // Only the id can refuse a person. A name that name_text turns down is left out, and one it
    // alters is stored altered, whereas the file reader refuses both.
    if (!user_id_in_range(telegram_user_id)) {
        return std::unexpected(StoreRefusal::invalid("telegram_user_id is not in 1..=2^53-1"));
    }
    Person p;
    p.telegram_user_id = telegram_user_id;
    if (first_name) p.first_name = name_text(*first_name);
    if (username) p.username = name_text(*username);
    return p;
}

std::expected<KeyList, Damage> read_viewer_keys_file(std::string_view bytes) {
    // The whole record is read first, so a file this build knows takes one
    // pass. A record that reads has the same `version` the lenient probe
    // would find; only a text the record refuses is read again for its
    // version alone, to tell a newer or older file from a damaged one.
    auto file = json::from_str<FileV1>(bytes);
    // Lives outside the branch below because v may point into it after the branch ends.
    std::optional<VersionOnly> probe;
    const json::Value* v = nullptr;
    if (file) {
        v = &file->version;
    } else {
        auto probed = json::from_str<VersionOnly>(bytes);
        if (!probed) return std::unexpected(Damage{DamageKind::NotParsable, describe_json_error(probed.error())});
        probe = std::move(*probed);
        // Taken after the move, so v points into the outer probe and not into the local one. It
        // stays null when the text has no version.
        if (probe->version) v = &*probe->version;
    }
    // Tested before the record's own error is reported, so a version 5 file with members this
    // build cannot read is called newer, not unparsable. A version 5 file whose record does read
    // is refused as well.
    if (v && v->is_u64() && v->as_u64() > kNewestVersion) {
        return std::unexpected(Damage{DamageKind::NewerVersion,
                                      fmt::format("version {}, this build knows {}", v->as_u64(), kNewestVersion)});
    }
    // Covers a missing version, one that is not an unsigned integer, and any below 3. Versions 3
    // and 4 go on and are read by the same record and checks.
    if (!v || !v->is_u64() || v->as_u64() < 3) {
        return std::unexpected(Damage{DamageKind::BadVersion, "no version this build knows"});
    }
    // The version is known by now, so the fault is in the rest of the text. The error is that of
    // the full read, since the probe succeeded.
    if (!file) return std::unexpected(Damage{DamageKind::NotParsable, describe_json_error(file.error())});
    return check_and_build(*file);
}

// Applies none of the limits of check_and_build, so the list has to be within them already to be
// read back. Optional members are left out when absent.
std::expected<std::string, StoreRefusal> serialize_viewer_keys_file(const KeyList& list) {
    json::Writer w(json::Style::Pretty);
    w.begin_object();
    // The version is worked out from the content at each write, and not kept from the file that
    // was loaded.
    w.member("version", version_of(list));
    w.key("switches").begin_object().member("trusted_devices_mode", list.trusted_devices_mode).end_object();
    w.key("keys").begin_array();
    for (const auto& k : list.keys) {
        w.begin_object().member("key_id", k.key.key_id.text).member("spki", spki_text(k.key));
        w.key("person").begin_object();
        write_person_members(w, k.person);
        w.end_object();
        w.member("role", role_text(k.role)).member("kind", k.kind).member("platform", k.platform);
        if (k.rpk) w.member("rpk", spki_text(*k.rpk));
        write_key_source(w, k.source);
        w.member("unconfirmed", k.unconfirmed).member("added_at", k.added_at);
        if (k.last_used_at) w.member("last_used_at", *k.last_used_at);
        w.end_object();
    }
    w.end_array();
    w.key("tombstones").begin_array();
    for (const auto& t : list.tombstones) {
        w.begin_object()
            .member("key_id", t.key.key_id.text)
            .member("spki", spki_text(t.key))
            .member("telegram_user_id", t.telegram_user_id);
        write_origin(w, t.origin);
        w.member("at", t.at);
        write_key_source(w, t.source);
        w.end_object();
    }
    w.end_array();
    w.key("spent").begin_object();
    write_ground_ids(w, "endorse_ids", list.spent.endorse_ids);
    write_ground_ids(w, "grant_ids", list.spent.grant_ids);
    write_ground_ids(w, "invite_ids", list.spent.invite_ids);
    w.end_object();
    if (list.first_use_snapshot) {
        w.key("first_use_snapshot").begin_object().member("taken_at", list.first_use_snapshot->taken_at);
        w.key("people").begin_array();
        for (const auto& p : list.first_use_snapshot->people) {
            w.begin_object().key("person").begin_object();
            write_person_members(w, p.person);
            w.end_object().member("role", role_text(p.role)).end_object();
        }
        w.end_array().end_object();
    }
    // Written even without a token, as an empty text, which grant_token_of reads back as none.
    w.member("grant_token", list.notes.grant_token ? base::base64url_encode(*list.notes.grant_token) : std::string());
    // Attempts, like parties below, are left out when empty, since for them an empty list and an
    // absent one mean the same in memory.
    if (!list.notes.attempts.empty()) {
        w.key("attempts").begin_array();
        for (const auto& a : list.notes.attempts) {
            w.begin_object()
                .member("telegram_user_id", a.telegram_user_id)
                .member("role", role_text(a.role))
                .member("key_id", a.key.key_id.text)
                .member("spki", spki_text(a.key))
                .member("kind", a.kind)
                .member("platform", a.platform);
            if (a.rpk) w.member("rpk", spki_text(*a.rpk));
            w.member("first_at", a.first_at).member("last_at", a.last_at).member("count", a.count).end_object();
        }
        w.end_array();
    }
    // Tests for presence and not for emptiness: a present empty list is written as an empty array,
    // so the difference from none survives a write and a load.
    if (list.notes.last_bindings) {
        w.key("last_bindings").begin_array();
        for (const auto& b : *list.notes.last_bindings) {
            w.begin_object().member("telegram_user_id", b.telegram_user_id).member("role", role_text(b.role)).end_object();
        }
        w.end_array();
    }
    if (!list.notes.parties.empty()) {
        w.key("parties").begin_array();
        for (const auto& d : list.notes.parties) {
            w.begin_object().member("party_id", d.party_id.text).member("party", d.party);
            w.key("leader").begin_object();
            write_person_members(w, d.leader.person);
            w.member("key_id", d.leader.key.key_id.text).member("spki", spki_text(d.leader.key)).end_object();
            w.member("by", d.by.text).member("at", d.at).end_object();
        }
        w.end_array();
    }
    w.end_object();
    return w.take();
}

void clear_on_first_read(const fs::path& path, platform::FileSystem& files) {
    platform::clear_on_first_read(files, path, platform::RecordOwner{kStoreTarget, "viewer keys"});
}

// Has three outcomes: the bytes, an empty optional when the file does not exist, and an error for
// other failures. A missing file is thus no error, and an existing empty file still gives a text,
// of length zero.
FileBytes read_file_bytes(const fs::path& path, platform::FileSystem& files, std::size_t limit) {
    clear_on_first_read(path, files);
    auto bytes = files.read_at_most(path, limit);
    if (bytes) return std::optional<std::string>(std::move(*bytes));
    if (bytes.error().kind == platform::FileErrorKind::NotFound) return std::optional<std::string>();
    const bool not_own = bytes.error().kind == platform::FileErrorKind::NotOwnFile;
    std::string text = bytes.error().display();
    // The error text is made to begin with the step that failed. One that already starts with
    // "open: " or "read: " is kept; another, say "denied", becomes "open: denied".
    if (text.starts_with("open: ") || text.starts_with("read: ")) return std::unexpected(FileUnread{std::move(text), not_own});
    return std::unexpected(FileUnread{fmt::format("open: {}", text), not_own});
}

// Keeps a missing file apart from a damaged one, so a caller can start an empty list for the first
// without mistaking the second for it.
ListLoad load_viewer_keys_file(const fs::path& path, platform::FileSystem& files) {
    auto bytes = read_file_bytes(path, files);
    if (!bytes) return ListLoad{ListLoad::Damaged{Damage{DamageKind::Unreadable, bytes.error().text, bytes.error().not_own}}};
    if (!*bytes) return ListLoad{ListLoad::Absent{}};
    // Size is tested before parsing, so an oversized file is reported as TooLarge whatever it
    // contains.
    if ((*bytes)->size() > kMaxListFileBytes) {
        return ListLoad{
            ListLoad::Damaged{Damage{DamageKind::TooLarge, fmt::format("more than {} bytes", kMaxListFileBytes)}}};
    }
    auto list = read_viewer_keys_file(**bytes);
    if (!list) return ListLoad{ListLoad::Damaged{std::move(list.error())}};
    // The raw text is handed on beside the list built from it. It is moved only here, after
    // read_viewer_keys_file has finished with its view of it.
    return ListLoad{ListLoad::Loaded{std::move(*list), std::move(**bytes)}};
}

}  // namespace halvern::core::viewer_keys
