// The backend's pairing and binding messages: the code on the open panel,
// a pairing request on the prompt, its withdrawal, and the PC's list of
// people as bindings come, go and change owner.

#include <algorithm>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/blocking_pool.hpp"
#include "core/orchestrator/agent/access_journal.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/orchestrator/agent/bindings.hpp"
#include "core/orchestrator/agent/dispatch.hpp"
#include "core/orchestrator/agent/key_sweep.hpp"
#include "core/orchestrator/agent/log_targets.hpp"
#include "core/orchestrator/agent/loop_turn.hpp"
#include "core/orchestrator/agent/pair_window.hpp"
#include "core/orchestrator/agent/sessions.hpp"
#include "core/orchestrator/owner_request/owner_request.hpp"
#include "core/orchestrator/pairing/code_panel.hpp"
#include "core/orchestrator/qr/link_target.hpp"
#include "core/orchestrator/relay/relay.hpp"
#include "core/state/agent_text/checks.hpp"
#include "core/state/agent_text/person.hpp"
#include "core/state/config/autostart_offer.hpp"
#include "core/state/config/settings_writer.hpp"

namespace halvern::core::agent {

namespace rt = base::rt;
namespace sig = transport::signaling;
using sig::ServerToAgent;
using owner_request::OwnerRequestKind;
using owner_request::OwnerRequestOutcome;

namespace {

std::string role_text(std::optional<Role> role) {
    return role ? std::string(sig::wire_text(*role)) : std::string("-");
}

// The view points into the caller's string, so it must not outlive the optional passed in; the
// uses here hand it straight to a call.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

std::string label_of(std::int64_t user, const std::optional<std::string>& first_name,
                     const std::optional<std::string>& username) {
    return agent_text::format_person_label(user, view(first_name), view(username)).text;
}

// "@user", else the first name, else "id 42".
std::string short_name(std::int64_t user, const std::optional<std::string>& first_name,
                       const std::optional<std::string>& username) {
    // An empty username or first name counts as missing: a blank username with first name Anna
    // gives Anna, and both blank for user 42 gives id 42.
    if (username && !username->empty()) return "@" + *username;
    if (first_name && !first_name->empty()) return *first_name;
    return fmt::format("id {}", user);
}

// A binding without a role counts as a guest, because an empty optional never equals Role::Owner.
bool is_guest(std::optional<Role> role) { return role != Role::Owner; }

// The trust rule's current list from the status's bindings, which the
// admission is told of after every change.
void tell_bindings_changed(Agent& agent, std::string_view why) {
    // Builds the list under the status mutex but calls the admission after letting it go. Callers
    // must therefore have finished their change to bound and released the mutex, or the list would
    // be stale or the lock taken twice.
    TrustList list;
    {
        std::lock_guard lock(agent.status->mutex);
        for (const auto& person : agent.status->status.bound) list.emplace_back(person.telegram_user_id, is_guest(person.role));
    }
    // Sorting puts entries with the same user id side by side, which std::unique needs; of such a
    // run the first entry stays.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
               list.end());
    agent.bindings.trust_list = list;
    if (agent.admission) agent.admission->bindings_changed(why, list);
}

void binding_rule(Agent& agent, const Outbox& outbox, std::string_view why) {
    // The admission goes first and end_unbound_people second; the second step also runs without an
    // admission.
    if (agent.admission) agent.admission->binding_rule(why, agent.people_taken, agent.keys_denied);
    end_unbound_people(agent, outbox, why);
}

// The autostart card offered at the first pairing and config.json written
// with it, the settings lock held across the write, on the blocking pool.
rt::Awaitable<void> offer_autostart_card_once(Agent& agent) {
    // The job captures the settings and disk handles by value and touches no other part of agent,
    // so it can run on a pool thread. An empty result means no error, which covers a card not
    // offered now and a config without a path as well as a successful write.
    auto job = [settings = agent.settings, disk = agent.disk]() -> std::optional<std::string> {
        std::lock_guard lock(settings->mutex);
        auto& s = settings->settings;
        if (!config::offer_autostart_card(s.config) || !s.path) return std::nullopt;
        if (auto written = config::write_config(s.config, *s.path, *disk); !written) return written.error().display();
        return std::nullopt;
    };
    std::optional<std::string> failed;
    if (agent.blocking) {
        // Two failures meet in one optional: spawn_blocking's own error, and the write error that
        // the finished job returns.
        auto done = co_await rt::spawn_blocking(*agent.blocking, "autostart-card", std::move(job));
        failed = done ? std::move(*done) : std::optional<std::string>(done.error().display());
    } else {
        // Without a pool the write runs right here, so the caller waits for the disk.
        failed = job();
    }
    if (failed) HLOG_WARN(kAgentTarget, fmt::format("autostart card's offer not saved to config.json: {}", *failed));
}

}  // namespace

