#pragma once
// What the orchestrator tells the desktop side (window, tray, toasts,
// automatic diagnostics): one broadcast of events that keeps the last 64,
// and, for the two session events, the desktop's listener and the session's
// journal entry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/state/agent_text/person.hpp"
#include "core/state/records/journal/journal.hpp"
#include "core/state/records/trusted_device.hpp"

namespace halvern::core::agent {

using agent_text::NameSource;
using agent_text::PersonName;
using trusted::TrustedDevice;

// Why the backend will not serve this agent.
struct Refusal {
    struct Fatal {
        std::string code;  // the backend's error code
    };
    struct Replaced {};
    std::variant<Fatal, Replaced> v;
    friend bool operator==(const Refusal&, const Refusal&) = default;
};

enum class PartyLeftBy : std::uint8_t { Pc, Server, SignerRemoved };

struct PartyEvent {
    struct Added {
        PersonName leader;
        bool strict = false;
    };
    struct LeaderChanged {
        PersonName leader;
    };
    struct Left {
        std::optional<PartyLeftBy> by;
    };
    struct Guest {
        std::int64_t telegram_user_id = 0;
        PersonName name;
    };
    struct DeviceLimit {
        std::int64_t telegram_user_id = 0;
    };
    std::variant<Added, LeaderChanged, Left, Guest, DeviceLimit> v;
};

struct DeviceTrust {
    struct Endorsed {
        std::optional<TrustedDevice> by;  // the device that vouched
    };
    struct OwnerAllowed {};
    std::variant<Endorsed, OwnerAllowed> v;
};

struct OrchestratorEvent {
    struct SignalingConnected {
        std::uint64_t bindings = 0;  // entries of the ready message's binding list
    };
    struct SignalingDisconnected {};
    struct SignalingRefused {
        Refusal refusal;
    };
    struct SessionStarted {
        std::string session_id;
        std::int64_t telegram_user_id = 0;
    };
    struct SessionEnded {
        std::string session_id;
        std::string reason;
    };
    struct GuestInvited {
        std::int64_t telegram_user_id = 0;
        PersonName name;
    };
    struct NewTrustedDevice {
        std::int64_t telegram_user_id = 0;
        PersonName name;
        TrustedDevice device;
        DeviceTrust how;
    };
    struct Party {
        std::string party;  // the party's display name, cleaned
        PartyEvent event;
    };
    std::variant<SignalingConnected, SignalingDisconnected, SignalingRefused, SessionStarted, SessionEnded,
                 GuestInvited, NewTrustedDevice, Party>
        v;
};

// The event as trace lines show it: `SessionEnded { session_id: "s1", reason: "kill_switch" }`.
[[nodiscard]] std::string debug_text(const OrchestratorEvent& event);

// The journal's side of a session's end: its open entry closed with the
// reason, else the end applied to the session's record.
void journal_session_ended(journal::Journal& journal, std::string_view session, std::string_view reason,
                           std::int64_t now_ms);

}  // namespace halvern::core::agent
