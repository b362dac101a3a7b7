#pragma once
// The PC's device-key state for the backend: the admission mode it
// enforces (`key_mode`), nonce batches viewers sign (`session_nonces`),
// the grant token (`grant_token`), the parties it belongs to
// (`party_state`), and the answers to party joins and leaves
// (`party_ack`). What was sent on a connection is remembered so that an
// unchanged value goes once; a value the relay did not take is not
// remembered, so the next call sends it again.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "core/admission/trusted/state.hpp"
#include "core/orchestrator/agent/neighbours.hpp"

namespace halvern::core::agent {

struct Agent;

// What the current connection takes and what was sent on it.
struct KeyConnection {
    bool nonce_pool = false;
    bool takes_grant_token = false;
    bool takes_party_messages = false;
    std::optional<AdmissionMode> last_key_mode;
    // None: unsent; a value: sent, with the token or without (sent empty).
    std::optional<std::optional<std::array<std::uint8_t, 16>>> last_grant_token;
    std::optional<std::vector<transport::signaling::PartyEntry>> last_party_state;
    std::optional<base::Instant> refill_due_at;
};

inline constexpr base::Duration kRefillWindow = std::chrono::seconds(2);

// The admission mode in force: strict without a list, the mode file's for a
// damaged one, else the list's own switch.
[[nodiscard]] AdmissionMode mode_in_force(DeviceKeyStore* store);

// At each handshake: the agent_ready flags; what was sent is forgotten.
void key_connection_ready(Agent& agent, bool nonce_pool, bool grant_token, bool party);
// At a connection's end: every per-connection field empty, a put-off
// refill dropped.
void key_connection_ended(Agent& agent);

void send_key_mode(Agent& agent, const Outbox& outbox, bool force, std::string_view why);
void send_grant_token(Agent& agent, const Outbox& outbox, std::string_view why);
void send_party_state(Agent& agent, const Outbox& outbox, std::string_view why);
void send_nonce_batch(Agent& agent, const Outbox& outbox, std::string_view why);
// A batch now, or at the end of the 2-second window after the last one.
void refill_nonces(Agent& agent, const Outbox& outbox);

void answer_party(bool takes_party_messages, PartyAck ack, const Outbox& outbox);

}  // namespace halvern::core::agent