// Checks the panel before showing anything, since the owner may have closed it between the request
// and the reply; a late code is then logged and dropped.
void on_pairing_code(Agent& agent, ServerToAgent::PairingCode message) {
    pairing::PanelState panel;
    bool replaces = false;
    {
        std::lock_guard lock(agent.status->mutex);
        panel = agent.status->status.pairing.panel;
        replaces = agent.status->status.pairing.code.has_value();
    }
    if (panel != pairing::PanelState::Open) {
        HLOG_INFO(kPairingTarget,
                  "pairing code arrived with the panel not open (withdrawn before the code came): not shown; the "
                  "backend revoked it already",
                  {"panel", pairing::panel_state_name(panel)}, {"expires_at", message.expires_at});
        return;
    }
    HLOG_DEBUG(kPairingTarget, "pairing code for the open panel: shown", {"expires_at", message.expires_at},
               {"replaces", replaces});
    HLOG_INFO(kAgentTarget, fmt::format("pairing code issued (expires_at={})", message.expires_at));
    // The settings mutex guards just this copy and is released before the status mutex is taken,
    // so the two are not held together.
    qr::LinkNames configured;
    {
        std::lock_guard lock(agent.settings->mutex);
        configured = {agent.settings->settings.config.bot_username, agent.settings->settings.config.miniapp_short_name};
    }
    auto target = qr::pairing_link_target(configured, {message.bot_username, message.miniapp_short_name});
    std::lock_guard lock(agent.status->mutex);
    auto& p = agent.status->status.pairing;
    // A negative expiry is clamped to 0 before the cast. Without that, -5 would turn into
    // 18446744073709551611 and read as a time far in the future.
    p.code = pairing::PairingCode{std::move(message.code), static_cast<std::uint64_t>(std::max<std::int64_t>(message.expires_at, 0))};
    p.link_target = std::move(target);
}

