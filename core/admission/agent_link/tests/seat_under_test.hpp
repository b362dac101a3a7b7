#pragma once
// The seat as these tests drive it. The binding list of each connection and
// the trusted-devices dialog's operations are not served by the seat yet;
// a test that reached one fails.

#include <gtest/gtest.h>

#include "core/admission/agent_link/agent_admission.hpp"

namespace halvern::core::admission {

class SeatUnderTest final : public AgentAdmission {
public:
    using AgentAdmission::AgentAdmission;

    void trusted_tick(base::Instant) override { unserved("trusted_tick"); }
    void forget_expired_pair_request() override { unserved("forget_expired_pair_request"); }
    void pair_request_on_screen(std::optional<std::string_view>) override { unserved("pair_request_on_screen"); }
    std::string on_pair_request(std::string_view, std::int64_t, const std::optional<std::string>&,
                                const std::optional<std::string>&, const std::optional<base::json::Value>&) override {
        return unserved("on_pair_request"), std::string("absent");
    }
    void pc_allow_expired() override { unserved("pc_allow_expired"); }
    void pc_allow_check(std::optional<std::string_view>, std::int64_t, transport::signaling::OwnerRequestStatus,
                        std::optional<std::uint64_t>) override {
        unserved("pc_allow_check");
    }
    std::vector<std::uint64_t> bound_after_pc_allow(std::int64_t) override {
        return unserved("bound_after_pc_allow"), std::vector<std::uint64_t>{};
    }
    std::vector<std::pair<std::string, agent::Role>> owners_changed(std::optional<std::int64_t>) override {
        return unserved("owners_changed"), std::vector<std::pair<std::string, agent::Role>>{};
    }
    std::optional<agent::PartyAck> party_join(const base::json::Value&) override {
        return unserved("party_join"), std::nullopt;
    }
    std::optional<agent::PartyAck> party_leave(std::string_view) override {
        return unserved("party_leave"), std::nullopt;
    }
    agent::RequestNote session_requested(std::string_view, std::int64_t, const std::optional<std::string>&,
                                         agent::Role, const std::optional<std::string>&,
                                         const std::optional<std::string>&) override {
        return unserved("session_requested"), agent::RequestNote{};
    }
    agent::FirstOfferDecision decide_first_offer(std::string_view, std::string_view,
                                                 const std::optional<base::json::Value>&, bool,
                                                 std::uint64_t) override {
        return unserved("decide_first_offer"), agent::FirstOfferDecision{};
    }
    std::optional<agent::Verdict> decide_reoffer(std::string_view, std::string_view,
                                                 const std::optional<base::json::Value>&) override {
        return unserved("decide_reoffer"), std::nullopt;
    }

    void bindings_changed(std::string_view, const agent::TrustList&) override { unserved("bindings_changed"); }
    void forget_binding_list() override { unserved("forget_binding_list"); }
    void queue_first_use_snapshot(std::vector<agent::SnapshotEntry>) override { unserved("queue_first_use_snapshot"); }
    bool keeps_trusted_list() override { return unserved("keeps_trusted_list"), false; }
    TrustedQueue trusted_queue() override { return unserved("trusted_queue"), TrustedQueue{}; }
    std::uint64_t unsigned_sessions() override { return unserved("unsigned_sessions"), 0; }
    std::optional<agent::TrustedRefusal> refuse_session_window(std::optional<std::uint64_t>, std::string_view) override {
        return unserved("refuse_session_window"), std::nullopt;
    }
    std::optional<agent::TrustedRefusal> check_owner_device(std::string_view) override {
        return unserved("check_owner_device"), std::nullopt;
    }
    std::optional<viewer_keys::StoreRefusal> remove_key_at_pc(const text::KeyId&) override {
        return unserved("remove_key_at_pc"), std::nullopt;
    }
    std::expected<PersonKeys, viewer_keys::StoreRefusal> person_keys(std::int64_t) override {
        return unserved("person_keys"), PersonKeys{};
    }
    bool stored_list_owner(std::int64_t) override { return unserved("stored_list_owner"), false; }
    std::expected<bool, viewer_keys::StoreRefusal> remove_person_at_pc(std::int64_t) override {
        return unserved("remove_person_at_pc"), false;
    }
    std::optional<agent::TrustedRefusal> allow_attempt(std::int64_t, const text::KeyId&, bool, agent::Role,
                                                       bool) override {
        return unserved("allow_attempt"), std::nullopt;
    }
    AttemptDrop drop_attempt(std::int64_t, const text::KeyId&) override {
        return unserved("drop_attempt"), AttemptDrop::NotFound;
    }
    void publish_view(std::string_view) override { unserved("publish_view"); }
    std::expected<bool, viewer_keys::StoreRefusal> store_leave_party(std::string_view, std::string_view) override {
        return unserved("store_leave_party"), false;
    }
    void enqueue_op(std::string_view, agent::TrustedAsk, base::rt::OneshotSender<agent::TrustedAnswer>) override {
        unserved("enqueue_op");
    }

private:
    static void unserved(const char* op) { ADD_FAILURE() << "the seat does not serve " << op << " yet"; }
};

}  // namespace halvern::core::admission
