#pragma once
// The receiver's word on the path: silence, the round-trip baseline, path
// steps (a longer path, not a queue), drain evidence, real loss, egress
// bursts confirmed as carried, and the receiver brake, a ceiling on the
// encoder budget that the receiver's own reports engage, tighten, hold and
// release.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/quality/quality/clock.hpp"
#include "core/quality/quality/tick_input.hpp"

namespace halvern::core::quality {

struct QualityController;

enum class BrakePhase : std::uint8_t { Engaged, Holding, Releasing };
enum class BrakeCause : std::uint8_t { Loss, Rtt, NoFeedback, Clear, Drain, Resumed };
enum class BrakeEventKind : std::uint8_t { Engaged, Tightened, Released };

[[nodiscard]] std::string_view brake_phase_word(BrakePhase p);   // "engaged"
[[nodiscard]] std::string_view brake_phase_name(BrakePhase p);   // "Engaged"
[[nodiscard]] std::string_view brake_cause_name(BrakeCause c);

struct Brake {
    std::optional<std::uint32_t> rtt_at_cut_ms;
    std::uint32_t cap_kbps = 0;
    bool silence_only = false;
    bool by_loss = false;
    BrakePhase phase = BrakePhase::Engaged;
};

struct BrakeEvent {
    BrakeEventKind kind = BrakeEventKind::Engaged;
    bool fresh = false;
    float loss_pct = 0;
    std::optional<std::uint32_t> rtt_ms;
    std::optional<std::uint32_t> rtt_base_ms;
    std::uint32_t budget_before_kbps = 0;
    std::uint32_t budget_after_kbps = 0;
    BrakeCause cause = BrakeCause::Loss;
};

struct OutageState {
    enum class Kind : std::uint8_t { None, InProgress, Recovering };
    Kind kind = Kind::None;
    TickClock back_for;
};

// Up to 30 round trips with their least.
class RttRing {
public:
    static constexpr std::size_t kSize = 30;
    void push(std::uint32_t rtt) {
        samples_[at_] = rtt;
        at_ = (at_ + 1) % kSize;
        if (count_ < kSize) ++count_;
    }
    void clear() { count_ = at_ = 0; }
    [[nodiscard]] std::size_t count() const { return count_; }
    [[nodiscard]] std::optional<std::uint32_t> least() const {
        if (count_ == 0) return std::nullopt;
        std::uint32_t m = UINT32_MAX;
        for (std::size_t i = 0; i < count_; ++i) m = samples_[i] < m ? samples_[i] : m;
        return m;
    }
    // The ring holding exactly these samples.
    void replace(const std::uint32_t* begin, std::size_t n) {
        clear();
        for (std::size_t i = 0; i < n && i < kSize; ++i) push(begin[i]);
    }

private:
    std::array<std::uint32_t, kSize> samples_{};
    std::size_t count_ = 0;
    std::size_t at_ = 0;
};

// The loss of the last ten fresh reports that did not cut for loss, each
// weighed by what we sent in its interval: what the path loses whatever we
// send. A per-report fraction is no measure of it on its own: a quiet
// screen sends a dozen packets a second, so on a path that loses 5 % most
// reports lose none and the odd one a tenth, and their median was 0.
class LossRing {
public:
    static constexpr std::size_t kSize = 10;
    // Fewer than this and the path's own loss counts as none.
    static constexpr std::size_t kEnough = 5;
    void push(float loss, std::uint32_t sent_kbps) {
        samples_[at_] = {loss, std::max<std::uint32_t>(sent_kbps, 1)};
        at_ = (at_ + 1) % kSize;
        if (count_ < kSize) ++count_;
    }
    void clear() { count_ = at_ = 0; }
    [[nodiscard]] std::size_t count() const { return count_; }
    [[nodiscard]] float mean() const;

private:
    struct Sample {
        float loss = 0;
        std::uint32_t weight = 1;
    };
    std::array<Sample, kSize> samples_{};
    std::size_t count_ = 0;
    std::size_t at_ = 0;
};

// Up to four round trips, oldest first.
struct PathStepRun {
    std::array<std::uint32_t, 4> samples{};
    std::size_t count = 0;
    void push(std::uint32_t rtt) {
        if (count == samples.size()) {
            for (std::size_t i = 1; i < samples.size(); ++i) samples[i - 1] = samples[i];
            --count;
        }
        samples[count++] = rtt;
    }
};

struct ReceiverState {
    // Interval sums fed by every tick.
    std::uint64_t sum_sent = 0, sum_produced = 0, sum_budget = 0;
    std::uint32_t interval_ticks = 0;
    std::uint32_t prev_interval_sent_kbps = 0;
    std::uint32_t interval_sent_kbps = 0;

