#pragma once
// The pairing code and the kept pairing request across connections: a code
// refused for a while (`rate_limited`), entered by a viewer or turned into a
// binding; an open panel asking for a new code on a new connection; and a
// pairing request on screen that survives a short outage until the backend
// sends it again. The caller holds the status lock for each of these.

#include <cstdint>
#include <optional>
#include <string>

#include "base/time.hpp"
#include "core/orchestrator/pairing/pairing_state.hpp"

namespace halvern::core::pairing {

inline constexpr auto kRecheck = std::chrono::milliseconds(5000);

// "closed", "open", "redeemed", "paired".
[[nodiscard]] std::string_view panel_state_name(PanelState panel);
// "live", "lost", "rechecking".
[[nodiscard]] std::string_view kept_link_state_name(KeptLink link);

// 5 s after the first refusal, 15 s after the second, 60 s after every later one.
[[nodiscard]] base::Duration code_retry_delay(std::uint32_t refusals);

void on_code_refused(PairingState& state, base::Instant now);
// True when the open panel became `redeemed`: the caller then sends
// `pairing_cancel`.
[[nodiscard]] bool on_code_entered(PairingState& state, std::string label);
void on_code_redeemed(PairingState& state, std::string label, std::size_t bindings);
// Whether the new connection asks for a code.
[[nodiscard]] bool pairing_panel_on_connect(const PairingState& state, std::uint64_t link);
void keep_pair_request(PairingState& state, base::Instant now, std::uint64_t link);
// The pairing tick: closes a kept request not sent again within 5 s of the
// reconnect, or past its deadline (`now_ms`, Unix ms) with the link not
// back; the id of the request it closed.
[[nodiscard]] std::optional<std::string> expire_pairing_request(PairingState& state, base::Instant now,
                                                                std::uint64_t now_ms);
// Takes the kept request off, and the prompt with it when it shows that
// request: a closed request leaves nothing on screen to answer.
void close_kept_request(PairingState& state);

}  // namespace halvern::core::pairing
