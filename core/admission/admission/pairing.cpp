/*
 * Carries a pairing request from its arrival to the owner's press and turns its key into a staged
 * add. A request waits in the shared PairRequests maps, with a card only if the open panel took
 * one. A press is first planned without changing anything; only when the plan lets it through is
 * the request taken out, and its key is then staged for the list or held in pc_allow. Nothing runs
 * on a timer: expired entries go when a call passes in the current time.
 */
#include "core/admission/admission/pairing.hpp"

#include <algorithm>
#include <limits>

#include "base/log/log.hpp"
#include "core/admission/viewer_keys/store/vetting.hpp"

namespace halvern::core::admission {

namespace {

using Code = vk::StoreRefusal::Code;
using PlanKind = AllowPlan::Kind;

std::string kid_of(const std::optional<AcceptedKeyCard>& card) {
    return card ? vk::short_kid(card->card.key.key_id.text) : std::string("-");
}

// Deadline that can't wrap: if the sum would overflow, it is now_ms itself, which the sweeps below
// already count as expired.
std::uint64_t after(std::uint64_t now_ms, std::uint64_t wait_ms) {
    return now_ms > std::numeric_limits<std::uint64_t>::max() - wait_ms ? now_ms : now_ms + wait_ms;
}

// A request is gone once now_ms reaches its deadline, not one step later: one that came at 1000
// has deadline 181000 and is dropped by a sweep at 181000. The id on screen gives no protection
// here, only at the waiting bound.
void forget_expired(PairRequests& p, std::uint64_t now_ms) {
    for (auto it = p.waiting.begin(); it != p.waiting.end();) {
        if (it->second.deadline_ms > now_ms) {
            ++it;
            continue;
        }
        HLOG_DEBUG(kAdmissionTarget, "admission: a pair_request waited past its bound with no answer; forgotten",
                   {"request", it->first}, {"user_id", it->second.telegram_user_id},
                   {"had_key", it->second.card.has_value()});
        it = p.waiting.erase(it);
    }
}

// The add a press would stage, run against the store without keeping it.
std::expected<vk::AddPlan, vk::StoreRefusal> dry_add(const vk::ViewerKeyStore& store, const AcceptedKeyCard& c,
                                                     vk::Role role, bool unconfirmed) {
    const vk::NewKey key{c.card.key, c.card.kind, c.card.platform, c.card.rpk};
    const vk::AddGround ground =
        vk::add_ground::Pair{vk::Person{c.telegram_user_id, c.first_name, c.username}, role, unconfirmed};
    return vk::check_add(store, key, ground, 0);
}

// Every code other than the two named ones becomes Unavailable, including AlreadyActive when
// allow_plan finds no working record behind it.
AllowPlan::RefusedKind refused_kind(const vk::StoreRefusal& r) {
    if (r.code == Code::OtherPerson) return AllowPlan::RefusedKind::OtherPerson;
    if (r.code == Code::Full) return AllowPlan::RefusedKind::Full;
    return AllowPlan::RefusedKind::Unavailable;
}

}  // namespace

// The first record with this key id decides: if it is denied the answer is null, and later records
// are not looked at. The pointer goes into the store's loaded list, so it is good only while that
// list stays as it is.
const vk::ListedKey* working_record(const vk::ViewerKeyStore& store, const vk::KeyId& key) {
    const vk::KeyList* list = store.loaded();
    if (list == nullptr) return nullptr;
    for (const vk::ListedKey& k : list->keys) {
        if (same_key(k.key.key_id, key)) return vk::is_denied(store, k) ? nullptr : &k;
    }
    return nullptr;
}

const char* fate_name(ViewerKeyFate fate) {
    switch (fate) {
        case ViewerKeyFate::Accepted: return "accepted";
        case ViewerKeyFate::IgnoredNoPanel: return "ignored_no_panel";
        case ViewerKeyFate::IgnoredWindowUsed: return "ignored_window_used";
        case ViewerKeyFate::IgnoredRepeat: return "ignored_repeat";
        case ViewerKeyFate::Invalid: return "invalid";
        case ViewerKeyFate::Absent: return "absent";
    }
    return "absent";
}

// The id is stored without checking that it waits. It matters when on_pair_request picks which
// request to drop at the bound.
void pair_request_on_screen(Admission& a, std::optional<std::string_view> request_id) {
    PairRequests& p = a.pairs;
    const std::optional<std::string> now = request_id ? std::optional<std::string>(*request_id) : std::nullopt;
    if (now == p.on_screen) return;
    HLOG_DEBUG(kAdmissionTarget, "admission: the request on screen (kept at the waiting bound)",
               {"request", now.value_or("-")}, {"was", p.on_screen.value_or("-")});
    p.on_screen = now;
}

// Opening the panel makes the window Open again even after a key was taken, so each opening can
// take one key. The token is kept so that the card can carry it to the press. Requests already
// waiting keep their cards when the panel closes.
void pairing_panel(Admission& a, bool open, std::uint64_t token) {
    a.pairs.key_window = open ? KeyWindow::Open : KeyWindow::NoPanel;
    a.pairs.panel_token = token;
}

// Files a request under its id and says what became of its key. A key that is ignored or invalid
// does not stop the request: it waits without a card, and a press on it can still go ahead.
ViewerKeyFate on_pair_request(Admission& a, const PairRequestMessage& m, std::uint64_t now_ms) {
    PairRequests& p = a.pairs;
    forget_expired(p, now_ms);
    // A repeated id changes nothing: the person, card and deadline of the first message stay. So a
    // later message can't swap the person or key under a request the owner may be looking at, nor
    // extend its wait. A key in the repeat is not even checked; the window only selects which
    // ignored fate is reported.
    if (auto same = p.waiting.find(m.request_id); same != p.waiting.end()) {
        const WaitingPairRequest& first = same->second;
        ViewerKeyFate fate = ViewerKeyFate::Absent;
        if (m.viewer_key) {
            fate = p.key_window == KeyWindow::Open   ? ViewerKeyFate::IgnoredRepeat
                   : p.key_window == KeyWindow::Used ? ViewerKeyFate::IgnoredWindowUsed
                                                     : ViewerKeyFate::IgnoredNoPanel;
        }
        HLOG_DEBUG(kAdmissionTarget,
                   fate == ViewerKeyFate::IgnoredRepeat
                       ? "admission: pair_request: viewer_key ignored: repeat (the first wins)"
                       : "admission: pair_request again under a waiting id: nothing changes (the first wins)",
                   {"request", m.request_id}, {"first_user_id", first.telegram_user_id},
                   {"user_id", m.telegram_user_id}, {"first_key", kid_of(first.card)},
                   {"viewer_key", fate_name(fate)});
        return fate;
    }

    ViewerKeyFate fate = ViewerKeyFate::Absent;
    std::optional<AcceptedKeyCard> accepted;
    if (m.viewer_key) {
        if (p.key_window == KeyWindow::NoPanel) {
            fate = ViewerKeyFate::IgnoredNoPanel;
        } else if (p.key_window == KeyWindow::Used) {
            // The size bound comes before verify_key_card, so an oversized value is never handed
            // to it. Neither failure uses up the window: after an invalid key, a valid one from
            // another request can still be accepted in the same opening.
            fate = ViewerKeyFate::IgnoredWindowUsed;
        } else if (!vk::capped_json_size(*m.viewer_key, kMaxViewerKeyBytes)) {
            HLOG_DEBUG(kAdmissionTarget, "admission: pair_request: viewer_key refused", {"why", "size"});
            fate = ViewerKeyFate::Invalid;
        } else if (auto card = vk::verify_key_card(*m.viewer_key); !card) {
            HLOG_DEBUG(kAdmissionTarget, "admission: pair_request: viewer_key refused", {"why", card.error()});
            fate = ViewerKeyFate::Invalid;
        } else {
            // Only a verified key uses the window, and it stays used even if this request is later
            // answered or forgotten. The card remembers the panel token of this opening, which
            // allow_pair_request compares with the window's token at the press.
            p.key_window = KeyWindow::Used;
            accepted = AcceptedKeyCard{std::move(*card), m.first_name, m.username, m.telegram_user_id, p.panel_token};
            fate = ViewerKeyFate::Accepted;
        }
    }

    // Makes room before the insert, so the map doesn't grow past 32. The lowest arrival number
    // goes first; map order is by id and says nothing about age. The request on screen is skipped,
    // so the owner doesn't lose the one being shown: if arrivals 1 and 2 are the oldest and 1 is
    // on screen, 2 is dropped.
    if (p.waiting.size() >= kMaxWaitingPairRequests) {
        auto oldest = p.waiting.end();
        for (auto it = p.waiting.begin(); it != p.waiting.end(); ++it) {
            if (p.on_screen == it->first) continue;
            if (oldest == p.waiting.end() || it->second.arrival < oldest->second.arrival) oldest = it;
        }
        if (oldest != p.waiting.end()) {
            HLOG_DEBUG(kAdmissionTarget,
                       "admission: waiting pair_requests at their bound: the first that came (not the one on screen) "
                       "is forgotten",
                       {"request", oldest->first}, {"had_key", oldest->second.card.has_value()},
                       {"max", kMaxWaitingPairRequests}, {"shown", p.on_screen.value_or("-")});
            p.waiting.erase(oldest);
        }
    }
    WaitingPairRequest w{m.request_id,           m.first_name, m.username, m.telegram_user_id, std::move(accepted),
                         after(now_ms, kPairRequestWaitMs), ++p.arrivals};
    p.waiting.insert_or_assign(m.request_id, std::move(w));
    HLOG_DEBUG(kAdmissionTarget, "admission: pair_request", {"request", m.request_id},
               {"user_id", m.telegram_user_id}, {"viewer_key", fate_name(fate)}, {"waiting", p.waiting.size()});
    return fate;
}

// Only tells whether the request still waits after the sweep; it stays in the map until
// take_pair_request or pairing_request_ended removes it.
bool answer_pair_request(Admission& a, std::string_view request_id, std::uint64_t now_ms) {
    forget_expired(a.pairs, now_ms);
    const bool waiting = a.pairs.waiting.contains(request_id);
    HLOG_DEBUG(kAdmissionTarget,
               waiting ? "admission: an answer: the request waits"
                       : "admission: an answer: no such request waits (answered, cancelled, expired or forgotten at "
                         "the bound)",
               {"request", request_id}, {"waiting", a.pairs.waiting.size()},
               {"shown", a.pairs.on_screen.value_or("-")});
    return waiting;
}

void forget_expired_pair_request(Admission& a, std::uint64_t now_ms) { forget_expired(a.pairs, now_ms); }

std::optional<WaitingPairRequest> take_pair_request(Admission& a, std::string_view request_id) {
    auto it = a.pairs.waiting.find(request_id);
    if (it == a.pairs.waiting.end()) return std::nullopt;
    WaitingPairRequest w = std::move(it->second);
    a.pairs.waiting.erase(it);
    return w;
}

// Clears the id from both maps, since a request that was already pressed may have its key in
// pc_allow instead of waiting. An unknown id is harmless. The flags are read before the erases
// because the iterators are invalid afterwards.
void pairing_request_ended(Admission& a, std::string_view request_id) {
    auto w = a.pairs.waiting.find(request_id);
    auto held = a.pairs.pc_allow.find(request_id);
    const bool was_waiting = w != a.pairs.waiting.end();
    const bool had_card = was_waiting && w->second.card.has_value();
    const bool had_pc_allow = held != a.pairs.pc_allow.end();
    if (was_waiting) a.pairs.waiting.erase(w);
    if (had_pc_allow) a.pairs.pc_allow.erase(held);
    HLOG_DEBUG(kAdmissionTarget, "admission: pairing request ended", {"request", request_id},
               {"was_waiting", was_waiting}, {"had_card", had_card}, {"had_pc_allow", had_pc_allow});
}

// Predicts what a press would do, without changing the store or the admission state. The checks
// are ordered: a role mismatch wins over a missing key, and a missing key over the state of the
// list.
AllowPlan allow_plan(const vk::ViewerKeyStore& store, const std::vector<std::int64_t>& bound_owners,
                     std::int64_t user, const AcceptedKeyCard* card, vk::Role pressed, bool via_pc_allow) {
    AllowPlan plan;
    std::optional<vk::Role> derived = vk::derived_role(&store, bound_owners, user);
    // A person with no derived role counts as a guest under pc_allow, so pressing Owner there
    // gives Role. Without pc_allow nothing is derived and either pressed role passes.
    if (!derived && via_pc_allow) derived = vk::Role::Guest;
    if (derived && *derived != pressed) {
        plan.kind = PlanKind::Role;
        return plan;
    }
    if (card == nullptr) {
        plan.kind = PlanKind::NoKey;
        return plan;
    }
    // The key isn't written at this press, so staging only forecasts the later add, as an
    // unconfirmed guest. With no readable list there is no forecast and the plan stays PcAllow. An
    // owner, bound or by listed keys, gets OwnerPcAllow instead, because the guest add would be
    // wrong for them. The binary search relies on bound_owners being sorted.
    if (via_pc_allow) {
        plan.kind = PlanKind::PcAllow;
        if (store.loaded() == nullptr) return plan;
        const bool bound_owner = std::binary_search(bound_owners.begin(), bound_owners.end(), user);
        auto keys = vk::person_keys(store, user);
        if (bound_owner || (keys && !keys->owner_all.empty())) {
            plan.kind = PlanKind::OwnerPcAllow;
            return plan;
        }
        auto dry = dry_add(store, *card, vk::Role::Guest, true);
        if (dry) {
            plan.staging = AllowPlan::Staging::Writes;
        } else if (dry.error().code == Code::AlreadyActive) {
            plan.staging = AllowPlan::Staging::Already;
            const vk::ListedKey* rec = working_record(store, card->card.key.key_id);
            plan.confirmed = rec != nullptr && !rec->unconfirmed;
        } else {
            plan.staging = AllowPlan::Staging::Refused;
            plan.refused = refused_kind(dry.error());
        }
        return plan;
    }
    if (store.loaded() == nullptr) {
        plan.kind = PlanKind::Refused;
        plan.refused = AllowPlan::RefusedKind::Unavailable;
        return plan;
    }
    // The press writes a key unconfirmed only when the window moved; the plan
    // is the dry run of what it writes now.
    auto dry = dry_add(store, *card, pressed, false);
    if (dry) {
        plan.kind = PlanKind::Writes;
        // The flag comes from the dry run's result, not from the false passed in, so the plan
        // shows what check_add settled on.
        plan.unconfirmed = dry->unconfirmed;
    } else if (const vk::ListedKey* rec = working_record(store, card->card.key.key_id);
               dry.error().code == Code::AlreadyActive && rec != nullptr) {
        plan.kind = PlanKind::Already;
        plan.confirmed = !rec->unconfirmed;
    } else {
        plan.kind = PlanKind::Refused;
        plan.refused = refused_kind(dry.error());
    }
    return plan;
}

// Dry-runs the add again and stages it only if that passes. The outcome's kind stays GoAhead on
// every path; the caller tells them apart by the other fields. A staged change means a write is
// due, a refusal or "key_other_person" means the key is not written, and none of these means it
// was already listed.
AllowOutcome write_allowed_key(Admission& a, const vk::ViewerKeyStore& store, const AcceptedKeyCard& c,
                               vk::Role role, bool unconfirmed, bool server_word) {
    AllowOutcome out;
    const vk::KeyId& id = c.card.key.key_id;
    const std::string kid = vk::short_kid(id.text);
    out.key_id = id;
    out.unconfirmed = unconfirmed;
    if (store.loaded() == nullptr) {
        out.refusal = verdict("key_list_damaged", "read_failed");
        return out;
    }
    auto plan = dry_add(store, c, role, unconfirmed);
    if (!plan) {
        const vk::StoreRefusal& r = plan.error();
        if (r.code == Code::AlreadyActive) {
            HLOG_DEBUG(kAdmissionTarget, "admission: allow: the key is this person's listed record already; not written",
                       {"kid", kid}, {"server_word", server_word});
            return out;
        }
        if (r.code == Code::OtherPerson) {
            HLOG_WARN(kAdmissionTarget, "admission: allow: the key is at another person; not written (key_other_person)",
                      {"kid", kid}, {"server_word", server_word});
            out.word = "key_other_person";
            return out;
        }
        const Verdict v = verdict_for_refusal(r, "").verdict;
        HLOG_DEBUG(kAdmissionTarget, "admission: allow: the key is not written", {"kid", kid},
                   {"reason", r.code_name()}, {"error", r.display()}, {"verdict", v.code});
        out.refusal = v;
        return out;
    }
    // The ticket is taken only after the dry run passed, so refused adds leave no entry in
    // waiting_writes. The same number goes into the entry and into the staged change; that is what
    // ties the finished write back to this wait.
    const std::uint64_t ticket = a.take_ticket();
    a.waiting_writes[ticket] = WaitingWrite{std::nullopt, id, "pair", AdmissionMode::Strict, false, {}, false};
    const vk::NewKey key{c.card.key, c.card.kind, c.card.platform, c.card.rpk};
    out.staged = StagedChange{ticket, vk::admission_change::Add{
                                          key, vk::add_ground::Pair{vk::Person{c.telegram_user_id, c.first_name,
                                                                               c.username},
                                                                    role, unconfirmed, server_word}}};
    // Here the word comes along with a staged change: the key is still added, but without its rpk.
    // "key_other_person" above comes without one.
    if (plan->rpk_dropped) out.word = "rpk_conflict";
    HLOG_DEBUG(kAdmissionTarget, "admission: allow: the key goes to the list", {"kid", kid}, {"role", role_text(role)},
               {"unconfirmed", unconfirmed}, {"server_word", server_word}, {"rpk_dropped", plan->rpk_dropped},
               {"ticket", ticket});
    return out;
}

// Applies the press in a fixed order: sweep, find, plan, then take. NotWaiting, Role and
// SecondStep return before the take, so after the last two the owner can press again on the same
// request.
AllowOutcome allow_pair_request(Admission& a, const vk::ViewerKeyStore& store,
                                const std::vector<std::int64_t>& bound_owners, const TrustWindow& window,
                                const AllowPress& press, std::uint64_t now_ms) {
    PairRequests& p = a.pairs;
    forget_expired(p, now_ms);
    auto found = p.waiting.find(press.request_id);
    if (found == p.waiting.end()) {
        // Nobody waits for an answer: neither a role nor a second step is asked.
        HLOG_DEBUG(kAdmissionTarget,
                   "admission: allow refused not_waiting: no such request waits here (answered, cancelled, expired or "
                   "forgotten); no answer goes",
                   {"request", press.request_id});
        return AllowOutcome{AllowOutcome::Kind::NotWaiting, {}, false, {}, {}, {}};
    }
    const std::int64_t user = found->second.telegram_user_id;
    const AcceptedKeyCard* card = found->second.card ? &*found->second.card : nullptr;
    // A different person in the window is only logged. From here on the role and the key are
    // judged for the person stored with the request.
    if (press.shown_user_id && *press.shown_user_id != user) {
        HLOG_WARN(kAdmissionTarget,
                  "admission: allow: the window shows another person than the request's first; the request's own "
                  "decides",
                  {"request", press.request_id}, {"first_user_id", user}, {"shown_user_id", *press.shown_user_id});
    }
    const AllowPlan plan = allow_plan(store, bound_owners, user, card, press.pressed, press.via_pc_allow);
    std::optional<vk::Role> derived = vk::derived_role(&store, bound_owners, user);
    if (!derived && press.via_pc_allow) derived = vk::Role::Guest;
    if (plan.kind == PlanKind::Role) {
        HLOG_DEBUG(kAdmissionTarget,
                   "admission: allow refused role: the press names another role than the one derived for the person; "
                   "nothing changes, the request still waits",
                   {"request", press.request_id}, {"kid", card ? vk::short_kid(card->card.key.key_id.text) : "-"},
                   {"derived", derived ? role_text(*derived) : "-"}, {"pressed", role_text(press.pressed)},
                   {"via_pc_allow", press.via_pc_allow});
        return AllowOutcome{AllowOutcome::Kind::Role, {}, false, {}, {}, {}};
    }
    // The second step is asked only when a key would really be written for an owner. A key already
    // listed, a refused one or a request without a key goes on without it.
    if (plan.kind == PlanKind::Writes && !press.second_step && derived == vk::Role::Owner) {
        HLOG_DEBUG(kAdmissionTarget,
                   "admission: allow: an owner on this PC without the second step «Это моё устройство»: nothing "
                   "changes, the request still waits",
                   {"request", press.request_id});
        return AllowOutcome{AllowOutcome::Kind::SecondStep, {}, false, {}, {}, {}};
    }
    // From here the request no longer waits, so a second press gets NotWaiting. The card pointer
    // above looked into the erased entry and must not be used after this; the code below reads
    // taken->card.
    std::optional<WaitingPairRequest> taken = take_pair_request(a, press.request_id);
    AllowOutcome go;
    if (!taken->card) {
        HLOG_DEBUG(kAdmissionTarget, "admission: allow: the request had no key; the binding goes ahead, nothing written",
                   {"request", press.request_id}, {"user_id", taken->telegram_user_id});
        return go;
    }
    const std::string kid = vk::short_kid(taken->card->card.key.key_id.text);
    if (plan.kind == PlanKind::PcAllow) {
        pc_allow_expired(a, now_ms);
        HLOG_DEBUG(kAdmissionTarget, "admission: pc_allow: the key waits for BindingAdded",
                   {"request", press.request_id}, {"kid", kid}, {"wait_s", kPcAllowWaitMs / 1000});
        // Keyed by request id, so holding the same request again replaces its key and starts a new
        // wait of 690 s.
        p.pc_allow.insert_or_assign(taken->request_id, PcAllowKey{*taken->card, after(now_ms, kPcAllowWaitMs)});
        return go;
    }
    if (plan.kind == PlanKind::OwnerPcAllow) {
        HLOG_DEBUG(kAdmissionTarget,
                   "admission: pc_allow from an owner on this PC: the key is not taken (it would land a guest's); the "
                   "binding goes ahead",
                   {"request", press.request_id}, {"kid", kid});
        return go;
    }
    // The key is written as confirmed only if no session counts against the window and its token
    // is still the one from when the card was taken. With a card from token 7, a window at token 7
    // and live 0 gives confirmed; token 8, or live 1, gives unconfirmed. Plans Already and Refused
    // come here too, and write_allowed_key works out their outcome again.
    const bool unconfirmed = window.live > 0 || window.token != taken->card->panel_token;
    return write_allowed_key(a, store, *taken->card, press.pressed, unconfirmed, false);
}

// With a request id at most one held key is touched; without one, every key held for that user is.
void pc_allow_check(Admission& a, std::optional<std::string_view> request_id, std::int64_t user, PcAllowState state,
                    std::optional<std::uint64_t> left_ms, std::uint64_t now_ms) {
    pc_allow_expired(a, now_ms);
    // Indexed by the enum's value, so the names must keep the order of PcAllowState.
    static constexpr const char* kNames[] = {"pending", "confirmed", "applied", "declined",
                                             "expired", "cancelled", "refused"};
    const char* name = kNames[static_cast<std::size_t>(state)];
    const bool waits = state == PcAllowState::Pending || state == PcAllowState::Confirmed;
    auto& held = a.pairs.pc_allow;
    for (auto it = held.begin(); it != held.end();) {
        const bool selected = request_id ? it->first == *request_id : it->second.card.telegram_user_id == user;
        if (!selected) {
            ++it;
            continue;
        }
        // Any state other than Pending and Confirmed ends the wait and drops the key.
        if (!waits) {
            HLOG_DEBUG(kAdmissionTarget, "admission: pc_allow: the owner did not allow it; the key is forgotten",
                       {"request", it->first}, {"user_id", user}, {"state", name});
            it = held.erase(it);
            continue;
        }
        PcAllowKey& k = it->second;
        // The reported time left can set a missing deadline or bring it nearer, but not push it
        // back. With a deadline of 700000 at now 100000, 60000 left moves it to 160000, while
        // 900000 left changes nothing. A value that would overflow is ignored.
        if (left_ms && now_ms <= std::numeric_limits<std::uint64_t>::max() - *left_ms) {
            const std::uint64_t at = now_ms + *left_ms;
            if (!k.deadline_ms || at < *k.deadline_ms) k.deadline_ms = at;
        }
        const std::uint64_t left_s = k.deadline_ms && *k.deadline_ms > now_ms ? (*k.deadline_ms - now_ms) / 1000 : 0;
        HLOG_DEBUG(kAdmissionTarget, "admission: pc_allow: the key still waits for BindingAdded", {"request", it->first},
                   {"user_id", user}, {"state", name}, {"left_s", left_s});
        ++it;
    }
}

void pc_allow_expired(Admission& a, std::uint64_t now_ms) {
    auto& held = a.pairs.pc_allow;
    for (auto it = held.begin(); it != held.end();) {
        // A held key without a deadline is not expired here; it stays until pc_allow_check or
        // pairing_request_ended removes it.
        if (!it->second.deadline_ms || *it->second.deadline_ms > now_ms) {
            ++it;
            continue;
        }
        HLOG_DEBUG(kAdmissionTarget, "admission: pc_allow: the request expired with no BindingAdded; the key is forgotten",
                   {"request", it->first}, {"kid", vk::short_kid(it->second.card.card.key.key_id.text)});
        it = held.erase(it);
    }
}

}  // namespace halvern::core::admission
