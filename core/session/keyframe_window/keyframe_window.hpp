#pragma once
// Whether a viewer's keyframe request is already answered by a keyframe on
// its way. After every keyframe a window opens as long as the keyframe needs
// to reach the viewer (round trip plus its send time); a request that left
// the viewer before the window's end cannot have seen that keyframe yet and
// is not honoured, unless the path showed trouble around the keyframe
// (NACKs, loss, a silent receiver, a drain, or a path too lossy for the
// keyframe to arrive whole). Encode thread only.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/log/rate_limit.hpp"
#include "base/time.hpp"
#include "encode/pipeline_records.hpp"

namespace halvern::core::keyframe_window {

enum class Evidence : std::uint8_t { nack_live = 0, nack = 1, loss = 2, silence = 3, drain = 4, lossy_path = 5 };
[[nodiscard]] std::string_view evidence_name(Evidence e);

// What the path's gauges showed at one read.
struct PathReading {
    std::uint64_t stats_seq = 0;
    std::uint64_t nack_total = 0;
    // All ones: no receiver report in the interval.
    std::uint32_t loss_bp = UINT32_MAX;
    std::uint64_t frames_encoded = 0;
};

struct KeyframeSent {
    std::uint64_t bytes = 0;
    bool forced = false;
    std::optional<std::uint32_t> rtt_ms;  // when known and not 0
    std::uint32_t drain_kbps = 0;
    std::uint64_t ahead_bytes = 0;
    std::uint64_t transport_nacks = 0;
};

struct Totals {
    std::uint64_t keyframes = 0, honoured = 0, suppressed = 0, joined = 0, after_window = 0, new_episodes = 0,
                  distrusted = 0, distrusted_live = 0, distrusted_honoured = 0;
};

class KeyframeWindow {
public:
    void path_stats(base::Instant now, const PathReading& reading);
    // True when the viewer's pending requests are honoured (a keyframe is
    // then owed); `keyframe_wanted` tells a keyframe is forced anyway.
    bool judge_request(base::Instant now, bool keyframe_wanted, std::optional<encode::KeyframeAskSlot::Pending> asked,
                       std::uint64_t transport_nacks, encode::PipelineCounters& counters);
    void evidence(base::Instant now, Evidence kind, std::uint64_t value = 0);
    void opened(base::Instant now, const KeyframeSent& sent);
    void log_totals() const;

    [[nodiscard]] const Totals& totals() const { return totals_; }
    [[nodiscard]] std::optional<base::Duration> window_length() const {
        if (!window_) return std::nullopt;
        return window_->length;
    }
    [[nodiscard]] bool distrusted() const { return window_ && window_->distrust.has_value(); }

private:
    struct Window {
        std::uint64_t nacks_at_send = 0;
        std::optional<std::pair<Evidence, std::uint64_t>> distrust;
        base::Instant distrusted_at{};
        base::Instant sent{};
        base::Duration length{};
        std::optional<base::Instant> latest_held;
        std::uint64_t bytes = 0;
        std::uint32_t rtt_ms = 0;
        std::string_view rtt_from = "unknown";
        std::uint64_t send_ms = 0;
        std::uint64_t ahead_bytes = 0;
        std::uint32_t drain_kbps = 0;
        bool forced = false;
        std::uint32_t suppressed = 0;
        std::uint32_t silent_run = 0;
        std::uint32_t recent_loss_bp = 0;
        std::uint64_t packets = 0;
    };

    bool read_once_ = false;
    PathReading baseline_;
    std::uint32_t silent_run_ = 0;
    std::array<std::uint32_t, 10> losses_{};
    std::size_t loss_count_ = 0, loss_next_ = 0;
    std::optional<std::uint32_t> remembered_rtt_;
    std::optional<Window> window_;
    Totals totals_;
    // One line a second for each kind of judgement.
    log::RateLimit gate_open_distrusted_{std::chrono::seconds(1)};
    log::RateLimit gate_distrusted_{std::chrono::seconds(1)};
    log::RateLimit gate_not_honoured_{std::chrono::seconds(1)};
    log::RateLimit gate_honoured_distrusted_{std::chrono::seconds(1)};
    log::RateLimit gate_after_{std::chrono::seconds(1)};
};

}  // namespace halvern::core::keyframe_window