// Sorts an incoming request into one of three: a re-send whose answer is already held, a re-send
// of what the prompt shows, or one that gets a fresh prompt. The first stops at once, the second
// refreshes the kept request's link and deadline, and the third takes in the device key, fills
// prompt and kept, and may spend the pairing code.
void on_pair_request(Agent& agent, const Outbox& outbox, ServerToAgent::PairRequest message) {
    const std::string id = message.request_id;
    // An answer held for this request.
    for (const auto& held : agent.pair_answers.held) {
        // Both id and person must match. The same id naming another person is not covered by the
        // held answer and goes on through the checks below.
        if (held.request_id == id && held.telegram_user_id == message.telegram_user_id) {
            HLOG_DEBUG(kAgentTarget,
                       "pair_request: a re-send of a request whose answer is still held for its key's write: that "
                       "answer goes once the write lands; nothing more",
                       {"request_id", id}, {"telegram_user_id", message.telegram_user_id});
            return;
        }
    }
    // Whether the request is on screen.
    bool on_screen = false;
    {
        std::lock_guard lock(agent.status->mutex);
        const auto& prompt = agent.status->status.pairing.prompt;
        on_screen = prompt && prompt->request_id == id;
    }
    // A repeat of a request that still waits.
    std::optional<PairRequestHold> waiting;
    if (agent.admission) {
        // Dropped first, so the lookup that follows does not treat an expired request as one that
        // still waits.
        agent.admission->forget_expired_pair_request();
        waiting = agent.admission->waiting_pair_request(id);
    }
    const bool repeat = waiting.has_value();
    HLOG_DEBUG("halvern_core::admission",
               fmt::format("admission: pair_request: {}", repeat ? "a repeat of a request that still waits"
                                                                 : "no request under this id waits (new, or the earlier "
                                                                   "one ended)"),
               {"request", id}, {"repeat", repeat});
    {
        std::unique_lock lock(agent.status->mutex);
        auto& outcomes = agent.status->status.pairing.outcomes;
        auto kept = outcomes.latest(id);
        if (repeat) {
            std::string name = kept ? std::string(pairing::answer_kind_name(kept->outcome.kind())) : std::string("-");
            lock.unlock();
            HLOG_DEBUG(kAgentTarget, "pair_request: a repeat of a request that still waits; the outcome kept for its answer stays",
                       {"request_id", id}, {"on_screen", on_screen}, {"kept", name});
        } else if (kept) {
            // An outcome left from an ended request would otherwise be read as the answer to the
            // new one that reuses its id.
            outcomes.forget(id);
            lock.unlock();
            HLOG_DEBUG(kAgentTarget,
                       "pair_request: the outcome kept for an earlier answer under this id is forgotten (the earlier "
                       "request ended)",
                       {"request_id", id}, {"on_screen", on_screen});
        }
    }
    // The device line for the window.
    std::optional<pairing::PairKeyLine> line;
    if (on_screen) {
        HLOG_DEBUG(kAgentTarget,
                   "device keys: pair_request of the request on screen again; its key is not taken again (the window "
                   "and «Разрешить» keep what is shown)",
                   {"request_id", id}, {"telegram_user_id", message.telegram_user_id},
                   {"with_key", message.viewer_key.has_value()});
    } else {
        run_loop_turn(agent);
        // Stays absent when there is no admission, and pair_request_key_line is still called with
        // it so the window gets a line.
        std::string fate = "absent";
        if (agent.admission) {
            std::optional<std::string> shown;
            {
                std::lock_guard lock(agent.status->mutex);
                if (const auto& prompt = agent.status->status.pairing.prompt) shown = prompt->request_id;
            }
            // The admission learns which request the prompt shows before it judges the new one.
            // The id was copied out, so the view passed here does not depend on the prompt after
            // the mutex is released.
            agent.admission->pair_request_on_screen(shown ? std::optional<std::string_view>(*shown) : std::nullopt);
            std::optional<base::json::Value> card;
            if (message.viewer_key) card = message.viewer_key->value;
            fate = agent.admission->on_pair_request(id, message.telegram_user_id, message.first_name, message.username,
                                                    card);
        }
        HLOG_DEBUG(kAgentTarget, "device keys: pair_request's key", {"request_id", id}, {"viewer_key", fate});
        // This number is handed to the key line, whose sequence becomes the prompt's ticket.
        // respond_to_pair compares that ticket with the one the press was made for, so a new
        // showing needs a new number.
        const std::uint64_t sequence = ++agent.pair_answers.key_lines;
        line = pair_request_key_line(agent, id, fate, sequence, message.has_owner);
    }
    // A repeat naming another person: the first one stands.
    std::int64_t user = message.telegram_user_id;
    // A stored id of 0 names nobody and so cannot conflict. If 42 is waiting and the repeat says
    // 77, user becomes 42.
    if (waiting && waiting->telegram_user_id != 0 && waiting->telegram_user_id != message.telegram_user_id) {
        HLOG_WARN(kAgentTarget, "device keys: pair_request again under a waiting id names another person; the first one stands",
                  {"request_id", id}, {"first_user_id", waiting->telegram_user_id},
                  {"user_id", message.telegram_user_id});
        user = waiting->telegram_user_id;
        std::lock_guard lock(agent.status->mutex);
        const auto& prompt = agent.status->status.pairing.prompt;
        // Names come from the prompt only if it shows the first person; otherwise they are
        // dropped, so the label never joins 42 with the names sent for 77.
        if (prompt && prompt->telegram_user_id == user) {
            message.first_name = prompt->first_name;
            message.username = prompt->username;
        } else {
            message.first_name.reset();
            message.username.reset();
        }
    }
    const std::uint64_t expires_at = static_cast<std::uint64_t>(std::max<std::int64_t>(message.expires_at, 0));
    {
        std::unique_lock lock(agent.status->mutex);
        auto& p = agent.status->status.pairing;
        // The prompt is left as it is, so its ticket and key line stay valid for a press already
        // on its way. Only the kept request's link, time and deadline are renewed.
        if (p.prompt && p.prompt->request_id == id) {
            // Two clocks are used: the timer clock for how long the request had been in its last
            // link state, the Unix clock for comparison with the server's expires_at.
            const auto now = agent.timers->now();
            const std::uint64_t now_ms = base::unix_ms_now(agent.clock());
            pairing::KeptLink was = pairing::KeptLink::Live;
            std::uint64_t since_ms = 0;
            bool deadline_moved = false;
            if (p.kept && p.kept->request_id == id) {
                was = p.kept->link;
                // Measured before since is overwritten below; the same goes for was and
                // deadline_moved, which describe the state before the refresh.
                if (p.kept->since) since_ms = base::whole_ms(now - *p.kept->since);
                deadline_moved = p.kept->deadline_ms != expires_at;
                p.kept->link = pairing::KeptLink::Live;
                p.kept->since = now;
                p.kept->deadline_ms = expires_at;
            }
            lock.unlock();
            if (was != pairing::KeptLink::Live) {
                HLOG_INFO(kPairingTarget,
                          "pairing request restored after the reconnect: the same request, re-sent by the backend; the "
                          "prompt carries on at its step and can be answered again",
                          {"request_id", id}, {"was", pairing::kept_link_state_name(was)}, {"since_ms", since_ms},
                          {"expires_in_ms", static_cast<std::int64_t>(expires_at) - static_cast<std::int64_t>(now_ms)},
                          {"deadline_moved", deadline_moved});
            } else {
                HLOG_DEBUG(kPairingTarget,
                           "pairing request sent again on a live link (the backend moved it to a newer socket of this "
                           "device); the prompt carries on",
                           {"request_id", id}, {"deadline_moved", deadline_moved});
            }
            // Leaves before the keyed note, the window reading and the code are touched, all of
            // which belong to a new prompt.
            return;
        }
    }
    const std::string label = label_of(user, message.first_name, message.username);
    HLOG_INFO(kAgentTarget, fmt::format("pairing request from {} awaiting confirmation", label));
    const char* text = !message.has_owner ? "a server older than roles: no question"
                       : *message.has_owner
                           ? "the server says the PC has an owner: no «Кто это?» (the role is the «owner on this PC» "
                             "reading's)"
                           : "the PC has no owner: «Разрешить» leads to «Кто это?»";
    HLOG_DEBUG(kAgentTarget, text, {"request_id", id}, {"telegram_user_id", user},
               {"has_owner", message.has_owner ? (*message.has_owner ? "true" : "false") : "-"},
               {"asks_role", message.has_owner == false});
    // The line is missing only if the request was on screen at the check above and its prompt has
    // gone since; a default one is used then.
    pairing::PairKeyLine key_line = line ? std::move(*line) : pairing::PairKeyLine{};
    // What «Разрешить» would write: the request's key, under the panel's current opening.
    const std::uint64_t panel_token = agent.admission ? agent.admission->trusted_devices_state().panel_token : 0;
    // Both conditions must hold: a key state of valid or was_removed, and a panel token other than
    // 0, the value also used when there is no admission. In any other case the note of an earlier
    // request is cleared so it cannot be taken for this one.
    if ((key_line.key_state == "valid" || key_line.key_state == "was_removed") && panel_token != 0) {
        agent.pair_answers.keyed_note = KeyedPairNote{id, panel_token};
    } else {
        agent.pair_answers.keyed_note.reset();
    }
    bool spent = false;
    {
        std::lock_guard lock(agent.status->mutex);
        auto& p = agent.status->status.pairing;
        pairing::PairPrompt prompt;
        prompt.request_id = id;
        prompt.ticket = key_line.sequence;
        prompt.telegram_user_id = user;
        prompt.first_name = message.first_name;
        prompt.username = message.username;
        prompt.line = std::move(key_line);
        p.prompt = std::move(prompt);
        // Prompt and kept are replaced under one lock with the same id, which read_prompt and the
        // re-send path rely on when they match by id. The timer time starts the count for the
        // present link state.
        p.kept = pairing::KeptPairRequest{id, pairing::KeptLink::Live, agent.timers->now(), expires_at,
                                          message.has_owner};
        spent = pairing::on_code_entered(p, label);
    }
    // Called after the lock's scope has closed and with the prompt in place, since the reading is
    // for the request now shown.
    set_pair_window_reading(agent);
    // on_code_entered reported the code as used up, so the server is told to withdraw it.
    if (spent) (void)relay::send_or_hold(outbox, AgentToServer{AgentToServer::PairingCancel{}});
}

