#pragma once
// The orchestrator's `Admission` seat backed by the admission and the
// trusted devices. The orchestrator's table of requests is a view of the
// admission's requested sessions: rebuilt on every read, and the requests
// the orchestrator erased from it leave the admission at the next call.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/admission/admission/admission.hpp"
#include "core/admission/admission/neighbours.hpp"
#include "core/admission/trusted/state.hpp"
#include "core/orchestrator/agent/neighbours.hpp"

namespace halvern::core::admission {

// The orchestrator's role of a person as the key list names it.
[[nodiscard]] inline vk::Role role_of(agent::Role role) {
    return role == agent::Role::Owner ? vk::Role::Owner : vk::Role::Guest;
}

class AgentAdmission : public agent::Admission {
public:
    // `unix_now`: the wall clock in milliseconds, for the binding rule;
    // `agent_now`: the agent clock in milliseconds, for the requests' waits.
    AgentAdmission(admission::Admission& admission, trusted::TrustedState& trusted, AdmissionNeighbours& neighbours,
                   std::function<std::int64_t()> unix_now, std::function<std::uint64_t()> agent_now);

    [[nodiscard]] agent::RequestNote session_requested(std::string_view session, std::int64_t telegram_user_id,
                                                       const std::optional<std::string>& display_name,
                                                       agent::Role role, const std::optional<std::string>& username,
                                                       const std::optional<std::string>& nonce_pc) override;
    [[nodiscard]] agent::FirstOfferDecision decide_first_offer(std::string_view session, std::string_view sdp,
                                                               const std::optional<base::json::Value>& proof,
                                                               bool bound, std::uint64_t age_ms) override;
    [[nodiscard]] std::optional<agent::Verdict> decide_reoffer(std::string_view session, std::string_view sdp,
                                                               const std::optional<base::json::Value>& proof) override;

    void trusted_tick(base::Instant now) override;
    void forget_expired_pair_request() override;
    void pair_request_on_screen(std::optional<std::string_view> request_id) override;
    [[nodiscard]] std::string on_pair_request(std::string_view request_id, std::int64_t telegram_user_id,
                                              const std::optional<std::string>& first_name,
                                              const std::optional<std::string>& username,
                                              const std::optional<base::json::Value>& viewer_key) override;
    void pc_allow_expired() override;
    void pc_allow_check(std::optional<std::string_view> request_id, std::int64_t telegram_user_id,
                        transport::signaling::OwnerRequestStatus state, std::optional<std::uint64_t> left_ms) override;
    [[nodiscard]] std::vector<std::uint64_t> bound_after_pc_allow(std::int64_t telegram_user_id) override;
    [[nodiscard]] std::vector<std::pair<std::string, agent::Role>> owners_changed(
        std::optional<std::int64_t> owner) override;
    [[nodiscard]] std::optional<agent::PartyAck> party_join(const base::json::Value& join) override;
    [[nodiscard]] std::optional<agent::PartyAck> party_leave(std::string_view party_id) override;

    void session_ended(std::string_view session) override;
    [[nodiscard]] std::optional<agent::AdmissionMode> refusal_key_mode(std::string_view code) override;
    [[nodiscard]] bool first_offer_decided(std::string_view session) override;
    [[nodiscard]] std::uint64_t count_unknown_sessions() override;
    void on_file_job_done(TrustedJobResult result, std::uint64_t unknown_sessions,
                          journal::Journal* journal) override;
    void set_pairing_panel_open(bool open, std::string_view why) override;
    [[nodiscard]] std::vector<AdmissionEntry>& table() override;
    void sessions_changed(std::uint64_t counting) override;
    void binding_rule(std::string_view why, std::set<std::int64_t>& people_taken, bool& keys_denied) override;

