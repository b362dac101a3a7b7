/*
 * Turns the store and the session state into one complete view and sends it to the slot. A
 * publication takes one of three paths: no store, a damaged list, or a healthy list, and the
 * healthy one groups keys by person and then adds people known from attempts alone. Besides the
 * view it writes `age_out_at`, the time when the oldest shown attempt drops out, back into the
 * state. `attach_view` ties this to the state's `publish` callback, so the rest of the state's
 * code can ask for a view without knowing the publisher.
 */
#include "core/admission/trusted/view.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <string_view>

#include "base/log/log.hpp"
#include "core/state/text/sanitize.hpp"

namespace halvern::core::trusted {

namespace {

// The bounds at which an add away from the PC that spends one id is refused.
constexpr std::size_t kFullKeys = 256;
constexpr std::size_t kFullTombstones = 4'096;
constexpr std::size_t kFullSpent = 4'096;

// An unreadable file may be reset just when it is not this user's own, and a newer version never
// is. The caller also makes a restore depend on this answer.
bool can_reset(const vk::Damage& damage) {
    using K = vk::DamageKind;
    const K kind = damage.kind;
    return kind == K::TooLarge || kind == K::NotParsable || kind == K::BadVersion || kind == K::Invariant ||
           kind == K::PrimaryMissing || (kind == K::Unreadable && damage.not_own);
}

// The listed keys by key id, the first record of an id kept: a full list's
// view looks up every signer once.
class ListedById {
public:
    explicit ListedById(const vk::KeyList& list) {
        for (const vk::ListedKey& k : list.keys) by_id_.emplace(k.key.key_id.text, &k);
    }
    [[nodiscard]] const vk::ListedKey* find(const vk::KeyId& key) const {
        auto it = by_id_.find(key.text);
        return it != by_id_.end() && it->second->key.key_id == key ? it->second : nullptr;
    }

private:
    // The map's keys are views into the list's own id strings and its values point at the list's
    // records, so the list must outlive this index and stay unchanged.
    std::map<std::string_view, const vk::ListedKey*> by_id_;
};

DeviceView device_of(const ListedById& listed, const vk::ListedKey& k, std::uint64_t dependents) {
    DeviceView d;
    d.last_used_at = k.last_used_at;
    d.key_id = k.key.key_id;
    d.kind = k.kind;
    d.platform = k.platform;
    d.source = vk::source_kind_name(k.source);
    d.dependents = dependents;
    d.added_at = k.added_at;
    d.role = k.role;
    d.unconfirmed = k.unconfirmed;
    std::optional<vk::KeyId> by;
    if (const auto* e = std::get_if<vk::source::Endorse>(&k.source)) by = e->by;
    if (const auto* g = std::get_if<vk::source::Grant>(&k.source)) by = g->by;
    if (const auto* p = std::get_if<vk::source::Party>(&k.source)) d.party_id = p->party_id.text;
    if (by) {
        // The signer's id is kept even when that key is no longer listed; `by` then stays empty,
        // as there is no record to take a kind and platform from.
        d.by_key_id = by;
        if (const vk::ListedKey* signer = listed.find(*by)) d.by = DeviceOrigin{signer->kind, signer->platform};
    }
    return d;
}

// Stops at the largest value instead of overflowing, which would be undefined for a signed time: a
// `last_at` within `kAttemptShownMs` of the maximum yields the maximum.
std::int64_t plus_days(std::int64_t at) {
    return at > std::numeric_limits<std::int64_t>::max() - kAttemptShownMs ? std::numeric_limits<std::int64_t>::max()
                                                                          : at + kAttemptShownMs;
}

void build_healthy(const TrustedState& s, const vk::KeyList& list, std::int64_t now, TrustedView& v) {
    const vk::ViewerKeyStore& store = *s.store;
    v.trusted_mode = list.trusted_devices_mode;
    const std::vector<std::size_t> dependents = key_dependents(list);
    const ListedById listed(list);
    // The map sorts by user id, so this vector keeps the order in which people first appear in the
    // list.
    std::vector<std::int64_t> order;
    std::map<std::int64_t, std::vector<std::size_t>> by_person;
    for (std::size_t i = 0; i < list.keys.size(); ++i) {
        const std::int64_t user = list.keys[i].person.telegram_user_id;
        if (!by_person.contains(user)) order.push_back(user);
        by_person[user].push_back(i);
    }
    for (const std::int64_t user : order) {
        PersonView p;
        p.telegram_user_id = user;
        const vk::ListedKey* newest = nullptr;
        bool any_owner_key = false;
        for (const std::size_t i : by_person[user]) {
            const vk::ListedKey& k = list.keys[i];
            // With equal times the later record wins, so the name shown comes from the last of the
            // newest keys.
            if (newest == nullptr || k.added_at >= newest->added_at) newest = &k;
            any_owner_key = any_owner_key || k.role == vk::Role::Owner;
            p.devices.push_back(device_of(listed, k, dependents[i]));
        }
        p.first_name = newest->person.first_name;
        p.username = newest->person.username;
        const auto keys = vk::person_keys(store, user);
        // The role needs a binding or an owner key that still works, while the second step is
        // asked for any owner key. A person whose one owner key is denied is therefore shown as a
        // guest with `needs_second_step` set.
        const bool owner = s.bound_owners.contains(user) || (keys && !keys->owner_working.empty());
        p.role = owner ? vk::Role::Owner : vk::Role::Guest;
        p.needs_second_step = any_owner_key || owner;
        p.attempts = person_attempts(&store, user, now);
        v.people.push_back(std::move(p));
    }
    for (const vk::Attempt* a : recent_attempts(&store, now)) {
        const std::int64_t user = a->telegram_user_id;
        if (by_person.contains(user)) continue;
        // Leaves an empty entry as a mark, so a person with several attempts is added once.
        by_person[user];
        PersonView p;
        p.telegram_user_id = user;
        p.role = s.bound_owners.contains(user) ? vk::Role::Owner : vk::Role::Guest;
        p.needs_second_step = p.role == vk::Role::Owner;
        p.attempts = person_attempts(&store, user, now);
        v.people.push_back(std::move(p));
    }
    v.waiting = first_use_waiting(store).value_or(std::vector<std::int64_t>{});
    bool any = false;
    bool confirmed = false;
    for (const vk::ListedKey& k : list.keys) {
        if (k.role != vk::Role::Owner || vk::is_denied(store, k)) continue;
        any = true;
        confirmed = confirmed || !k.unconfirmed;
    }
    v.owner_device = confirmed ? OwnerDevice::Ready : any ? OwnerDevice::NeedsConfirm : OwnerDevice::NeedsDevice;
    // The three kinds of spent id share one bound: 4,000 endorsements and 96 grants already make
    // the list full.
    const std::size_t spent = list.spent.endorse_ids.size() + list.spent.grant_ids.size() + list.spent.invite_ids.size();
    v.full = list.keys.size() >= kFullKeys || list.tombstones.size() >= kFullTombstones || spent >= kFullSpent;
    for (const vk::Delegation& d : list.notes.parties) {
        v.parties.push_back(PartyView{d.party_id.text, text::sanitize_name(d.party).value_or(""), d.leader.person});
    }
}

}  // namespace

const char* owner_device_text(OwnerDevice d) {
    switch (d) {
        case OwnerDevice::Ready: return "ready";
        case OwnerDevice::NeedsConfirm: return "needs_confirm";
        case OwnerDevice::NeedsDevice: return "needs_device";
    }
    // Reached for a value outside the enum, which the switch lets through.
    return "needs_device";
}

void publish_view_now(TrustedState& s, ViewPublisher& pub, std::string_view why, std::uint64_t now_unix_ms,
                      std::string_view session) {
    auto v = std::make_shared<TrustedView>();
    v->rev = ++pub.rev;
    // The list keeps its times signed; base's reading always fits in them.
    const std::int64_t now = s.store != nullptr ? static_cast<std::int64_t>(now_unix_ms) : 0;
    // A new TrustedView starts out damaged, so this must be cleared or a healthy list would be
    // shown as unreadable.
    v->damage.reset();
    v->token = s.epoch;
    v->clean = s.live == 0;
    s.age_out_at.reset();
    if (s.store == nullptr) {
        v->damage = DamageView{"unreadable", false, false};
        v->trusted_mode = true;
    } else if (const auto* damage = std::get_if<vk::Damage>(&s.store->list)) {
        const bool reset = can_reset(*damage);
        v->damage = DamageView{vk::damage_kind_name(damage->kind), reset && s.backup_restorable, reset, !damage->not_own};
        v->trusted_mode = s.store->mode_file != 0;
        HLOG_TRACE(kTrustedTarget, "trusted devices: a damaged list's switch for the view",
                   {"mode_file", s.store->mode_file == 2 ? "none (strict)" : s.store->mode_file == 1 ? "strict" : "observe"});
    } else {
        const vk::KeyList& list = std::get<vk::KeyList>(s.store->list);
        build_healthy(s, list, now, *v);
        for (const vk::Attempt* a : recent_attempts(s.store, now)) {
            const std::int64_t at = plus_days(a->last_at);
            // Keeps the earliest end among the shown attempts: with ends at 500 and 300 it becomes
            // 300. With no recent attempt it stays empty.
            if (!s.age_out_at || at < *s.age_out_at) s.age_out_at = at;
        }
    }
    std::size_t keys = 0;
    for (const PersonView& p : v->people) keys += p.devices.size();
    HLOG_DEBUG(kTrustedTarget, "trusted devices: view published", {"why", why}, {"rev", v->rev},
               {"damaged", v->damage ? v->damage->reason : std::string("no")}, {"people", v->people.size()},
               {"keys", keys}, {"waiting", v->waiting.size()}, {"parties", v->parties.size()}, {"clean", v->clean},
               {"token", v->token}, {"full", v->full}, {"trusted_mode", v->trusted_mode},
               {"owner_device", owner_device_text(v->owner_device)},
               {"age_out_at", s.age_out_at ? std::to_string(*s.age_out_at) : std::string("-")},
               {"session", session.empty() ? std::string_view("-") : session});
    // The pointer is moved away here, so the log line that reads the view has to come first.
    pub.slot.send(std::move(v));
}

// The callback holds `s` and `pub` by reference, so both must outlive it and keep their place. The
// store should be set beforehand, since the call at the end publishes at once and would otherwise
// send the view for a missing store.
void attach_view(TrustedState& s, ViewPublisher& pub, std::function<std::uint64_t()> unix_now) {
    s.publish = [&s, &pub, unix_now = std::move(unix_now)](std::string_view why, std::string_view session) {
        publish_view_now(s, pub, why, unix_now(), session);
    };
    s.publish("attached", {});
}

}  // namespace halvern::core::trusted
