#pragma once
// The background hold of one session: while the viewer's page is hidden,
// after a grace, the session's capture, encoding and sending stop; any sign
// of the viewer's presence ends it, and video resumes with a keyframe. The
// object keeps the phase and publishes the shared hold flag and a change
// signal; it commands nothing itself.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/runtime/notify.hpp"
#include "base/time.hpp"

namespace halvern::core::bg_hold {

inline constexpr auto GRACE = std::chrono::seconds(10);
inline constexpr std::uint32_t HOLD_DESIRED_KBPS = 1;

// What ends a grace or a hold, by its label: an input message's wire tag
// ("m", "r", "w", "d", "u", "k", "combo", "text"), "kf", "vv" or "vis".
struct HoldTrigger {
    std::string_view label;
};

// The trigger of a viewer video report: only the exact text "visible".
[[nodiscard]] std::optional<HoldTrigger> viewer_video_trigger(std::optional<std::string_view> visibility);

struct Visible {};
struct Grace {
    std::string why;
    base::Instant since;
};
struct Held {
    std::string why;
    base::Instant since;
    base::Instant grace_start;
};
using HoldPhase = std::variant<Visible, Grace, Held>;

enum class PhaseCode : std::uint8_t { visible = 0, grace = 1, held = 2 };

struct EndedHold {
    std::string trigger;
    std::string why;
    std::string hidden_why;
    base::Duration held{};
    base::Duration hidden{};
};

struct HoldTotals {
    std::uint64_t holds = 0;
    base::Duration held_total{};
    std::uint64_t vis_received = 0;
};

class BackgroundHold {
public:
    BackgroundHold(std::string session, std::shared_ptr<std::atomic<bool>> hold_flag);

    void apply_page_visibility(bool hidden, std::optional<std::string_view> why, base::Instant now);
    void resume_on_activity(HoldTrigger trigger, base::Instant now);
    // Grace to Held; from any other phase nothing begins.
    void begin_hold(base::Instant now);
    [[nodiscard]] std::optional<EndedHold> take_ended_hold();

    // Ends a grace by starting the hold when `start`, given how long the
    // page has been hidden, says so; judged and begun under one lock, with
    // the hold flag set and the change signal woken before it is released,
    // so that a visible page or the viewer's activity arriving meanwhile
    // ends the hold that began rather than racing its start.
    struct GraceEnd {
        bool in_grace = false;
        bool began = false;
        base::Duration hidden_for{};
        std::string hidden_why;
        std::uint64_t holds = 0;
    };
    template <typename Start>
    GraceEnd end_grace_if(base::Instant now, Start&& start) {
        GraceEnd out;
        std::lock_guard lock(mutex_);
        auto* g = std::get_if<Grace>(&phase_);
        if (g == nullptr) return out;
        out.in_grace = true;
        out.hidden_for = now > g->since ? now - g->since : base::Duration::zero();
        out.hidden_why = g->why;
        if (!start(out.hidden_for)) return out;
        phase_ = Held{g->why, now, g->since};
        ++totals_.holds;
        out.holds = totals_.holds;
        write_code();
        flag_->store(true, std::memory_order_release);
        changed_.notify();
        out.began = true;
        return out;
    }

    [[nodiscard]] PhaseCode phase_code() const { return static_cast<PhaseCode>(code_.load(std::memory_order_acquire)); }
    [[nodiscard]] HoldTotals totals() const;
    // The held time so far, the open hold counted to `now`, in whole
    // milliseconds (saturating), with the count of holds.
    struct Stopwatch {
        std::uint64_t total_ms = 0;
        std::uint64_t count = 0;
    };
    [[nodiscard]] Stopwatch stopwatch_total_ms(base::Instant now) const;
    [[nodiscard]] bool held() const { return flag_->load(std::memory_order_acquire); }
    // Wakes one waiter, or is kept for the next.
    [[nodiscard]] base::rt::Notify& changed() { return changed_; }

private:
    void end_hold(const Held& held, std::string_view trigger, std::string why, base::Instant now);
    void write_code();

    std::string session_;
    std::shared_ptr<std::atomic<bool>> flag_;
    mutable std::mutex mutex_;
    std::optional<EndedHold> ended_;
    HoldPhase phase_;
    HoldTotals totals_;
    base::rt::Notify changed_;
    std::atomic<std::uint8_t> code_{0};
};

// The control task's record of a hold, as the desired-bitrate note uses it.
struct HoldBitrateNote {
    enum class Stage { none, asked, in_force };
    std::optional<std::uint32_t> restore;
    bool offer_again = false;
    Stage stage = Stage::none;
};

void note_hold_desired_bitrate(HoldBitrateNote& note, std::uint32_t desired_kbps);

}  // namespace halvern::core::bg_hold
