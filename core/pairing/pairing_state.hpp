#pragma once
// The pairing records the window shows from the agent's shared status: the
// pairing panel and its code, a refused code request's retry, the pairing
// request kept across a lost link, and the prompt on screen. The agent
// changes them; the window reads them under the status lock.

#include <cstdint>
#include <optional>
#include <string>

#include "base/time.hpp"
#include "transport/signaling/messages/wire_enums.hpp"

namespace halvern::core::pairing {

enum class PanelState : std::uint8_t { Closed, Open, Redeemed, Paired };

struct PairingCode {
    std::string code;
    std::uint64_t expires_at_ms = 0;  // Unix milliseconds, as the backend dates it
};

// A code request the backend refused, to be asked again.
struct CodeRetry {
    base::Instant due{};
    std::uint32_t refusals = 0;
};

enum class KeptLink : std::uint8_t { Live, Lost, Rechecking };

// The pairing request on screen, kept when the link goes.
struct KeptPairRequest {
    std::string request_id;
    KeptLink link = KeptLink::Live;
    std::optional<base::Instant> since;  // when the link was lost
    std::uint64_t deadline_ms = 0;       // the backend's deadline, Unix milliseconds
};

// The pairing prompt on screen: the request it shows and its ticket.
struct PairPrompt {
    std::string request_id;
    std::uint64_t ticket = 0;
    std::int64_t telegram_user_id = 0;
};

struct PairingState {
    PanelState panel = PanelState::Closed;
    std::optional<PairingCode> code;
    std::optional<CodeRetry> retry;
    std::optional<KeptPairRequest> kept;
    std::optional<PairPrompt> prompt;
};

}  // namespace halvern::core::pairing
