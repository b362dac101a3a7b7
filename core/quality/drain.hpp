#pragma once
// Drain mode and the viewer's delivery evidence. Drain mode withholds every
// frame while the path holds a backlog of frames already sent. The session's
// send history is kept here for the delivery judgements.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/quality/clock.hpp"
#include "core/quality/tick_input.hpp"

namespace halvern::core::quality {

struct QualityController;

struct DrainEvent {
    enum class Kind : std::uint8_t { Entered, Left };
    Kind kind = Kind::Entered;
    // Entered.
    std::uint32_t rtt_ms = 0;
    std::optional<std::uint32_t> ref_ms;
    std::uint32_t line_ms = 0;
    bool by_silence = false;
    std::uint32_t sent_kbps = 0;
    std::uint32_t budget_kbps = 0;
    // Left.
    std::string why;
    std::optional<std::uint32_t> exit_rtt_ms;
    std::uint32_t exit_below_ms = 0;
    std::uint64_t held_ms = 0;
    std::uint32_t peak_rtt_ms = 0;
    std::uint32_t reports = 0;
    std::uint32_t resume_kbps = 0;
};

struct SendHistoryEntry {
    TickClock at;
    DeliverySample sample;
};

struct DrainState {
    static constexpr std::size_t kHistory = 320;
    bool in_drain = false;
    std::optional<DrainEvent> event;
    std::array<SendHistoryEntry, kHistory> send_history{};
    std::size_t history_at = 0;
    std::size_t history_count = 0;
    std::optional<ViewerDeliveryReport> viewer_report;

    void push_history(TickClock at, DeliverySample sample) {
        send_history[history_at] = {at, sample};
        history_at = (history_at + 1) % kHistory;
        if (history_count < kHistory) ++history_count;
    }
};

// The tick's viewer-delivery step.
void viewer_delivery(QualityController& c);
// The drain-mode checks of the tick; true while drain mode holds the tick.
[[nodiscard]] bool drain_checks(QualityController& c, const TickInput& in);
// A stats summary while drain mode is in force.
void drain_report_checks(QualityController& c, const ReceiverReport& report);
[[nodiscard]] bool drain_entry_vetoed(QualityController& c, std::uint32_t rtt_ms, std::string_view word);
void enter_drain(QualityController& c, std::uint32_t rtt_ms, std::uint32_t line_ms, bool by_silence,
                 std::uint32_t sent_kbps, std::uint32_t budget_kbps);
void restart_viewer_delivery(QualityController& c, std::string_view why);
void forget_drain_reference(QualityController& c, std::string_view why);

}  // namespace halvern::core::quality
