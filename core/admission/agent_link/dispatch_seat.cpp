// The seat's side of the server's pairing, binding and party messages as
// the orchestrator's dispatch hands them over. The pairing requests, the
// pc_allow bookkeeping and the trusted devices' upkeep run on the
// admission's own functions; what the seat does not serve yet says so once
// a call and changes nothing.

#include "base/log/log.hpp"
#include "core/admission/agent_link/agent_admission.hpp"
#include "core/admission/bindings.hpp"
#include "core/admission/pairing.hpp"
#include "core/trusted/state.hpp"

namespace halvern::core::admission {

namespace {

constexpr const char* kSeat = "halvern_core::admission::seat";

void not_served(std::string_view what) {
    HLOG_WARN(kSeat, "the admission seat does not serve this message yet; nothing changes", {"operation", what});
}

PcAllowState pc_allow_state_of(transport::signaling::OwnerRequestStatus s) {
    using S = transport::signaling::OwnerRequestStatus;
    switch (s) {
        case S::Pending: return PcAllowState::Pending;
        case S::Confirmed: return PcAllowState::Confirmed;
        case S::Applied: return PcAllowState::Applied;
        case S::Declined: return PcAllowState::Declined;
        case S::Expired: return PcAllowState::Expired;
        case S::Cancelled: return PcAllowState::Cancelled;
        case S::Refused: break;
    }
    return PcAllowState::Refused;
}

}  // namespace

void AgentAdmission::trusted_tick(base::Instant /*now*/) { trusted::trusted_tick(trusted_, agent_now_(), unix_now_()); }

void AgentAdmission::forget_expired_pair_request() { admission::forget_expired_pair_request(admission_, agent_now_()); }

void AgentAdmission::pair_request_on_screen(std::optional<std::string_view> request_id) {
    admission::pair_request_on_screen(admission_, request_id);
}

std::string AgentAdmission::on_pair_request(std::string_view request_id, std::int64_t telegram_user_id,
                                            const std::optional<std::string>& first_name,
                                            const std::optional<std::string>& username,
                                            const std::optional<base::json::Value>& viewer_key) {
    const PairRequestMessage message{std::string(request_id), telegram_user_id, first_name, username, viewer_key};
    return fate_name(admission::on_pair_request(admission_, message, agent_now_()));
}

void AgentAdmission::pc_allow_expired() { admission::pc_allow_expired(admission_, agent_now_()); }

void AgentAdmission::pc_allow_check(std::optional<std::string_view> request_id, std::int64_t telegram_user_id,
                                    transport::signaling::OwnerRequestStatus state,
                                    std::optional<std::uint64_t> left_ms) {
    admission::pc_allow_check(admission_, request_id, telegram_user_id, pc_allow_state_of(state), left_ms,
                              agent_now_());
}

std::vector<std::uint64_t> AgentAdmission::bound_after_pc_allow(std::int64_t /*telegram_user_id*/) {
    not_served("bound_after_pc_allow");
    return {};
}

std::vector<std::pair<std::string, agent::Role>> AgentAdmission::owners_changed(std::optional<std::int64_t> owner) {
    for (auto& [person, guest] : admission_.bound_people) guest = !owner || person != *owner;
    if (owner) admission_.bound_people[*owner] = false;
    admission::owners_changed(trusted_, admission_.bound_people);
    return {};
}

std::optional<agent::PartyAck> AgentAdmission::party_join(const base::json::Value& /*join*/) {
    not_served("party_join");
    return std::nullopt;
}

std::optional<agent::PartyAck> AgentAdmission::party_leave(std::string_view /*party_id*/) {
    not_served("party_leave");
    return std::nullopt;
}

}  // namespace halvern::core::admission
