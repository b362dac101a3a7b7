#pragma once
// The owner request's operations on the status block. The caller holds the
// status lock for each and sends what `ask_owner_request` gives only after
// releasing it; the tick runs on the window side with nothing else locked.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "core/orchestrator/owner_request/owner_request_state.hpp"
#include "transport/signaling/messages/agent_message.hpp"

namespace halvern::core::owner_request {

inline constexpr std::uint64_t kOutcomeShownMs = 8'000;
inline constexpr std::uint64_t kNoAnswerMs = 15'000;
inline constexpr std::uint64_t kRecheckMs = 5'000;
inline constexpr std::uint64_t kDeadlineGraceMs = 90'000;

// The message to hand to the relay, or none when another request is in
// flight (the asking person's row then shows «Уже есть запрос»).
[[nodiscard]] std::optional<transport::signaling::AgentToServer> ask_owner_request(OwnerRequestState& state,
                                                                                    OwnerRequestKind kind,
                                                                                    std::int64_t telegram_user_id,
                                                                                    std::uint64_t now_ms);
void keep_pc_allow_names(OwnerRequestState& state, std::int64_t telegram_user_id,
                         std::optional<std::string> first_name, std::optional<std::string> username);
// Replaces the person's row with this outcome, shown for 8 s.
void record_owner_request_outcome(OwnerRequestState& state, OwnerRequestKind kind, std::int64_t telegram_user_id,
                                  std::optional<PersonNames> names, OwnerRequestOutcome outcome, std::uint64_t now_ms);
// Takes old rows off and ends a request the backend never answered.
void owner_request_tick(OwnerRequestState& state, std::uint64_t now_ms, bool connected,
                        std::span<const BoundPerson> bound);

// Milliseconds from `then` to `now`: 0 when it lies ahead, saturating.
[[nodiscard]] std::uint64_t ms_since(std::chrono::system_clock::time_point then,
                                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace halvern::core::owner_request
