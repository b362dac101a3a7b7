#include "core/quality/bg_hold/bg_hold.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"

namespace halvern::core::bg_hold {
namespace {

constexpr const char* kTarget = "halvern_core::bg_hold";

std::string_view label(const HoldPhase& p) {
    if (std::holds_alternative<Grace>(p)) return "grace";
    if (std::holds_alternative<Held>(p)) return "held";
    return "visible";
}

base::Duration since(base::Instant at, base::Instant now) { return now > at ? now - at : base::Duration::zero(); }

base::Duration saturating_add(base::Duration a, base::Duration b) {
    return a > base::Duration::max() - b ? base::Duration::max() : a + b;
}

}  // namespace


std::optional<HoldTrigger> viewer_video_trigger(std::optional<std::string_view> visibility) {
    if (visibility && *visibility == "visible") return HoldTrigger{"vv"};
    return std::nullopt;
}

BackgroundHold::BackgroundHold(std::string session, std::shared_ptr<std::atomic<bool>> hold_flag)
    : session_(std::move(session)), flag_(std::move(hold_flag)) {}

void BackgroundHold::write_code() {
    PhaseCode c = std::holds_alternative<Grace>(phase_)  ? PhaseCode::grace
                  : std::holds_alternative<Held>(phase_) ? PhaseCode::held
                                                         : PhaseCode::visible;
    code_.store(static_cast<std::uint8_t>(c), std::memory_order_release);
}

void BackgroundHold::end_hold(const Held& held, std::string_view trigger, std::string why, base::Instant now) {
    EndedHold e{std::string(trigger), std::move(why), held.why, since(held.since, now), since(held.grace_start, now)};
    totals_.held_total = saturating_add(totals_.held_total, e.held);
    ended_ = std::move(e);
    phase_ = Visible{};
    flag_->store(false, std::memory_order_release);
    changed_.notify();
}

void BackgroundHold::apply_page_visibility(bool hidden, std::optional<std::string_view> why, base::Instant now) {
    const std::string reason = why ? std::string(*why) : std::string("-");
    std::string_view text;
    std::string_view from, to;
    base::Duration in_state{};
    {
        std::lock_guard lock(mutex_);
        ++totals_.vis_received;
        from = label(phase_);
        if (auto* g = std::get_if<Grace>(&phase_)) {
            in_state = since(g->since, now);
            if (hidden) {
                text = "hidden again during the grace: changes nothing";
            } else {
                text = "grace cancelled: the page came back before the hold began";
                phase_ = Visible{};
            }
        } else if (auto* h = std::get_if<Held>(&phase_)) {
            in_state = since(h->since, now);
            if (hidden) {
                text = "hidden again during the hold: changes nothing";
            } else {
                text = "the hold ends: video resumes with a keyframe of the current screen";
                Held was = *h;
                end_hold(was, "vis", reason, now);
            }
        } else if (hidden) {
            text = "the grace begins; the hold follows unless the page comes back";
            phase_ = Grace{reason, now};
        } else {
            text = "already visible: nothing to do";
        }
        to = label(phase_);
        write_code();
    }
    HLOG_DEBUG(kTarget, fmt::format("viewer vis: {}", text), {"session", session_}, {"hidden", hidden}, {"why", reason},
               {"from", from}, {"to", to}, {"in_state_ms", base::whole_ms(in_state)});
}

void BackgroundHold::resume_on_activity(HoldTrigger trigger, base::Instant now) {
    if (phase_code() == PhaseCode::visible) {
        HLOG_TRACE(kTarget, "hold trigger while visible: nothing to resume", {"trigger", trigger.label});
        return;
    }
    std::lock_guard lock(mutex_);
    if (auto* g = std::get_if<Grace>(&phase_)) {
        HLOG_DEBUG(kTarget, "background hold: grace cancelled — the viewer is active again (no hold began)",
                   {"session", session_}, {"trigger", trigger.label}, {"grace_ms", base::whole_ms(since(g->since, now))},
                   {"hidden_why", g->why});
        phase_ = Visible{};
    } else if (auto* h = std::get_if<Held>(&phase_)) {
        const base::Duration held = since(h->since, now);
        Held was = *h;
        end_hold(was, trigger.label, "-", now);
        HLOG_DEBUG(kTarget, "background hold: ended by the viewer's activity, not by a vis", {"session", session_},
                   {"trigger", trigger.label}, {"held_ms", base::whole_ms(held)});
    } else {
        HLOG_TRACE(kTarget, "hold trigger while visible: nothing to resume", {"trigger", trigger.label});
    }
    write_code();
}

void BackgroundHold::begin_hold(base::Instant now) {
    {
        std::lock_guard lock(mutex_);
        auto* g = std::get_if<Grace>(&phase_);
        if (g == nullptr) {
            // The viewer's activity can end the grace between the control
            // task's judgement and this call: an active viewer keeps video.
            HLOG_DEBUG(kTarget, "background hold not begun: the grace ended before it could", {"session", session_},
                       {"phase", label(phase_)});
            return;
        }
        phase_ = Held{g->why, now, g->since};
        ++totals_.holds;
        write_code();
    }
    flag_->store(true, std::memory_order_release);
    changed_.notify();
}

std::optional<EndedHold> BackgroundHold::take_ended_hold() {
    std::lock_guard lock(mutex_);
    return std::exchange(ended_, std::nullopt);
}

BackgroundHold::Stopwatch BackgroundHold::stopwatch_total_ms(base::Instant now) const {
    std::lock_guard lock(mutex_);
    base::Duration total = totals_.held_total;
    if (const auto* h = std::get_if<Held>(&phase_); h && now > h->since) total = saturating_add(total, now - h->since);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(total).count();
    const std::uint64_t ms = ns <= 0 ? 0 : static_cast<std::uint64_t>(ns) / 1'000'000;
    return {ms, totals_.holds};
}

HoldTotals BackgroundHold::totals() const {
    std::lock_guard lock(mutex_);
    return totals_;
}

void note_hold_desired_bitrate(HoldBitrateNote& note, std::uint32_t desired_kbps) {
    note.offer_again = false;
    if (desired_kbps == HOLD_DESIRED_KBPS && note.stage == HoldBitrateNote::Stage::asked) {
        note.stage = HoldBitrateNote::Stage::in_force;
        HLOG_DEBUG(kTarget, "background hold: pelago's desired bitrate is under its probing minimum — no ALR probes while held",
                   {"desired_kbps", desired_kbps});
        return;
    }
    if (note.restore) {
        const std::uint32_t restored = *std::exchange(note.restore, std::nullopt);
        HLOG_DEBUG(kTarget, "background hold over: pelago's desired bitrate is back, and its probes with it",
                   {"desired_kbps", desired_kbps}, {"restored_from_hold_kbps", restored},
                   {"superseded", desired_kbps != restored});
    }
}

}  // namespace halvern::core::bg_hold
