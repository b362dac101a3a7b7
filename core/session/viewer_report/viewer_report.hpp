#pragma once
// The agent's reading of the viewer's own video reports ("vv") and keyframe
// requests ("kf"): the browser engine settled once per session, the render
// watchdog's steps and recoveries, the page's visibility and the element's
// paused state, the figures published for the control task, and the report
// handed on to the playout-delay controller. Runs on the input-event task;
// nothing here blocks or locks.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/log/rate_limit.hpp"
#include "base/time.hpp"
#include "protocol/input_message.hpp"
#include "transport/playout/viewer_report.hpp"

namespace halvern::core::viewer_report {

using transport::playout::ViewerEngine;
using transport::playout::ViewerReport;

inline constexpr std::uint64_t kAbsent = UINT64_MAX;

// The viewer's block of the session's pipeline statistics: overwritten by
// every report, read by the control task as it stands (two reports' figures
// may mix). A figure the report lacks holds `kAbsent`.
struct ViewerFigures {
    std::atomic<std::uint64_t> reports{0};
    std::atomic<std::uint64_t> frames_decoded{kAbsent};
    std::atomic<std::uint64_t> presented{kAbsent};
    std::atomic<std::uint64_t> frames_dropped{kAbsent};
    std::atomic<std::uint64_t> key_frames_decoded{kAbsent};
    std::atomic<std::uint64_t> freeze_count{kAbsent};
    // 0 no watchdog field, 1 "ok" … 8 "reconnect", 255 any other text.
    std::atomic<std::uint8_t> watchdog_step{0};
    // The viewer's jitter-buffer target in tenths of a millisecond; 0: none.
    std::atomic<std::uint32_t> jbuf_tenths_ms{0};
};

// The viewer's delivery evidence for drain mode: the report's received
// frames and its media clock, with the report's arrival.
struct ViewerDelivery {
    std::atomic<std::uint64_t> seq{0};
    std::atomic<std::uint64_t> arrival_us{0};  // since the session's start
    std::atomic<std::uint64_t> viewer_ms_plus_one{0};  // 0: none
    std::atomic<std::uint64_t> received{0};
};

// Publishes a report's delivery figures; a report without received frames
// publishes none.
void publish_viewer_delivery(ViewerDelivery& cells, const protocol::ViewerVideo& report, std::uint64_t arrival_us);

enum class EngineSource : std::uint8_t { reported, platform };

struct ViewerReportState {
    std::optional<protocol::ViewerVideo> prev_report;
    base::Instant prev_at{};
    std::optional<ViewerEngine> engine;
    EngineSource engine_source = EngineSource::reported;
    bool engine_conflict_warned = false;
    std::uint64_t reports = 0;
    std::optional<base::Instant> last_kf_honoured_at;
    std::uint64_t kf_honoured = 0;
    std::uint64_t kf_refused_since = 0;
    // A viewer may report far faster than once a second: the watchdog and
    // recovery lines are let out at most once a second each.
    log::RateLimit watchdog_warn_limit;
    log::RateLimit watchdog_info_limit;
    log::RateLimit recovery_limit;
};

[[nodiscard]] ViewerReport viewer_report_in(ViewerReportState& state, base::Instant now, protocol::ViewerVideo report,
                                            std::string_view session, ViewerFigures& figures);

// Whether a keyframe is to be forced: not within a second of the last one
// honoured.
[[nodiscard]] bool honour_viewer_keyframe_request(ViewerReportState& state, base::Instant now,
                                                  const std::optional<std::string>& reason, std::string_view session);

// "-" when absent, "?" when not finite or outside 0 .. 600,000, else one
// decimal ("12.5").
[[nodiscard]] std::string format_optional_ms(std::optional<double> ms);

// The code of a render-watchdog step text (exact match).
[[nodiscard]] std::uint8_t watchdog_step_code(std::optional<std::string_view> step);

// A text the viewer wrote, as log lines show it: at most 64 bytes, cut
// before a character that would not fit, with control characters escaped.
[[nodiscard]] std::string loggable_viewer_text(std::string_view text);

// The input-event task's last line for the session.
void log_viewer_report_totals(const ViewerReportState& state, std::string_view session);

}  // namespace halvern::core::viewer_report
