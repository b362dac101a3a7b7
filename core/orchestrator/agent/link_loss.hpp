#pragma once
// What a lost signalling link does to the pairing state: the code dies with
// the connection, a scheduled code retry gives way to the next connection's
// request, and a kept pairing request waits for the link (or is closed when
// its deadline has passed). The change is made under the status lock; its
// lines are written after the lock is released.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "core/orchestrator/pairing/pairing_state.hpp"

namespace halvern::core::agent {

// "closed", "open", "redeemed", "paired".
[[nodiscard]] std::string_view panel_name(pairing::PanelState panel);
// "live", "lost", "rechecking".
[[nodiscard]] std::string_view kept_link_name(pairing::KeptLink link);

struct LinkLossReport {
    pairing::PanelState panel = pairing::PanelState::Closed;
    bool had_code = false;
    std::optional<std::uint32_t> dropped_retry_refusals;
    struct Kept {
        std::string request_id;
        pairing::KeptLink was = pairing::KeptLink::Live;
        std::uint64_t expires_in_ms = 0;
    };
    struct Closed {
        std::string request_id;
        std::uint64_t past_ms = 0;
    };
    std::optional<Kept> kept;
    std::optional<Closed> closed;
};

// Brings the pairing state in line with a link that was served and is gone;
// `now_ms` is Unix milliseconds. Call under the status lock.
[[nodiscard]] LinkLossReport pairing_on_link_lost(pairing::PairingState& state, base::Instant now,
                                                  std::uint64_t now_ms);

// The lines of a link loss; call after the lock is released.
void log_link_loss(const LinkLossReport& report);

}  // namespace halvern::core::agent
