#pragma once
// The playout-delay pair of every video frame a peer writes: at least min_ms,
// at most max_ms of jitter-buffer delay at the viewer. On a clean link frames
// are rendered as soon as they are decodable (0, 50); recurring loss holds them
// for one retransmission's round trip; a Chromium viewer that keeps freezing on
// a smooth path gets a cushion sized from its own jitter-buffer reports.
//
// One controller per peer, owned by the peer task. It keeps no clock, lock or
// thread: every call gets the current monotonic instant from its caller.

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

#include "base/time.hpp"
#include "transport/playout/viewer_report.hpp"

namespace halvern::transport::playout {

enum class PlayoutPhase : std::uint8_t { clean, holding, releasing, cushion };
[[nodiscard]] std::string_view phase_name(PlayoutPhase phase);

// Stages of a careful release (engines other than Chromium).
enum class ReleaseStage : std::uint8_t { following, held, parked };
// "start" for none.
[[nodiscard]] std::string_view stage_name(std::optional<ReleaseStage> stage);

// Why the path is taken to have stopped carrying the picture.
struct OutageSign {
    enum class Kind : std::uint8_t { silence, backlog, freeze };
    Kind kind = Kind::silence;
    // silent_reports, rtt_ms or freeze_ms, by kind.
    std::uint64_t value = 0;
};
[[nodiscard]] std::string_view sign_name(OutageSign::Kind kind);

struct Stall {
    enum class Kind : std::uint8_t { freeze, keyframe_request };
    Kind kind = Kind::keyframe_request;
    std::uint64_t freezes = 1;
    // Average length of the freezes (none for a keyframe request).
    std::optional<std::uint64_t> freeze_ms;
};

struct PlayoutPair {
    std::uint64_t min_ms = 0;
    std::uint64_t max_ms = 50;
    friend bool operator==(const PlayoutPair&, const PlayoutPair&) = default;
};

class PlayoutController {
public:
    using Instant = base::Instant;
    using Duration = base::Duration;

    // One statistics interval of the video stream. loss_fraction is present
    // exactly when a receiver report came in the interval.
    void playout_on_stats(Instant now, std::optional<Duration> rtt, std::optional<float> loss_fraction,
                          std::uint64_t new_nacks);
    // A viewer report: its engine and jitter-buffer target, then its freeze
    // counters (cumulative).
    void note_viewer_engine(Instant now, std::optional<ViewerEngine> engine, std::optional<double> jbuf_target_ms);
    void note_viewer_freezes(Instant now, std::optional<std::uint64_t> freeze_count,
                             std::optional<std::uint64_t> freeze_ms);
    // A viewer's picture-loss indication or full-intra request.
    void note_keyframe_request(Instant now);
    // The media path changed: its round trip says nothing of the new one.
    void forget_round_trip(std::string_view why);
    // The pair for the next video frame written.
    [[nodiscard]] PlayoutPair next_playout_pair(Instant now);
    // Stalls counted in the last 30 s.
    [[nodiscard]] std::uint64_t count_recent_stalls(Instant now) const;
    // The largest gap between written frames in the last 2.5 s.
    [[nodiscard]] std::optional<std::uint64_t> largest_write_gap(Instant now);

