#pragma once
// The pairing requests the admission keeps while they wait for the owner's
// press, and the keys held for the server's binding.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/admission/viewer_keys/proof/offer_proof.hpp"

namespace halvern::core::admission {

namespace vk = viewer_keys;

inline constexpr std::size_t kMaxWaitingPairRequests = 32;
inline constexpr std::uint64_t kPairRequestWaitMs = 180'000;
inline constexpr std::uint64_t kPcAllowWaitMs = 690'000;
inline constexpr std::size_t kMaxViewerKeyBytes = 1'024;

// Whether the pairing panel can take a viewer key now: open and none taken
// in this opening, one taken, or no panel.
enum class KeyWindow : std::uint8_t { Open, Used, NoPanel };

struct AcceptedKeyCard {
    vk::KeyCard card;
    std::optional<std::string> first_name;
    std::optional<std::string> username;
    std::int64_t telegram_user_id = 0;
    std::uint64_t panel_token = 0;
};

struct WaitingPairRequest {
    std::string request_id;
    std::optional<std::string> first_name;
    std::optional<std::string> username;
    std::int64_t telegram_user_id = 0;
    std::optional<AcceptedKeyCard> card;
    std::uint64_t deadline_ms = 0;
    std::uint64_t arrival = 0;
};

struct PcAllowKey {
    AcceptedKeyCard card;
    std::optional<std::uint64_t> deadline_ms;
};

struct PairRequests {
    std::map<std::string, WaitingPairRequest, std::less<>> waiting;
    std::optional<std::string> on_screen;
    KeyWindow key_window = KeyWindow::NoPanel;
    std::uint64_t panel_token = 0;
    std::uint64_t arrivals = 0;
    std::map<std::string, PcAllowKey, std::less<>> pc_allow;
};

}  // namespace halvern::core::admission