// Clears both records of a request that is over: the admission's entry and an approval given on
// this PC, so a later binding_added does not count the withdrawn approval.
void forget_pairing_request(Agent& agent, std::string_view request_id) {
    if (agent.admission) agent.admission->pairing_request_ended(request_id);
    if (agent.pair_answers.approvals.forget_request(request_id)) {
        HLOG_DEBUG(kAgentTarget,
                   "pairing: the request approved on this PC was withdrawn; its approval no longer counts",
                   {"request_id", request_id});
    }
}

void on_pair_cancelled(Agent& agent, const ServerToAgent::PairCancelled& message) {
    const std::string& id = message.request_id;
    // The order has to follow the values of message.reason, because the index is the cast enum;
    // anything past the fourth entry prints Other.
    constexpr std::string_view kReasons[] = {"Declined", "Timeout", "Cancelled", "AgentDisconnected"};
    const auto reason = static_cast<std::size_t>(message.reason);
    HLOG_INFO(kAgentTarget, fmt::format("pairing request {} withdrawn ({})", id,
                                  reason < std::size(kReasons) ? kReasons[reason] : std::string_view("Other")));
    // Comes before the look at the prompt, so a withdrawn request is forgotten even when another
    // one is on screen.
    forget_pairing_request(agent, id);
    std::optional<std::string> shown;
    {
        std::lock_guard lock(agent.status->mutex);
        auto& p = agent.status->status.pairing;
        if (p.prompt && p.prompt->request_id == id) {
            p.prompt.reset();
            // The kept request goes with its prompt, or a later answer under this id could still
            // find it.
            if (p.kept && p.kept->request_id == id) p.kept.reset();
            return;
        }
        if (p.prompt) shown = p.prompt->request_id;
    }
    HLOG_DEBUG(kAgentTarget, "pairing request withdrawn that is not the one on screen: nothing to close",
               {"request_id", id}, {"shown", shown.value_or("-")});
}

