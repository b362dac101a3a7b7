#pragma once
// What the backend says on the signalling WebSocket: one JSON object per
// text frame, its kind named by the member "type", which may stand anywhere
// in the object (a JSON array of the kind's name and then its fields by
// position is read too).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "transport/signaling/messages/server_records.hpp"

namespace halvern::transport::signaling {

struct ServerToAgent {
    struct Challenge {
        std::string nonce;
    };
    struct AgentReady {
        std::uint32_t protocol_version = 0;
        std::uint32_t min_supported_protocol = 0;
        std::vector<BindingInfo> bindings;
        std::optional<bool> nonce_pool;
        std::optional<bool> grant_token;
        std::optional<bool> party;
        std::optional<bool> secure_desktop;
    };
    struct PairingCode {
        std::string code;
        std::int64_t expires_at = 0;
        std::optional<std::string> bot_username;
        std::optional<std::string> miniapp_short_name;
    };
    struct PairRequest {
        std::string request_id;
        std::int64_t telegram_user_id = 0;
        std::optional<std::string> username;
        std::optional<std::string> first_name;
        std::int64_t expires_at = 0;
        std::optional<bool> has_owner;
        std::optional<JsonDocument> viewer_key;
    };
    struct PairCancelled {
        std::string request_id;
        PairCancelReason reason = PairCancelReason::Declined;
    };
    struct BindingAdded {
        BindingInfo binding;
    };
    struct BindingRemoved {
        std::int64_t telegram_user_id = 0;
    };
    struct OwnerChanged {
        std::optional<std::int64_t> telegram_user_id;  // none: the PC has no owner
    };
    struct OwnerRequestState {
        std::optional<std::string> request_id;
        OwnerRequestKind kind = OwnerRequestKind::MakeOwner;
        std::int64_t telegram_user_id = 0;
        OwnerRequestStatus state = OwnerRequestStatus::Pending;
        std::optional<std::int64_t> expires_at;
        std::optional<OwnerRequestReason> reason;
        std::optional<std::string> username;
        std::optional<std::string> first_name;
    };
    struct PartyJoin {
        JsonDocument join;  // null is a value here
    };
    struct PartyLeave {
        std::string party_id;
    };
    struct SessionRequest {
        std::string session_id;
        std::int64_t telegram_user_id = 0;
        std::optional<std::string> username;
        TurnCreds turn;
        std::optional<JsonDocument> quality_profile;
        std::optional<std::string> nonce_pc;
        // The viewer device key that asks, when the backend names it: the
        // PC's nonce refills are shared per device within the person's.
        std::optional<std::string> key_id;
    };
    struct Sdp {
        std::string session_id;
        SdpType sdp_type = SdpType::Offer;
        std::string sdp;
        std::optional<JsonDocument> proof;
    };
    struct Ice {
        std::string session_id;
        IceCandidate candidate;
    };
    struct SessionEnd {
        std::string session_id;
        std::optional<std::string> reason;
    };
    struct Ping {};
    struct Error {
        std::string code;
        std::optional<std::string> message;
    };

    using Variant = std::variant<Challenge, AgentReady, PairingCode, PairRequest, PairCancelled, BindingAdded,
                                 BindingRemoved, OwnerChanged, OwnerRequestState, PartyJoin, PartyLeave, SessionRequest,
                                 Sdp, Ice, SessionEnd, Ping, Error>;
    Variant v;

    template <class A>
    [[nodiscard]] bool is() const {
        return std::holds_alternative<A>(v);
    }
    template <class A>
    [[nodiscard]] const A& as() const {
        return std::get<A>(v);
    }

    // The "type" text of the kind ("pairing_code").
    [[nodiscard]] std::string_view kind() const;
    // The session of `session_request`, `sdp`, `ice` and `session_end`.
    [[nodiscard]] std::optional<std::string_view> session() const;
};

// Reads the text of one frame into a whole message, or gives the one line
// that says why it cannot: JSON syntax faults, the faults of the tag and of
// the text after the message end with " at line {} column {}"; faults of the
// fields carry no position. The values the text echoes have their control
// characters escaped as `base::quoted` escapes them, so the text holds no
// line break; it may be long (a value it quotes is not cut), so whoever logs
// it bounds it (`bounded_text`). Pure: no state, no log.
[[nodiscard]] std::expected<ServerToAgent, std::string> deserialize_server_message(std::string_view text);

}  // namespace halvern::transport::signaling
