#pragma once
// The summary block of a session's reports: motion time by rung, frozen
// time, the notable episodes, encode speed and the session's input, capture,
// transport and access facts. Gathered while the session runs, built and
// checked against the report contract for every report; a block that fails
// a check is left out whole.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "encode/pipeline_records.hpp"
#include "transport/signaling/messages/agent_records.hpp"

namespace halvern::core::summary {

using transport::signaling::EpisodeKind;
using transport::signaling::SessionSummary;

inline constexpr std::size_t EPISODE_CAP = 100;
inline constexpr std::size_t RUNG_CAP = 16;
inline constexpr std::uint64_t SUMMARY_MAX_MS = 2'592'000'000;
inline constexpr std::uint64_t MAX_LINE_GAP_MS = 2000;
inline constexpr std::uint64_t kMotionFrames = 5;

struct Episode {
    EpisodeKind kind = EpisodeKind::Freeze;
    std::uint64_t at_ms = 0;
    std::optional<std::uint64_t> dur_ms;
    std::optional<std::string> code;
    bool open = false;
};

// Milliseconds from `start` to `now`, zero before it, at most 30 days.
[[nodiscard]] std::uint64_t capped_at_ms(base::Instant start, base::Instant now);

// The control task's clock of pipeline lines.
struct LineClock {
    base::Instant last_line{};
    std::optional<base::Instant> last_clamp_line;
    std::uint32_t clamped = 0;
    std::uint64_t cut_ms = 0;
};

// Steps the clock to `now` and gives the line's counted gap in ms: at most
// 2 s, a longer one clamped and told now and then.
[[nodiscard]] std::uint64_t count_line_gap(LineClock& clock, base::Instant now, std::string_view session);
void clamp_pipeline_gap(LineClock& clock, std::string_view session, std::uint64_t last_gap_ms, std::string_view why);

// The encoded frames of a line: the encoded frames' growth less the frames
// the transport discarded at its hard limit, never below zero.
[[nodiscard]] std::uint64_t line_sent_frames(std::uint64_t encoded_growth, std::uint64_t discarded_growth);

struct PipelineLineFacts {
    std::uint64_t sent_frames = 0;
    bool held = false;         // the control task's hold is in force
    bool page_hidden = false;  // the hold's phase is Grace or Held
    std::uint32_t height = 2;  // the rung's height bound
    std::optional<std::uint64_t> presented;  // the viewer's presented frames since the last line
};

// The report's facts the block carries as they are.
struct SessionFacts {
    std::optional<transport::signaling::InputCounts> input;
    std::optional<transport::signaling::InputPath> input_path;
    std::optional<std::uint64_t> blocked_now;
    std::uint64_t blocked_at_start = 0;
    std::optional<transport::signaling::CaptureMode> capture_mode;
    std::optional<transport::signaling::DriverState> driver;
    std::optional<std::uint64_t> dropped_rate;
    std::optional<std::uint64_t> bytes_socket;
    std::optional<std::uint64_t> bytes_relay;
    std::uint64_t duration_ms = 0;
};

struct KeyVerdict {
    std::string verdict, detail, admit;
    transport::signaling::AdmissionMode mode = transport::signaling::AdmissionMode::Strict;
};

// The 95th percentile of the encode-time histogram in ms (one decimal).
[[nodiscard]] std::optional<double> encode_ms_p95(const std::array<std::uint64_t, encode::kEncodeHistogramBuckets>& buckets);

// The path of the first contract check the block fails, or none.
[[nodiscard]] std::optional<std::string_view> check_summary(const SessionSummary& block);

class SummaryState {
public:
    SummaryState(std::string session, base::Instant start) : session_(std::move(session)), start_(start) {}

    void begin_episode(base::Instant now, EpisodeKind kind, std::optional<std::string_view> code);
    void end_episode(base::Instant now, EpisodeKind kind);
    void note_episode(base::Instant now, EpisodeKind kind, std::optional<std::string_view> code);
    struct Pushed {
        bool dropped = false;
        std::size_t index = 0;
    };
    Pushed push_episode(Episode episode);
    [[nodiscard]] std::optional<std::string> check_episode_code(EpisodeKind kind, std::optional<std::string_view> code);

    // One pipeline line with its counted gap.
    void pipeline_line(base::Instant now, std::uint64_t counted_ms, const PipelineLineFacts& facts);
    void flush_pipeline_seconds(std::string_view why);

    void record_access(std::optional<std::string> profile, std::optional<transport::signaling::ProfileSource> source,
                       std::optional<KeyVerdict> verdict);

    // Steps 2 to 7 of a report's block: built, checked, logged; none when a
    // check failed.
    [[nodiscard]] std::optional<SessionSummary> build_block(base::Instant now, const encode::PipelineCounters& counters,
                                                            const SessionFacts& facts, bool final_report);

    [[nodiscard]] std::vector<Episode> episodes() const;
    [[nodiscard]] std::uint64_t episodes_dropped() const;
    [[nodiscard]] std::map<std::uint32_t, std::uint64_t> rung_ms() const;
    [[nodiscard]] std::uint64_t freeze_ms() const;

private:
    enum class Line : std::uint8_t { motion, still, hidden, held };
    struct Slot {
        bool open = false;
        std::optional<std::size_t> index;  // listed at
    };
    struct Freeze {
        std::uint64_t start_ms = 0;
        std::uint64_t length_ms = 0;
        Slot slot;
        bool listed_tried = false;
    };
    Pushed push_locked(Episode episode);
    void end_locked(std::uint64_t at, EpisodeKind kind, Slot& slot);
    Slot& slot_of(EpisodeKind kind) { return kind == EpisodeKind::Brake ? brake_ : drain_; }

    std::string session_;
    base::Instant start_;
    mutable std::mutex mutex_;
    std::vector<Episode> episodes_;
    std::uint64_t dropped_ = 0;
    Slot brake_, drain_;
    std::optional<Freeze> freeze_;
    std::map<std::uint32_t, std::uint64_t> rungs_;
    std::uint64_t freeze_total_ = 0;
    bool presented_known_ = false;
    bool armed_ = false;
    std::array<std::uint32_t, 4> lines_{};
    std::uint32_t total_lines_ = 0;
    std::uint64_t counted_ms_ = 0, unlisted_ms_ = 0;
    std::optional<Line> previous_;
    std::array<bool, 4> first_logged_{};
    bool rung_cap_said_ = false;
    std::optional<std::string> profile_;
    std::optional<transport::signaling::ProfileSource> profile_source_;
    std::optional<KeyVerdict> verdict_;
    bool refused_before_ = false;
};

}  // namespace halvern::core::summary
