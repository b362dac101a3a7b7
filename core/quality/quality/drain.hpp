#pragma once
// Drain mode and the viewer's delivery evidence. Drain mode withholds every
// frame while the path holds a backlog of frames already sent. The session's
// send history is kept here for the delivery judgements: against it, the
// viewer's own count of frames received gives what is still in flight.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "core/quality/quality/clock.hpp"
#include "core/quality/quality/tick_input.hpp"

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

// The viewer's last report, its arrival in milliseconds on the tick clock.
struct LastViewerReport {
    std::optional<std::uint64_t> viewer_ms;
    std::uint64_t arrival_ms = 0;
    std::uint64_t received = 0;
};

// The current word from the viewer's count.
struct DeliveryRecord {
    bool in_flight_known = false;  // else: no reference yet
    double in_flight_frames = 0;
    std::optional<double> in_flight_bytes;
    std::optional<std::uint32_t> late_ms;
    std::optional<std::uint32_t> goodput_kbps;
    std::uint64_t arrival_ms = 0;
    std::uint64_t frames = 0;
    std::uint64_t interval_ms = 1000;
};

struct FloorEntry {
    std::uint64_t arrival_ms = 0;
    double in_flight = 0;
};

struct TwoReportEntry {
    std::uint64_t frames = 0;
    double bytes = 0;
    std::uint64_t interval_ms = 0;
};

struct ViewerDelivery {
    static constexpr std::size_t kLateness = 30;
    std::optional<LastViewerReport> last;
    std::deque<std::int64_t> lateness;
    std::deque<FloorEntry> floor_window;
    std::optional<double> floor_frames;
    std::deque<TwoReportEntry> two_reports;
    std::optional<DeliveryRecord> record;
    bool taken_this_tick = false;
};

// Present exactly while drain mode is in force.
struct DrainMode {
    std::optional<std::uint32_t> ref_ms;
    TickClock held;
    TickClock since_proof;
    std::uint64_t entered_at_ms = 0;
    double sent_before_fps = 0;
    std::uint32_t entered_rtt_ms = 0;
    std::uint32_t peak_rtt_ms = 0;
    std::uint32_t resume_basis_kbps = 0;
    std::uint32_t reports = 0;
    std::uint32_t last_rtt_ms = 0;
    std::uint32_t stale_intervals = 0;
};

struct DrainState {
    static constexpr std::size_t kHistory = 320;
    bool in_drain = false;
    std::optional<DrainMode> mode;
    std::optional<DrainEvent> event;
    std::array<SendHistoryEntry, kHistory> send_history{};
    std::size_t history_at = 0;
    std::size_t history_count = 0;
    std::optional<ViewerDeliveryReport> viewer_report;
    ViewerDelivery delivery;

    void push_history(TickClock at, DeliverySample sample) {
        send_history[history_at] = {at, sample};
        history_at = (history_at + 1) % kHistory;
        if (history_count < kHistory) ++history_count;
    }
    // The i-th sample, oldest first.
    [[nodiscard]] const SendHistoryEntry& history(std::size_t i) const {
        return send_history[(history_at + kHistory - history_count + i) % kHistory];
    }

    // The send history's queries.
    [[nodiscard]] std::optional<double> frames_sent_by(double t_ms) const;
    [[nodiscard]] std::optional<double> delivery_at_count(double frames) const;
    [[nodiscard]] double sent_fps_over(std::uint64_t window_ms) const;
    [[nodiscard]] std::uint32_t sent_kbps_over(std::uint64_t window_ms) const;
};

// The drain's exit line and its resume budget.
[[nodiscard]] std::uint32_t exit_below_ms(const QualityController& c);
[[nodiscard]] std::uint32_t resume_kbps(const QualityController& c);

// The tick's viewer-delivery step.
void viewer_delivery(QualityController& c, const TickInput& in);
// The drain-mode checks of the tick; true while drain mode holds the tick.
[[nodiscard]] bool drain_checks(QualityController& c, const TickInput& in);
// A stats summary while drain mode is in force.
void drain_report_checks(QualityController& c, const ReceiverReport& report);
[[nodiscard]] bool drain_entry_vetoed(QualityController& c, std::uint32_t rtt_ms, std::string_view word);
void enter_drain(QualityController& c, std::uint32_t rtt_ms, std::uint32_t line_ms, bool by_silence,
                 std::uint32_t sent_kbps, std::uint32_t budget_kbps);
void end_drain(QualityController& c, std::string_view why, std::optional<std::uint32_t> report_rtt_ms);
void restart_viewer_delivery(QualityController& c, std::string_view why);
void forget_drain_reference(QualityController& c, std::string_view why);

}  // namespace halvern::core::quality
