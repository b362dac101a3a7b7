#include "core/orchestrator/agent/events.hpp"

#include <fmt/core.h>

#include "base/overload.hpp"
#include "core/state/records/trusted_device.hpp"

namespace halvern::core::agent {

namespace {

std::string name_text(const PersonName& name) {
    return fmt::format("PersonName {{ text: \"{}\", source: {} }}", name.text,
                       agent_text::name_source_text(name.source));
}

std::string party_event_text(const PartyEvent& event) {
    return std::visit(
        base::Overload{
            [](const PartyEvent::Added& e) {
                return fmt::format("Added {{ leader: {}, strict: {} }}", name_text(e.leader), e.strict);
            },
            [](const PartyEvent::LeaderChanged& e) {
                return fmt::format("LeaderChanged {{ leader: {} }}", name_text(e.leader));
            },
            [](const PartyEvent::Left& e) -> std::string {
                if (!e.by) return "Left { by: None }";
                constexpr std::string_view kBy[] = {"Pc", "Server", "SignerRemoved"};
                return fmt::format("Left {{ by: Some({}) }}", kBy[static_cast<int>(*e.by)]);
            },
            [](const PartyEvent::Guest& e) {
                return fmt::format("Guest {{ telegram_user_id: {}, name: {} }}", e.telegram_user_id, name_text(e.name));
            },
            [](const PartyEvent::DeviceLimit& e) {
                return fmt::format("DeviceLimit {{ telegram_user_id: {} }}", e.telegram_user_id);
            },
        },
        event.v);
}

}  // namespace

std::string debug_text(const OrchestratorEvent& event) {
    using E = OrchestratorEvent;
    return std::visit(
        base::Overload{
            [](const E::SignalingConnected& e) { return fmt::format("SignalingConnected {{ bindings: {} }}", e.bindings); },
            [](const E::SignalingDisconnected&) { return std::string("SignalingDisconnected"); },
            [](const E::SignalingRefused& e) -> std::string {
                if (const auto* fatal = std::get_if<Refusal::Fatal>(&e.refusal.v)) {
                    return fmt::format("SignalingRefused(Fatal {{ code: \"{}\" }})", fatal->code);
                }
                return "SignalingRefused(Replaced)";
            },
            [](const E::SessionStarted& e) {
                return fmt::format("SessionStarted {{ session_id: \"{}\", telegram_user_id: {} }}", e.session_id,
                                   e.telegram_user_id);
            },
            [](const E::SessionEnded& e) {
                return fmt::format("SessionEnded {{ session_id: \"{}\", reason: \"{}\" }}", e.session_id, e.reason);
            },
            [](const E::GuestInvited& e) {
                return fmt::format("GuestInvited {{ telegram_user_id: {}, name: {} }}", e.telegram_user_id,
                                   name_text(e.name));
            },
            [](const E::NewTrustedDevice& e) {
                std::string how;
                if (const auto* endorsed = std::get_if<DeviceTrust::Endorsed>(&e.how.v)) {
                    how = fmt::format("Endorsed {{ by: {} }}", trusted::log_form(endorsed->by));
                } else {
                    how = "OwnerAllowed";
                }
                return fmt::format("NewTrustedDevice {{ telegram_user_id: {}, name: {}, device: {}, how: {} }}",
                                   e.telegram_user_id, name_text(e.name), trusted::log_form(e.device), how);
            },
            [](const E::Party& e) {
                return fmt::format("Party {{ party: \"{}\", event: {} }}", e.party, party_event_text(e.event));
            },
        },
        event.v);
}

}  // namespace halvern::core::agent
