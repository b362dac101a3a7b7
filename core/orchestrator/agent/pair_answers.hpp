#pragma once
// «Разрешить» answers held until their device key's write lands, approvals
// whose answer went without a key id while the write may still land, the
// outcomes kept for the window's pairing prompt, and the landed key changes
// the orchestrator settles. Orchestrator task only; the outcome book and
// the prompt are touched under the status lock alone.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "core/orchestrator/agent/device_keys.hpp"
#include "core/orchestrator/agent/events.hpp"
#include "core/orchestrator/agent/neighbours.hpp"
#include "core/orchestrator/pairing/approvals.hpp"
#include "core/orchestrator/pairing/outcome_book.hpp"

namespace halvern::core::agent {

using pairing::AnswerKind;
using pairing::AnswerOutcome;

inline constexpr std::uint8_t kNoApproval = 255;
// What landed for a held answer's ticket.
inline constexpr std::uint8_t kLandedRefused = 0;
inline constexpr std::uint8_t kLandedOther = 1;
inline constexpr std::uint8_t kLandedThisKey = 2;
inline constexpr std::uint8_t kLandedNone = 255;

struct HeldAnswer {
    AgentToServer::PairResponse answer;  // accept true, no key id yet
    std::string request_id;
    text::KeyId key_id;
    std::array<std::uint8_t, 32> key_digest{};
    std::int64_t telegram_user_id = 0;
    std::uint8_t approval = kNoApproval;  // any other value: tell the approvals on this PC of a decline
    base::Instant deadline{};
    std::uint64_t ticket = 0;
    std::uint64_t generation = 0;
};

struct UnlandedApproval {
    std::string request_id;
    text::KeyId key_id;
    std::array<std::uint8_t, 32> key_digest{};
    std::uint64_t ticket = 0;
    std::uint64_t generation = 0;
};

// The orchestrator's note of a pairing request with a key, for the window's
// «Разрешить» line: its id and the panel token current when it came.
struct KeyedPairNote {
    std::string request_id;
    std::uint64_t panel_token = 0;
};

struct PairAnswerBook {
    static constexpr std::size_t kMaxUnlanded = 16;
    std::vector<HeldAnswer> held;
    std::deque<UnlandedApproval> unlanded;
    std::vector<LandedChange> landed;  // appended by the trusted-devices side
    std::vector<PartyAck> party_answers;  // answers to party joins and leaves still to send
    pairing::PcAllowApprovals approvals;
    std::optional<KeyedPairNote> keyed_note;
    std::uint64_t key_lines = 0;  // pairing requests whose key line was built
    // The list's party delegations last compared for the journal; none
    // before the first comparison.
    std::optional<std::vector<transport::signaling::PartyEntry>> delegations_base;
    // Who asked for a party's leave that is on its way to the list, by party
    // id; taken when the comparison sees the party gone.
    std::map<std::string, PartyLeftBy, std::less<>> party_left_by;
};

struct Agent;

// Records the outcome for the window and forgets the id's unlanded approvals.
std::uint64_t record_answer_outcome(Agent& agent, std::string_view request_id, AnswerOutcome outcome);
// Sends a held answer (taken out of the list by the caller) and records what
// became of it.
void settle_held_answer(Agent& agent, HeldAnswer held, bool written, std::uint8_t landing, bool role_changed,
                        const Outbox& outbox);
// Sends every held answer whose deadline has passed, without a key id.
void answer_without_key(Agent& agent, base::Instant now, const Outbox& outbox);
// An answer to a request that no longer waits: nothing is sent.
void answer_not_waiting(Agent& agent, std::string_view request_id, bool accept, std::string_view at);

}  // namespace halvern::core::agent
