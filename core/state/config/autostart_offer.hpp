#pragma once
// The autostart card of the main window: offered once after the first
// pairing while autostart is off, and never again once answered.

#include <string_view>

#include "core/state/config/settings.hpp"

namespace halvern::core::config {

enum class AutostartOffer { NotYet, Pending, Answered };

// "not_yet", "pending", "answered".
[[nodiscard]] std::string_view autostart_offer_text(AutostartOffer offer);

// From the stored autostart_offer; a text this build does not know reads as
// answered.
[[nodiscard]] AutostartOffer autostart_offer_state(const Config& config);

// After the first pairing on this PC. True when the record changed and must
// be saved.
[[nodiscard]] bool offer_autostart_card(Config& config);

// The owner answered the card (or turned autostart on); `how` says where, for
// the log. True when the record changed and must be saved.
[[nodiscard]] bool answer_autostart_card(Config& config, std::string_view how);

}  // namespace halvern::core::config