    bool feedback_seen = false;
    std::uint32_t silent_intervals = 0;
    TickClock silent_for;
    TickClock hold_wake_left;
    bool page_asleep_logged = false;
    bool silence_evidence_noted = false;

    RttRing rtt_window;
    std::optional<std::uint32_t> rtt_base_ms;
    TickClock clean_for = TickClock::none();
    TickClock no_path_queue_for = TickClock::none();
    std::uint32_t inflated_run = 0;

    PathStepRun path_step_run;
    bool path_step_refusal_logged = false;
    // The run's last verdict was "lossy": flat, waiting for its loss to be
    // known as the path's own.
    bool path_step_waits_on_loss = false;

    std::optional<std::uint32_t> drain_ref_ms;
    std::uint32_t drain_evidence_count = 0;
    bool with_report = false;
    bool by_silence = false;

    LossRing loss_window;
    // The last fresh report's loss over the path's own (0 before any).
    float last_excess_loss = 0;
    TickClock since_real_loss = TickClock::none();
    std::optional<std::uint32_t> last_rtt_ms;
    std::optional<float> last_loss_pct;

    std::uint32_t pending_kbps = 0;
    std::uint32_t open_kbps = 0;

    std::optional<std::uint32_t> startup_rtt_min_ms;

    std::optional<Brake> brake;
    std::optional<BrakeEvent> brake_event;
    OutageState outage;
};

void on_receiver_report(QualityController& c, const ReceiverReport& report);
void note_real_loss(QualityController& c, const ReceiverReport& report);
// Whether the reports after a baseline reset come over the path before it
// (an outage on it) or a new one (the transport moved the media).
enum class PathAfterReset { Same, New };
void reset_rtt_baseline(QualityController& c, std::string_view why, PathAfterReset path);
void hold_brake_as_silence(QualityController& c, std::string_view why);
// Every tick: a releasing brake grows back towards the rung's budget.
void grow_releasing_brake(QualityController& c);
// The evidence clocks of the receiver's word, one tick on.
void advance_receiver_clocks(QualityController& c);

// The share of packets the path loses whatever we send, as the brake and
// the mark of real loss discount it: the loss of the recent reports, at
// most the loss that cuts (a path that loses more than that on
// its own is one the brake cannot tell from a full one).
[[nodiscard]] float path_own_loss(const QualityController& c);

// The least loss over the path's own, `own`, by which a report of
// `packets` packets (0: not known) tells of our sending: `line`, or the
// path's own noise on that few packets when it is larger.
[[nodiscard]] float loss_line_over_noise(float line, float own, std::uint32_t packets);

// Whether a report's loss over the path's own, `excess`, at or past
// `line` is the path's answer to our sending rather than one noisy report
// of its own loss: the report before it was past the line too, or the
// transport's feedback already put the estimate under what we delivered.
[[nodiscard]] bool sustained_loss(const QualityController& c, float excess, float line);

// The baseline when the ring holds enough samples.
[[nodiscard]] std::optional<std::uint32_t> rtt_baseline(const QualityController& c);

}  // namespace halvern::core::quality