// A coroutine that takes the message by value, so b stays valid across the co_await below; agent
// and outbox are references and must outlive the whole run. One locked block updates the list,
// settles an owner request and decides about the code; announcements and admission calls follow
// with the lock released.
rt::Awaitable<void> on_binding_added(Agent& agent, const Outbox& outbox, ServerToAgent::BindingAdded message) {
    auto& b = message.binding;
    const std::int64_t user = b.telegram_user_id;
    // How the binding came: a party or an invite.
    const bool via_party = b.via && b.via->kind == sig::BindingVia::Kind::Party;
    bool via_invite = b.via && b.via->kind == sig::BindingVia::Kind::Invite;
    std::string via_text = "-";
    if (b.via) via_text = b.via->kind == sig::BindingVia::Kind::Other ? b.via->other : via_party ? "party" : "invite";
    if (via_party) {
        HLOG_DEBUG(kAgentTarget, "binding_added: via party: «Доступ выдан» in the journal, no toast; no code was spent",
                   {"telegram_user_id", user});
    } else if (b.via && b.via->kind == sig::BindingVia::Kind::Other) {
        HLOG_DEBUG(kAgentTarget,
                   "binding_added: a via this build does not know, read as none: «Доступ выдан» in the journal, no "
                   "new-guest toast",
                   {"telegram_user_id", user}, {"via", b.via->other});
    }
    HLOG_INFO(kAgentTarget, fmt::format("binding added: {}", user), {"role", role_text(b.role)}, {"via", via_text});
    // An approval made on this PC.
    if (auto approval = agent.pair_answers.approvals.take_pc_allow(user); approval && !approval->request_id.empty()) {
        HLOG_DEBUG(kAgentTarget,
                   "pairing: the approval on this PC is heard of (binding_added); no longer looked for in a later list",
                   {"telegram_user_id", user});
    }
    // An invite makes a guest.
    std::optional<Role> role = b.role;
    // A missing role also differs from Guest, so an invite without one is logged with a dash and
    // taken as a guest too.
    if (via_invite && role != Role::Guest) {
        HLOG_WARN(kAgentTarget,
                  "binding_added by invite with a role other than guest: the contract says an invite always makes a "
                  "guest; taken as a guest on this PC",
                  {"telegram_user_id", user}, {"sent", role_text(role)});
        role = Role::Guest;
    }
    journal_key_event(agent, via_invite ? journal::EntryKind::Invited : journal::EntryKind::Granted, user, b.first_name,
                      b.username);
    // The status's list of people, and what the binding changes in it.
    bool was_listed = false;
    std::size_t had = 0;
    std::vector<std::int64_t> demoted;
    std::optional<Role> earlier;
    bool pc_allow = false;
    std::optional<owner_request::OwnerRequestInFlight> emptied;
    pairing::PanelState panel;
    bool had_code = false;
    {
        std::lock_guard lock(agent.status->mutex);
        auto& status = agent.status->status;
        // Counted before the list changes: 0 here means the first person, and it decides about the
        // autostart card at the end.
        had = status.bound.size();
        for (const auto& person : status.bound) {
            if (person.telegram_user_id == user) {
                was_listed = true;
                earlier = person.role;
            }
        }
        // The old entry goes before the owner check, so a re-paired owner is not demoted by their
        // own message and nobody is listed twice. was_listed and earlier were read above for that
        // reason.
        std::erase_if(status.bound, [&](const BoundPerson& p) { return p.telegram_user_id == user; });
        // Keeps at most one owner listed. With 42 as Owner and a message naming 77 as Owner, 42
        // becomes Guest and lands in demoted, then 77 is added.
        if (role == Role::Owner) {
            for (auto& person : status.bound) {
                if (person.role == Role::Owner) {
                    person.role = Role::Guest;
                    demoted.push_back(person.telegram_user_id);
                }
            }
        }
        status.bound.push_back(BoundPerson{user, role, b.first_name, b.username});
        auto& slot = status.owner_request.in_flight;
        // The confirmation and this message can arrive in either order: if this one is first the
        // request still sits in the slot, and if the confirmation came first there is a Confirmed
        // row instead. Either one marks the binding as pc_allow.
        const bool slot_holds = slot && slot->kind == OwnerRequestKind::PcAllow && slot->telegram_user_id == user;
        bool row_confirmed = false;
        for (const auto& row : status.owner_request.rows) {
            row_confirmed |= row.telegram_user_id == user && row.kind == OwnerRequestKind::PcAllow &&
                             row.outcome == OwnerRequestOutcome::Confirmed;
        }
        pc_allow = slot_holds || row_confirmed;
        if (slot_holds) {
            // Moved out before the slot is reset, since its names are needed for the outcome row
            // and its id and stage for the log after the lock.
            emptied = std::move(*slot);
            slot.reset();
            owner_request::record_owner_request_outcome(status.owner_request, OwnerRequestKind::PcAllow, user,
                                                        emptied->names, OwnerRequestOutcome::Confirmed,
                                                        base::unix_ms_now(agent.clock()));
        }
        panel = status.pairing.panel;
        had_code = status.pairing.code.has_value();
        // Only an ordinary pairing spends the code shown on the panel; a pc_allow, an invite or a
        // party leaves it alone. The size passed already includes the new person.
        if (!pc_allow && !via_invite && !via_party) {
            pairing::on_code_redeemed(status.pairing, short_name(user, b.first_name, b.username), status.bound.size());
        }
    }
    for (auto id : demoted) {
        HLOG_WARN(kAgentTarget,
                  "roles: binding_added names a new owner while another was listed; the other is a guest now",
                  {"was_owner", id}, {"new_owner", user});
    }
    if (was_listed && earlier && earlier != role) {
        HLOG_DEBUG(kAgentTarget, "roles: a re-pair changed the binding's role", {"telegram_user_id", user},
                   {"was", role_text(earlier)}, {"now", role_text(role)});
    }
    HLOG_DEBUG(kAgentTarget, fmt::format("binding added: through parties only: {}", via_party),
               {"telegram_user_id", user}, {"party_only", via_party},
               {"parties", static_cast<std::uint64_t>(b.parties.size())});
    if (emptied) {
        HLOG_INFO(kOwnerRequestTarget,
                  "owner request: pc_allow's newcomer is bound (binding_added before the server's confirmed): the "
                  "owner allowed — «Разрешено» on their row",
                  {"request_id", emptied->request_id.value_or("-")}, {"telegram_user_id", user},
                  {"stage", owner_request::stage_name(emptied->stage)});
    }
    if (pc_allow && !via_invite) {
        HLOG_DEBUG(kAgentTarget,
                   "binding of a pairing held for the owner (pc_allow): the pairing panel and its code are left as they "
                   "are (no code was spent now)",
                   {"panel", pairing::panel_state_name(panel)}, {"had_code", had_code});
    } else if (via_invite || via_party) {
        HLOG_DEBUG(kAgentTarget,
                   "binding by the owner's invite or by a party: the pairing panel and its code are left as they are "
                   "(no code was spent)",
                   {"panel", pairing::panel_state_name(panel)}, {"had_code", had_code}, {"invited", via_invite});
    }
    // A new guest is announced.
    if (via_invite) {
        announce_new_guest(agent, user, role, was_listed,
                           agent_text::format_person_label(user, view(b.first_name), view(b.username)));
    }
    // The window, the tray and the admission are told.
    tell_bindings_changed(agent, "binding_added");
    if (agent.admission) {
        agent.admission->pc_allow_expired();
        for (auto ticket : agent.admission->bound_after_pc_allow(user)) {
            HLOG_DEBUG(kAgentTarget, "device keys: a pc_allow key is written, unconfirmed", {"telegram_user_id", user});
            agent.admission->queue_admission_change(ticket);
        }
    }
    // The first person: the autostart card, once.
    if (had == 0) {
        // No mutex is held while this suspends. The status may change in the meantime, and
        // binding_rule runs after it resumes.
        co_await offer_autostart_card_once(agent);
    } else {
        HLOG_TRACE(kAgentTarget, "not the first pairing: the autostart card is not offered");
    }
    binding_rule(agent, outbox, "binding_added");
}

