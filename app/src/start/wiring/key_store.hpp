#pragma once
// The viewer-key list as the orchestrator's device-key state reads it: the
// store opened at start and the admission's nonce book (its batches are the
// ones the admission checks offers against), answered from memory on the
// orchestrator's task, the only one that touches either.

#include "core/admission/admission/admission.hpp"
#include "core/admission/viewer_keys/store/store.hpp"
#include "core/orchestrator/agent/neighbours.hpp"

namespace halvern::app::startup {

class ListKeyStore final : public core::agent::DeviceKeyStore {
public:
    ListKeyStore(core::viewer_keys::ViewerKeyStore& store, core::admission::Admission& admission)
        : store_(store), admission_(admission) {}

    bool loaded() override;
    bool damaged() override;
    core::agent::AdmissionMode mode_file() override;
    bool trusted_devices_mode() override;
    std::optional<std::array<std::uint8_t, 16>> grant_token() override;
    std::vector<transport::signaling::PartyEntry> delegations() override;
    std::optional<core::agent::KeyPerson> key_record_person(const core::text::KeyId& key) override;
    std::optional<core::agent::KeyPerson> latest_record_names(std::int64_t telegram_user_id) override;
    std::optional<core::agent::KeyRecord> active_record(const core::text::KeyId& key) override;
    std::optional<std::string> delegation_text(std::string_view party_id) override;
    KeyLookup lookup_key(const core::text::KeyId& key) override;
    std::optional<core::agent::NonceBatch> issue_batch(std::uint64_t now_ms) override;
    NonceBookCounts clear_nonce_book() override;
    std::optional<std::string> lookup_key_state(const core::text::KeyId& key) override;
    std::optional<KeyRemoval> removal_record(const core::text::KeyId& key) override;

private:
    core::viewer_keys::ViewerKeyStore& store_;
    core::admission::Admission& admission_;
};

}  // namespace halvern::app::startup