    // What the peer task's periodic line reads.
    [[nodiscard]] PlayoutPhase phase() const { return phase_; }
    [[nodiscard]] std::uint64_t target_min_ms() const { return target_min_ms_; }
    [[nodiscard]] PlayoutPair written() const { return {min_ms_, max_ms_}; }
    [[nodiscard]] std::optional<double> viewer_target_ms() const { return viewer_target_ms_; }
    [[nodiscard]] std::optional<std::uint64_t> viewer_report_age_ms(Instant now) const;
    [[nodiscard]] std::optional<ViewerEngine> engine() const { return engine_; }
    [[nodiscard]] std::optional<std::uint64_t> rtt_envelope_rounded_ms() const;
    // The cushion's size when one is on.
    [[nodiscard]] std::optional<std::uint64_t> cushion_ms() const;
    // The open outage's first sign.
    [[nodiscard]] std::optional<OutageSign::Kind> outage_first_sign() const;
    [[nodiscard]] std::optional<ReleaseStage> release_stage() const { return release_stage_; }

private:
    struct Outage {
        std::optional<std::uint64_t> dropped_ms;
        OutageSign first;
        OutageSign last;
        Instant first_at;
        Instant last_at;
        std::uint32_t signs = 0;
        bool receiver_again = false;
        bool viewer_again = false;
    };
    struct Cushion {
        std::uint64_t cushion_ms = 0;
        std::uint64_t stalls_while_on = 0;
        Instant on_since;
        Instant calm_since;
    };
    struct ReleasedCushion {
        std::uint64_t released_size_ms = 0;
        Instant released_at;
    };
    struct Lossy {
        float loss_fraction = 0;
        std::uint64_t new_nacks = 0;
    };
    struct FreezeBase {
        std::uint64_t freezes = 0;
        std::uint64_t freeze_ms = 0;
    };
    struct JitterSample {
        Instant at;
        double target_ms = 0;
    };
    struct StallEntry {
        Instant at;
        Stall stall;
    };
    struct WriteGap {
        Instant at;
        std::uint64_t gap_ms = 0;
    };

    // The round trip and loss.
    [[nodiscard]] std::uint64_t hold_target() const;
    [[nodiscard]] std::uint64_t phase_target_min() const;
    [[nodiscard]] std::uint64_t cushion_in_pair_ms() const;
    [[nodiscard]] bool cushion_in_force() const;
    void note_outage_sign(Instant now, OutageSign sign);
    void check_outage_over(Instant now);
    void log_playout_change(Instant now, PlayoutPhase from, std::uint64_t from_min_ms, std::uint64_t from_max_ms,
                            std::string_view reason, std::string_view text) const;
    // The cushion.
    void note_stall(Instant now, Stall stall);
    void check_calm(Instant now);
    void engage_cushion(Instant now, const Stall& stall, std::optional<ReleasedCushion> relapse);
    void release_uncoverable(Instant now, std::uint64_t uncoverable);
    void push_stall(Instant now, Stall stall);
    void prune_stalls(Instant now);
    void prune_jitter_samples(Instant now);
    void push_uncoverable(Instant now);

    // Round trip.
    std::optional<Duration> rtt_sample_;
    std::optional<double> rtt_envelope_ms_;
    std::optional<Instant> envelope_at_;
    // Loss.
    std::optional<Lossy> last_lossy_;
    std::optional<Instant> last_lossy_at_;
    std::deque<Instant> lossy_ring_;
    // Receiver silence.
    std::uint32_t frames_written_ = 0;
    std::uint32_t silent_reports_ = 0;
    // Viewer.
    std::optional<ViewerEngine> engine_;
    bool engine_conflict_warned_ = false;
    std::optional<FreezeBase> freeze_base_;
    std::optional<double> viewer_target_ms_;
    std::optional<Instant> viewer_target_at_;
    std::deque<JitterSample> jitter_ring_;
    // Stalls and cushion.
    std::deque<StallEntry> stall_ring_;
    std::optional<Instant> last_keyframe_request_at_;
    std::deque<Instant> uncoverable_ring_;
    bool non_chromium_noted_ = false;
    std::optional<Cushion> cushion_;
    std::optional<ReleasedCushion> released_cushion_;
    // Outage.
    std::optional<Outage> outage_;
    std::optional<Instant> last_sign_at_;
    // Frames.
    std::optional<Instant> last_write_at_;
    std::optional<Instant> media_start_at_;
    std::deque<WriteGap> write_gaps_;
    // Pair.
    PlayoutPhase phase_ = PlayoutPhase::clean;
    std::uint64_t target_min_ms_ = 0;
    double min_ = 0.0;
    double max_ = 50.0;
    std::uint64_t min_ms_ = 0;
    std::uint64_t max_ms_ = 50;
    bool ramp_pending_ = false;
    std::optional<ReleaseStage> release_stage_;
    std::optional<Instant> release_started_at_;
    bool parked_announced_ = false;
    std::optional<Instant> clean_since_;
    // Said-once marks of the ring caps.
    bool stall_cap_noted_ = false;
    bool jitter_cap_noted_ = false;
    bool uncoverable_cap_noted_ = false;
};

}  // namespace halvern::transport::playout
