#include "core/orchestrator/agent/pair_window.hpp"

#include <algorithm>
#include <fmt/core.h>

#include "base/log/log.hpp"
#include "core/admission/viewer_keys/key/signed.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/orchestrator/agent/log_targets.hpp"
#include "core/orchestrator/agent/loop_turn.hpp"
#include "core/orchestrator/agent/pair_reading.hpp"

namespace halvern::core::agent {

Role pair_role_to_send(std::string_view request_id, std::optional<Role> pressed, std::optional<bool> asked) {
    Role role = Role::Guest;
    std::string_view text;
    if (!asked) {
        role = pressed.value_or(Role::Guest);
        text = "the prompt is no longer pending here; sent as it stands";
    } else if (!pressed) {
        text = *asked ? "«Кто это?» was asked and not answered here (a front end that does not ask): a guest"
                      : "not asked (the PC has an owner, or the server knows no roles): a guest";
    } else if (*asked) {
        role = *pressed;
        text = "the answer to «Кто это?»";
    } else if (*pressed == Role::Guest) {
        text = "not asked; a guest, as chosen";
    } else {
        role = Role::Owner;
        text = "owner chosen though the prompt did not ask: the server makes the person a guest on a PC with an owner";
    }
    const std::string_view name = role == Role::Owner ? "owner" : "guest";
    HLOG_DEBUG("halvern_core::agent", fmt::format("pairing approval: role {} — {}", name, text),
               {"request_id", request_id}, {"role", name}, {"asked", !asked ? "-" : (*asked ? "true" : "false")});
    return role;
}

bool non_owner_connected(Agent& agent) {
    std::lock_guard lock(agent.status->mutex);
    const AgentStatus& status = agent.status->status;
    for (const auto& row : status.live_sessions) {
        auto bound = std::find_if(status.bound.begin(), status.bound.end(),
                                  [&](const BoundPerson& b) { return b.telegram_user_id == row.telegram_user_id; });
        if (bound == status.bound.end() || bound->role != Role::Owner) return true;
    }
    return false;
}

namespace {

using pairing::PairRole;
using pairing::PairWindowReading;

std::string_view pair_role_name(PairRole role) {
    switch (role) {
        case PairRole::Owner: return "owner";
        case PairRole::Guest: return "guest";
        case PairRole::Chosen: return "chosen";
    }
    return "chosen";
}

// `again` counts only while the device line is trusted or unconfirmed.
bool same_reading(const PairWindowReading& a, const PairWindowReading& b) {
    auto shown_again = [](const PairWindowReading& r) {
        return r.again && (r.device == DeviceLine::Trusted || r.device == DeviceLine::Unconfirmed);
    };
    return a.owner_here == b.owner_here && a.ask_role == b.ask_role && a.needs_owner_step == b.needs_owner_step &&
           a.role == b.role && a.gives == b.gives && a.device == b.device && shown_again(a) == shown_again(b);
}

}  // namespace

PairWindowReading read_pair_window(Agent& agent, std::string_view request_id, bool non_owner_connected,
                                   std::optional<bool> has_owner, bool was_removed) {
    PairWindowReading reading;
    reading.ask_role = has_owner == false;
    Admission* admission = agent.admission;
    if (admission == nullptr) return reading;
    const auto entry = admission->pair_request_entry(request_id);
    if (!entry) return reading;
    const TrustedDevicesState trusted = admission->trusted_devices_state();
    const bool strict = !trusted.available || trusted.strict;
    const PcRole on_pc = admission->person_role_on_pc(entry->telegram_user_id);
    reading.role = on_pc == PcRole::Owner   ? PairRole::Owner
                   : on_pc == PcRole::Guest ? PairRole::Guest
                   : non_owner_connected    ? PairRole::Guest
                                            : PairRole::Chosen;
    std::optional<AllowPlan> plan;
    if (const auto waiting = admission->waiting_pair_request(request_id)) {
        const bool not_owner = reading.role == PairRole::Guest || reading.role == PairRole::Chosen;
        plan = admission->plan_allow_key_write(waiting->telegram_user_id, waiting->key, not_owner,
                                               non_owner_connected);
    }
    const AllowReading allow = allow_reading(plan, strict);
    reading.gives = allow.gives;
    reading.device = allow.device;
    reading.again = was_removed;
    if (trusted.available && trusted.keys_loaded) {
        reading.owner_here = trusted.owners.contains(entry->telegram_user_id) ||
                             admission->has_working_owner_key(entry->telegram_user_id).value_or(false);
    }
    reading.needs_owner_step = plan && plan->kind == AllowPlan::Kind::Writes && on_pc == PcRole::Owner;
    reading.ask_role = reading.role == PairRole::Chosen && has_owner == false;
    HLOG_TRACE(kAgentTarget, "device keys: the request window's reading of «Разрешить»", {"request_id", request_id},
               {"plan", plan_log_name(plan)}, {"strict", strict}, {"via", non_owner_connected},
               {"gives", allow_gives_text(reading.gives)}, {"device", device_line_text(reading.device, reading.again)},
               {"role", pair_role_name(reading.role)}, {"ask_role", reading.ask_role},
               {"needs_owner_step", reading.needs_owner_step});
    return reading;
}

void set_pair_window_reading(Agent& agent) {
    const bool via = non_owner_connected(agent);
    std::optional<std::string> kept_id;
    std::optional<bool> has_owner;
    bool was_removed = false;
    {
        std::lock_guard lock(agent.status->mutex);
        const auto& pairing = agent.status->status.pairing;
        if (pairing.kept) {
            kept_id = pairing.kept->request_id;
            has_owner = pairing.kept->has_owner;
            was_removed = pairing.prompt && pairing.prompt->request_id == *kept_id &&
                          pairing.prompt->line.key_state == "was_removed";
        }
    }
    std::optional<PairWindowReading> reading;
    if (kept_id) reading = read_pair_window(agent, *kept_id, via, has_owner, was_removed);

    struct Changed {
        std::uint64_t shown = 0;
        std::optional<PairWindowReading> reading;
        std::optional<bool> via;
    } changed;
    if (reading) {
        std::lock_guard lock(agent.status->mutex);
        auto& prompt = agent.status->status.pairing.prompt;
        if (prompt && prompt->request_id == *kept_id) {
            changed.shown = prompt->ticket;
            if (!same_reading(prompt->line.reading, *reading)) {
                prompt->line.reading = *reading;
                changed.reading = *reading;
            }
            if (prompt->via_pc_allow != via) {
                prompt->via_pc_allow = via;
                changed.via = via;
            }
        }
    }
    if (changed.reading) {
        const auto& r = *changed.reading;
        HLOG_DEBUG(kAgentTarget,
                   fmt::format("device keys: the request window's reading changed: «Разрешить» {}",
                               allow_connects(r.gives) ? "lets the person connect: offered"
                                                       : "would not let the person connect: not offered, the window "
                                                         "says why"),
                   {"request_id", *kept_id}, {"shown", changed.shown}, {"gives", allow_gives_text(r.gives)},
                   {"device", device_line_text(r.device, r.again)}, {"owner_here", r.owner_here},
                   {"ask_role", r.ask_role}, {"role", pair_role_name(r.role)},
                   {"needs_owner_step", r.needs_owner_step});
    }
    if (changed.via) {
        HLOG_DEBUG(kAgentTarget,
                   fmt::format("device keys: the request window's «Разрешить» {}",
                               *changed.via ? "goes via pc_allow now (a non-owner's session is live)"
                                            : "is the PC's own again (no non-owner's session)"),
                   {"request_id", *kept_id}, {"via_pc_allow", *changed.via});
    }

    // The note of a pairing request with a key.
    auto& note = agent.pair_answers.keyed_note;
    if (!note || agent.admission == nullptr) return;
    const TrustedDevicesState trusted = agent.admission->trusted_devices_state();
    const bool strict = !trusted.available || trusted.strict;
    const bool dirty = note->panel_token != trusted.panel_token || trusted.unsigned_since_panel > 0;
    bool gone = false;
    std::optional<bool> dirty_changed;
    std::optional<bool> no_key_changed;
    {
        std::lock_guard lock(agent.status->mutex);
        auto& pairing = agent.status->status.pairing;
        if (!pairing.kept || pairing.kept->request_id != note->request_id) {
            gone = true;
        } else if (pairing.prompt && pairing.prompt->request_id == note->request_id) {
            auto& prompt = *pairing.prompt;
            if (prompt.dirty != dirty) {
                prompt.dirty = dirty;
                dirty_changed = dirty;
            }
            const bool writes_no_key = dirty && strict;
            if (prompt.writes_no_key != writes_no_key) {
                prompt.writes_no_key = writes_no_key;
                no_key_changed = writes_no_key;
            }
        }
    }
    if (gone) {
        HLOG_DEBUG(kAgentTarget, "device keys: the pairing request with a key is gone; its window state dropped",
                   {"request_id", note->request_id});
        note.reset();
        return;
    }
    if (dirty_changed) {
        HLOG_DEBUG(kAgentTarget,
                   "device keys: a session not signed by a confirmed owner key ran since the panel opened: the "
                   "request's key will land unconfirmed",
                   {"request_id", note->request_id}, {"token", note->panel_token});
    }
    if (no_key_changed) {
        HLOG_DEBUG(kAgentTarget,
                   fmt::format("device keys: the request window's key line: {}",
                               *no_key_changed ? "strict mode and a tainted opening — «Разрешить» writes no key"
                                               : "a key «Разрешить» writes"),
                   {"request_id", note->request_id}, {"token", note->panel_token}, {"dirty", dirty},
                   {"strict", strict});
    }
}

pairing::PairKeyLine pair_request_key_line(Agent& agent, std::string_view request_id, std::string_view viewer_key,
                                           std::uint64_t sequence, std::optional<bool> has_owner) {
    pairing::PairKeyLine line;
    line.request_id = std::string(request_id);
    line.sequence = sequence;
    const auto entry = agent.admission != nullptr ? agent.admission->pair_request_entry(request_id) : std::nullopt;
    const bool held = entry && entry->key;
    if (held) {
        const HeldPairKey& key = *entry->key;
        line.key_state = "valid";
        if (agent.key_store != nullptr && agent.key_store->loaded()) {
            if (const auto state = agent.key_store->lookup_key_state(key.key_id)) {
                line.key_state = "was_removed";
                if (*state != "pending") {
                    const auto removal = agent.key_store->removal_record(key.key_id);
                    const bool dated = *state == "pc" && removal && removal->at_ms;
                    if (dated) line.removed_here_at = removal->at_ms;
                    HLOG_DEBUG(kAgentTarget,
                               fmt::format("device keys: the request's key was removed here earlier: {}",
                                           *state == "pc" ? "the removal line carries its time"
                                                          : "not at this PC's press, no date"),
                               {"request_id", request_id}, {"kid", viewer_keys::short_kid(key.key_id.text)},
                               {"origin", *state}, {"dated", dated});
                }
            }
        }
        line.kind = key.kind;
        line.platform = key.platform;
    } else if (viewer_key == "accepted") {
        HLOG_WARN(kAgentTarget, "device keys: a key the admission took is not held for the request; shown as invalid",
                  {"request_id", request_id});
        line.key_state = "invalid";
    } else {
        line.key_state = viewer_key == "invalid" ? "invalid" : "absent";
    }
    line.non_owner_connected = non_owner_connected(agent);
    line.reading = read_pair_window(agent, request_id, line.non_owner_connected, has_owner,
                                    held && line.key_state == "was_removed");
    bool panel_open = false;
    {
        std::lock_guard lock(agent.status->mutex);
        panel_open = agent.status->status.pairing.panel == pairing::PanelState::Open;
    }
    std::optional<std::uint64_t> panel_token;
    if (panel_open && agent.admission != nullptr) panel_token = agent.admission->trusted_devices_state().panel_token;
    HLOG_DEBUG(kAgentTarget, "device keys: the request window's key line", {"request_id", request_id},
               {"viewer_key", viewer_key}, {"key_state", line.key_state},
               {"kid", held ? viewer_keys::short_kid(entry->key->key_id.text) : std::string("-")},
               {"removed_here_at", line.removed_here_at ? fmt::format("{}", *line.removed_here_at) : std::string("-")},
               {"panel_token", panel_token ? fmt::format("{}", *panel_token) : std::string("-")});
    return line;
}

}  // namespace halvern::core::agent