void on_binding_removed(Agent& agent, const Outbox& outbox, const ServerToAgent::BindingRemoved& message) {
    const std::int64_t user = message.telegram_user_id;
    HLOG_INFO(kAgentTarget, fmt::format("binding removed: {}", user));
    // Copied before the erase, because role and names are still needed for the logs, the journal
    // and person_unbound. It stays empty for a person who was not listed, and the rest still runs.
    std::optional<BoundPerson> removed;
    bool rows_gone = false;
    {
        std::lock_guard lock(agent.status->mutex);
        auto& status = agent.status->status;
        for (const auto& person : status.bound) {
            if (person.telegram_user_id == user) removed = person;
        }
        std::erase_if(status.bound, [&](const BoundPerson& p) { return p.telegram_user_id == user; });
        rows_gone = std::erase_if(status.owner_request.rows,
                                  [&](const owner_request::OwnerRequestRow& r) { return r.telegram_user_id == user; }) > 0;
    }
    if (rows_gone) {
        HLOG_DEBUG(kOwnerRequestTarget, "owner request: the person's binding is gone; their row's outcome with it",
                   {"telegram_user_id", user});
    }
    const std::optional<Role> was_role = removed ? removed->role : std::nullopt;
    HLOG_DEBUG(kAgentTarget,
               fmt::format("roles: the binding is gone{}",
                           was_role == Role::Owner ? " — it was the owner's; owner_changed names who is now" : ""),
               {"telegram_user_id", user}, {"role", role_text(was_role)});
    journal_key_event(agent, journal::EntryKind::Revoked, user, removed ? removed->first_name : std::nullopt,
                      removed ? removed->username : std::nullopt);
    // The person's live sessions.
    std::vector<std::string> live;
    // Ids are collected first and acted on afterwards, as ending sessions inside the loop could
    // change the map being walked; sorting makes the order follow the ids.
    for (const auto& [id, session] : agent.live_sessions.map) {
        if (session.telegram_user_id == user) live.push_back(id);
    }
    std::sort(live.begin(), live.end());
    for (const auto& id : live) end_session(agent, id, true, "unbound", std::nullopt, outbox);
    std::vector<std::string> requests;
    for (const auto& [id, request] : agent.pending_requests) {
        if (request.telegram_user_id == user) requests.push_back(id);
    }
    for (const auto& id : requests) {
        agent.pending_requests.erase(id);
        // A dropped request leaves the admission's book with it.
        tell_admission_ended(agent, id);
    }
    std::uint64_t bindings = 0;
    {
        std::lock_guard lock(agent.status->mutex);
        bindings = agent.status->status.bound.size();
    }
    HLOG_DEBUG(kAgentTarget, "unbind applied", {"telegram_user_id", user},
               {"sessions_ended", static_cast<std::uint64_t>(live.size())},
               {"requests_dropped", static_cast<std::uint64_t>(requests.size())}, {"bindings", bindings});
    // The window, the tray and the admission are told.
    tell_bindings_changed(agent, "binding_removed");
    const std::uint64_t unknown = agent.admission ? agent.admission->count_unknown_sessions() : 0;
    HLOG_DEBUG(kAgentTarget,
               "device keys: a binding removed on the server; the person's guest-role keys leave the list (owner-role "
               "keys stay)",
               {"telegram_user_id", user}, {"binding_role", role_text(was_role)}, {"live", unknown});
    // Stays false without an admission, and the binding rule is then skipped, while the key sweep
    // runs in both cases.
    bool changed = false;
    if (agent.admission) {
        // The server's removal; a person the bindings did not name is one the
        // admission looks up before it touches anything.
        changed = agent.admission->person_unbound(user, was_role, UnbindBy::Server, unknown);
    }
    sweep_device_keys(agent, outbox);
    if (changed) {
        apply_binding_rule(agent, "binding_removed", outbox);
    } else {
        HLOG_DEBUG(kAgentTarget,
                   "device keys: a binding removed that touched nothing: no rule at this message (the stored list "
                   "keeps them until the next reconciliation)",
                   {"telegram_user_id", user});
    }
}