    [[nodiscard]] std::optional<agent::PairRequestHold> pair_request_entry(std::string_view request_id) override;
    [[nodiscard]] std::optional<agent::PairRequestHold> waiting_pair_request(std::string_view request_id) override;
    [[nodiscard]] agent::TrustedDevicesState trusted_devices_state() override;
    [[nodiscard]] agent::PcRole person_role_on_pc(std::int64_t telegram_user_id) override;
    [[nodiscard]] std::optional<bool> has_working_owner_key(std::int64_t telegram_user_id) override;
    [[nodiscard]] AllowPlan plan_allow_key_write(std::int64_t telegram_user_id,
                                                 const std::optional<agent::HeldPairKey>& key, bool not_owner,
                                                 bool via) override;
    [[nodiscard]] bool answer_pair_request(std::string_view request_id) override;
    [[nodiscard]] agent::AllowPairRecord allow_pair_request(std::string_view request_id,
                                                            std::optional<std::int64_t> person, agent::Role role,
                                                            bool non_owner_connected, bool second_step) override;
    void pairing_request_ended(std::string_view request_id) override;
    void queue_admission_change(std::uint64_t ticket) override;
    bool person_unbound(std::int64_t telegram_user_id, std::optional<agent::Role> role, agent::UnbindBy by,
                        std::uint64_t unknown_sessions) override;
    [[nodiscard]] agent::LandingEffects settle_admission_landing(const agent::LandedChange& landed) override;
    [[nodiscard]] std::vector<agent::LandedChange> take_landed_changes() override;
    [[nodiscard]] std::vector<trusted::PartyAck> take_party_acks() override;

    void bindings_changed(std::string_view why, const agent::TrustList& current) override;
    void forget_binding_list() override;
    void queue_first_use_snapshot(std::vector<agent::SnapshotEntry> people) override;

    [[nodiscard]] bool keeps_trusted_list() override;
    [[nodiscard]] TrustedQueue trusted_queue() override;
    [[nodiscard]] std::uint64_t unsigned_sessions() override;
    [[nodiscard]] std::optional<agent::TrustedRefusal> refuse_session_window(std::optional<std::uint64_t> token,
                                                                             std::string_view op) override;
    [[nodiscard]] std::optional<agent::TrustedRefusal> check_owner_device(std::string_view op) override;
    [[nodiscard]] std::optional<vk::StoreRefusal> remove_key_at_pc(const text::KeyId& key) override;
    [[nodiscard]] std::expected<PersonKeys, vk::StoreRefusal> person_keys(std::int64_t telegram_user_id) override;
    [[nodiscard]] bool stored_list_owner(std::int64_t telegram_user_id) override;
    [[nodiscard]] std::expected<bool, vk::StoreRefusal> remove_person_at_pc(std::int64_t telegram_user_id) override;
    [[nodiscard]] std::optional<agent::TrustedRefusal> allow_attempt(std::int64_t telegram_user_id,
                                                                     const text::KeyId& key, bool owner_here,
                                                                     agent::Role pressed, bool second_step) override;
    [[nodiscard]] AttemptDrop drop_attempt(std::int64_t telegram_user_id, const text::KeyId& key) override;
    void publish_view(std::string_view why) override;
    [[nodiscard]] std::expected<bool, vk::StoreRefusal> store_leave_party(std::string_view party_id,
                                                                          std::string_view why) override;
    void enqueue_op(std::string_view op, agent::TrustedAsk ask,
                    base::rt::OneshotSender<agent::TrustedAnswer> reply) override;

private:
    // Requests erased from the table leave the admission.
    void take_back_table();

    admission::Admission& admission_;
    trusted::TrustedState& trusted_;
    AdmissionNeighbours& neighbours_;
    std::function<std::int64_t()> unix_now_;
    std::function<std::uint64_t()> agent_now_;
    // The changes «Разрешить» staged, until the orchestrator queues them.
    std::map<std::uint64_t, vk::AdmissionChange> staged_;
    std::vector<AdmissionEntry> table_;
    std::set<std::string> shown_;  // the sessions the last table held
    // The keys a removal at the PC denied, carried by the operation the
    // orchestrator queues right after.
    std::vector<vk::KeyId> denied_for_op_;
};

}  // namespace halvern::core::admission
