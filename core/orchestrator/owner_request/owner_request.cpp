#include "core/orchestrator/owner_request/owner_request.hpp"

#include <algorithm>
#include <fmt/core.h>

#include "base/log/log.hpp"
#include "base/time.hpp"

namespace halvern::core::owner_request {

namespace {

constexpr std::string_view kTarget = "halvern_core::owner_request";

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
std::uint64_t sub_sat(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

const BoundPerson* find_bound(std::span<const BoundPerson> bound, std::int64_t user) {
    for (const auto& b : bound) {
        if (b.telegram_user_id == user) return &b;
    }
    return nullptr;
}

}  // namespace

std::string_view stage_name(OwnerRequestStage stage) {
    constexpr std::string_view kNames[] = {"asked", "pending", "cancelling", "rechecking"};
    return kNames[static_cast<std::size_t>(stage)];
}

std::string_view outcome_name(OwnerRequestOutcome outcome) {
    constexpr std::string_view kNames[] = {"confirmed", "declined",     "expired", "cancelled",
                                           "busy",      "rate_limited", "failed"};
    return kNames[static_cast<std::size_t>(outcome)];
}

std::optional<transport::signaling::AgentToServer> ask_owner_request(OwnerRequestState& state, OwnerRequestKind kind,
                                                                     std::int64_t telegram_user_id,
                                                                     std::uint64_t now_ms) {
    using transport::signaling::wire_text;
    if (state.in_flight) {
        const auto& f = *state.in_flight;
        HLOG_DEBUG(kTarget,
                   "owner request: another is in flight on this PC (at most one): not sent, «Уже есть запрос» on the "
                   "row",
                   {"kind", wire_text(kind)}, {"telegram_user_id", telegram_user_id},
                   {"in_flight_kind", wire_text(f.kind)}, {"in_flight_for", f.telegram_user_id},
                   {"in_flight_stage", stage_name(f.stage)}, {"request_id", f.request_id.value_or("-")});
        record_owner_request_outcome(state, kind, telegram_user_id, std::nullopt, OwnerRequestOutcome::Busy, now_ms);
        return std::nullopt;
    }
    std::erase_if(state.rows, [&](const OwnerRequestRow& r) { return r.telegram_user_id == telegram_user_id; });
    state.in_flight = OwnerRequestInFlight{.telegram_user_id = telegram_user_id,
                                           .since = now_ms,
                                           .kind = kind,
                                           .stage = OwnerRequestStage::Asked};
    HLOG_DEBUG(kTarget,
               "owner request: asked on this PC; the row holds its buttons until the server answers («Ждём "
               "подтверждения» only once it opens the request: pending)",
               {"kind", wire_text(kind)}, {"telegram_user_id", telegram_user_id});
    return transport::signaling::AgentToServer{transport::signaling::AgentToServer::OwnerRequest{kind, telegram_user_id}};
}

void keep_pc_allow_names(OwnerRequestState& state, std::int64_t telegram_user_id,
                         std::optional<std::string> first_name, std::optional<std::string> username) {
    HLOG_DEBUG(kTarget,
               "owner request: a pairing approved on this PC; its names kept for a pc_allow the server may hold it as",
               {"telegram_user_id", telegram_user_id}, {"named", first_name.has_value() || username.has_value()});
    state.pc_allow_names = PcAllowNames{telegram_user_id, PersonNames{std::move(first_name), std::move(username)}};
}

void record_owner_request_outcome(OwnerRequestState& state, OwnerRequestKind kind, std::int64_t telegram_user_id,
                                  std::optional<PersonNames> names, OwnerRequestOutcome outcome,
                                  std::uint64_t now_ms) {
    std::erase_if(state.rows, [&](const OwnerRequestRow& r) { return r.telegram_user_id == telegram_user_id; });
    state.rows.push_back({std::move(names), telegram_user_id, add_sat(now_ms, kOutcomeShownMs), kind, outcome});
}

void owner_request_tick(OwnerRequestState& state, std::uint64_t now_ms, bool connected,
                        std::span<const BoundPerson> bound) {
    const std::size_t before = state.rows.size();
    std::erase_if(state.rows, [&](const OwnerRequestRow& r) { return r.until <= now_ms; });
    if (state.rows.size() != before) {
        HLOG_DEBUG(kTarget, "owner request: outcomes shown long enough; their rows are back to normal",
                   {"gone", static_cast<std::uint64_t>(before - state.rows.size())},
                   {"left", static_cast<std::uint64_t>(state.rows.size())});
    }
    if (!state.in_flight) return;
    const OwnerRequestInFlight& f = *state.in_flight;
    const std::uint64_t waited = sub_sat(now_ms, f.since);
    const std::optional<std::uint64_t> deadline =
        f.expires_at ? std::optional(add_sat(*f.expires_at, kDeadlineGraceMs)) : std::nullopt;
    const bool past_deadline = deadline && now_ms > *deadline;

    std::string_view text;
    std::optional<OwnerRequestOutcome> outcome;
    bool ends = false;
    constexpr std::string_view kExpired = "past its deadline and the server never said: «Время вышло» on the row";
    switch (f.stage) {
        case OwnerRequestStage::Asked:
            if (connected && waited >= kNoAnswerMs) {
                ends = true;
                outcome = OwnerRequestOutcome::Failed;
                text = "no answer from the server (one older than roles answers with an error frame only): «Не "
                       "удалось отправить» on the row";
            }
            break;
        case OwnerRequestStage::Pending:
            if (past_deadline) {
                ends = true;
                outcome = OwnerRequestOutcome::Expired;
                text = kExpired;
            }
            break;
        case OwnerRequestStage::Cancelling:
            if (past_deadline) {
                ends = true;
                outcome = OwnerRequestOutcome::Expired;
                text = kExpired;
            } else if (connected && waited >= kNoAnswerMs) {
                ends = true;
                text = "no answer to the cancel: the server had settled the request otherwise; the row follows the "
                       "roles";
            }
            break;
        case OwnerRequestStage::Rechecking:
            if (past_deadline) {
                ends = true;
                outcome = OwnerRequestOutcome::Expired;
                text = kExpired;
            } else if (connected && waited >= kRecheckMs) {
                const BoundPerson* person = find_bound(bound, f.telegram_user_id);
                bool done = false;
                switch (f.kind) {
                    case OwnerRequestKind::PcAllow: done = person != nullptr; break;
                    case OwnerRequestKind::UnbindOwner: done = person == nullptr; break;
                    case OwnerRequestKind::MakeOwner:
                        done = person != nullptr && person->role == transport::signaling::Role::Owner;
                        break;
                }
                ends = true;
                if (done) {
                    outcome = OwnerRequestOutcome::Confirmed;
                    text = "not re-sent after the reconnect, and the roles show it done: settled while away, "
                           "«Подтверждено» («Разрешено» for pc_allow) on the row";
                } else {
                    text = "not re-sent after the reconnect, and the roles show nothing changed: settled while away "
                           "(declined, expired or cancelled); the row goes back to normal";
                }
            }
            break;
    }
    if (!ends) return;
    HLOG_INFO(kTarget, fmt::format("owner request: {}", text), {"request_id", f.request_id.value_or("-")},
              {"kind", transport::signaling::wire_text(f.kind)}, {"telegram_user_id", f.telegram_user_id},
              {"stage", stage_name(f.stage)}, {"waited_ms", waited},
              {"expires_at", f.expires_at ? fmt::format("{}", *f.expires_at) : std::string("-")});
    const OwnerRequestInFlight ended = *state.in_flight;
    state.in_flight.reset();
    if (outcome) {
        record_owner_request_outcome(state, ended.kind, ended.telegram_user_id, ended.names, *outcome, now_ms);
    }
}

std::uint64_t ms_since(std::chrono::system_clock::time_point then, std::chrono::system_clock::time_point now) {
    return base::whole_ms(now - then);
}

}  // namespace halvern::core::owner_request