// Every role in the list is rewritten from this one message, then the admission gets the new trust
// list and the binding rule runs. An empty owner is valid and leaves everyone a guest.
void on_owner_changed(Agent& agent, const Outbox& outbox, const ServerToAgent::OwnerChanged& message) {
    const auto owner = message.telegram_user_id;
    const std::string owner_text = owner ? fmt::format("{}", *owner) : std::string("-");
    // The admission hears the new owners.
    if (agent.admission) {
        auto sessions = agent.admission->owners_changed(owner);
        std::string list;
        for (const auto& [id, role] : sessions) {
            if (!list.empty()) list += ',';
            list += fmt::format("{}:{}", id, sig::wire_text(role));
        }
        HLOG_DEBUG(kAgentTarget, "device keys: owner_changed told to the admission", {"owner", owner_text},
                   {"sessions", fmt::format("[{}]", list)});
    }
    // The owners before, and the roles in the status's list.
    std::vector<std::int64_t> was;
    std::uint64_t changed = 0;
    std::uint64_t entries = 0;
    bool named = false;
    {
        std::lock_guard lock(agent.status->mutex);
        // With owner 77 and a list of 42 as Owner, 77 as Guest and 90 without a role, was becomes
        // 42, changed becomes 3 and named is true. The old role must be read before it is
        // overwritten.
        for (auto& person : agent.status->status.bound) {
            if (person.role == Role::Owner) was.push_back(person.telegram_user_id);
            const Role now = owner && person.telegram_user_id == *owner ? Role::Owner : Role::Guest;
            if (person.role != now) ++changed;
            person.role = now;
            named |= owner && person.telegram_user_id == *owner;
        }
        entries = agent.status->status.bound.size();
    }
    std::string was_text;
    for (auto id : was) was_text += (was_text.empty() ? "" : ",") + fmt::format("{}", id);
    HLOG_INFO(kAgentTarget,
              fmt::format("owner changed: {}", owner ? "the account named is the owner, everyone else a guest"
                                                     : "the PC has no owner now; everyone left is a guest"),
              {"owner", owner_text}, {"was", was_text.empty() ? std::string("-") : was_text}, {"changed", changed},
              {"bindings", entries});
    // No entry is made up for an unknown owner; the loop above has already turned everyone listed
    // into a guest.
    if (owner && !named) {
        HLOG_WARN(kAgentTarget,
                  "owner_changed names an account this PC has no binding for; the list shows no owner until it comes "
                  "(binding_added or the next agent_ready)",
                  {"owner", owner_text});
    }
    // Order matters: the rule is run once the admission has the list built from the rewritten
    // roles.
    tell_bindings_changed(agent, "owner_changed");
    binding_rule(agent, outbox, "owner_changed");
}

}  // namespace halvern::core::agent
