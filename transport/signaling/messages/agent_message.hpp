#pragma once
// What the agent tells the backend: one JSON object per text frame, "type"
// first, then the kind's fields in their order, compact.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "transport/signaling/messages/agent_records.hpp"
#include "transport/signaling/messages/server_records.hpp"

namespace halvern::transport::signaling {

struct AgentToServer {
    struct AgentHello {
        std::uint32_t protocol_version = 1;
        std::string device_id;
        std::string pubkey;  // standard base64 with padding
        std::optional<AgentBuildInfo> build;
        std::optional<std::string> boot_id;
        std::optional<AgentLastExit> last_exit;
        std::optional<HwIdentity> hw;
    };
    struct AgentAuth {
        std::string signature;  // standard base64 with padding
    };
    struct RequestPairing {};
    struct PairingCancel {};
    struct PairResponse {
        std::string request_id;
        bool accept = false;
        std::optional<std::string> name;
        std::optional<Role> role;
        std::optional<std::string> key_id;
    };
    struct DeviceName {
        std::string name;
    };
    struct SessionNonces {
        std::uint32_t batch = 0;
        std::vector<std::string> nonces;
    };
    struct KeyMode {
        AdmissionMode mode = AdmissionMode::Strict;
    };
    struct GrantToken {
        std::string token;  // never logged
    };
    struct PartyAck {
        std::string party_id;
        PartyOp op = PartyOp::Join;
        PartyResult result = PartyResult::Ok;
    };
    struct PartyState {
        std::vector<PartyEntry> parties;
    };
    struct Unbind {
        std::int64_t telegram_user_id = 0;
    };
    struct OwnerRequest {
        OwnerRequestKind kind = OwnerRequestKind::MakeOwner;  // "make_owner" or "unbind_owner"
        std::int64_t telegram_user_id = 0;
    };
    struct OwnerRequestCancel {
        std::string request_id;
    };
    struct Sdp {
        std::string session_id;
        SdpType sdp_type = SdpType::Answer;
        std::string sdp;
    };
    struct Ice {
        std::string session_id;
        IceCandidate candidate;
    };
    struct SessionEnd {
        std::string session_id;
        std::optional<std::string> reason;
        std::optional<SessionEndDetail> detail;
    };
    struct SessionStats {
        std::string session_id;
        signaling::SessionStats stats;
        bool final = false;  // written only when true
    };
    struct Pong {};
    struct AgentGoodbye {
        GoodbyeReason reason = GoodbyeReason::Quit;
    };
    // One queued agent event as its writer wrote it: a JSON object whose
    // first member is "at", then "kind" and the kind's fields. Its members
    // follow "type" in the same object.
    struct AgentEvent {
        std::string body;
    };
    struct SecureDesktopOngoing {
        std::string session_id;
        SecureDesktopKind desktop = SecureDesktopKind::Other;
        std::uint64_t at = 0;  // Unix milliseconds
    };

    using Variant = std::variant<AgentHello, AgentAuth, RequestPairing, PairingCancel, PairResponse, DeviceName,
                                 SessionNonces, KeyMode, GrantToken, PartyAck, PartyState, Unbind, OwnerRequest,
                                 OwnerRequestCancel, Sdp, Ice, SessionEnd, SessionStats, Pong, AgentGoodbye, AgentEvent,
                                 SecureDesktopOngoing>;
    Variant v;
    // Not on the wire: the message answers a request the PC never took up
    // (one refused before it was accepted), so its line is left at trace;
    // the log's summary of requests not admitted counts the request.
    bool unlogged = false;

    template <class A>
    [[nodiscard]] bool is() const {
        return std::holds_alternative<A>(v);
    }
    template <class A>
    [[nodiscard]] const A& as() const {
        return std::get<A>(v);
    }

    // The "type" text of the kind ("agent_hello"), which logs show as `kind`.
    [[nodiscard]] std::string_view kind() const;
};

// The session of `sdp`, `ice`, `session_end`, `session_stats` and
// `secure_desktop_ongoing`; none for every other kind.
[[nodiscard]] std::optional<std::string_view> message_session(const AgentToServer& message);

// Appends the message's JSON text to `out`. Fails only for an `agent_event`
// whose body is not a JSON object's text.
[[nodiscard]] base::Result<void> serialize_agent_message(const AgentToServer& message, std::string& out);

}  // namespace halvern::transport::signaling
