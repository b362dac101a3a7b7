#pragma once
// The quality side of the background hold: the page's visibility mirrored
// into the controller, the hold started and ended, and the controller
// frozen while it holds.

#include <cstdint>
#include <optional>
#include <string>

#include "base/time.hpp"
#include "core/quality/bg_hold/bg_hold.hpp"
#include "core/quality/quality/policy.hpp"

namespace halvern::core::quality {

struct QualityController;

// The receiver's silence that makes a hidden page asleep.
inline constexpr std::uint64_t kAsleepAfterMs = 2000;

// The control task's record of a hold. The hold's desired bitrate is the
// note's stage (none, to send, reached), its give-back the note's restore
// value, and the logged refusal its offer-again flag.
struct HoldTracker {
    std::string session;
    bg_hold::HoldBitrateNote hold_bitrate;
    std::optional<base::Instant> started_at;
    Rung rung_at_start;
    std::uint32_t desired_before_kbps = 0;
    std::uint32_t estimate_at_start_kbps = 0;
    bool started_asleep = false;
};

struct PageState {
    bool page_hidden = false;
};

struct PageVerdict {
    enum class Kind : std::uint8_t { NotHeld, HoldStarted, Held, Resumed };
    Kind kind = Kind::NotHeld;
    base::Duration held{};
    [[nodiscard]] bool frozen() const { return kind == Kind::HoldStarted || kind == Kind::Held; }
};

[[nodiscard]] PageVerdict judge_viewer_page(HoldTracker& tracker, bg_hold::BackgroundHold& hold, QualityController& c,
                                            base::Instant now, std::uint32_t estimate_kbps,
                                            std::uint32_t last_desired_kbps);

}  // namespace halvern::core::quality
