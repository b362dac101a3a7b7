/*
 * Keeps a session's running summary and turns it into the block that a report carries.
 * count_line_gap works out the time a pipeline line stands for, and pipeline_line books such time
 * on a rung and applies the freeze rule, while other events arrive as episodes, either single
 * moments or begin and end pairs. build_block copies this state under the mutex, adds the
 * pipeline's counters and the session's facts, and hands the result to check_summary, where one
 * bad field costs the whole block. Methods ending in `_locked` expect the caller to hold the
 * mutex; the others here that touch shared state take it themselves.
 */
#include "core/session/summary/summary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "core/state/text/short_id.hpp"

namespace halvern::core::summary {
namespace {

using transport::signaling::wire_text;

constexpr const char* kTarget = "halvern_core::summary";
// Used both as the cap in `tenths` and as the limit in `seconds_ok`, so a time that was capped
// still passes the check. Change them together.
constexpr double kMaxSeconds = 2'592'000;
// Upper edges of the encode time buckets in microseconds, ascending: bucket i runs from edge i-1
// to edge i, and bucket 0 starts at zero. The order has to match the counters' histogram, or the
// percentile is read off the wrong edges.
constexpr std::array<std::uint64_t, 28> kBoundsUs = {
    1'000,  2'000,  3'000,  4'000,  5'000,  6'000,  7'000,  8'000,   9'000,   10'000,  12'000,    14'000,    16'000, 18'000,
    20'000, 25'000, 30'000, 35'000, 40'000, 50'000, 60'000, 80'000, 100'000, 150'000, 200'000, 500'000, 1'000'000, 5'000'000};

// Compares before adding, so the sum stops at the maximum and never wraps to a small number.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
std::uint32_t sat_inc(std::uint32_t a) { return a == UINT32_MAX ? a : a + 1; }
std::string code_text(const std::optional<std::string>& c) { return c ? *c : std::string("-"); }

// Tenths of a second from milliseconds, halves away from zero, capped.
double tenths(std::uint64_t ms) { return std::min(std::round(static_cast<double>(ms) / 100.0) / 10.0, kMaxSeconds); }

// Accepts 1 to 32 bytes of lower-case letters, digits and underscores. The colon is allowed for
// the key fields but not for episode codes.
bool id_bytes(std::string_view s, bool colon) {
    if (s.empty() || s.size() > 32) return false;
    for (char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || (colon && c == ':');
        if (!ok) return false;
    }
    return true;
}

bool seconds_ok(double v) { return std::isfinite(v) && v >= 0 && v <= kMaxSeconds; }

// Counts code points, not bytes, so a profile name in a non-Latin script gets the same 48
// characters as a Latin one.
std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0, pos = 0;
    while (pos < s.size()) {
        (void)base::next_code_point(s, pos);
        ++n;
    }
    return n;
}

}  // namespace

// The cap is the limit check_summary puts on episode times, so an offset made here cannot get the
// block refused.
std::uint64_t capped_at_ms(base::Instant start, base::Instant now) {
    return std::min<std::uint64_t>(base::whole_ms(now - start), SUMMARY_MAX_MS);
}

// With 60 encoded and 4 discarded the line sent 56. When more were discarded than encoded, say 3
// and 5, the answer is 0, where a plain unsigned subtraction would wrap to a huge count.
std::uint64_t line_sent_frames(std::uint64_t encoded_growth, std::uint64_t discarded_growth) {
    return encoded_growth > discarded_growth ? encoded_growth - discarded_growth : 0;
}

// Despite its name this cuts nothing: it logs the tallies gathered since the last such line and
// zeroes them. The cutting is done in count_line_gap. `last_clamp_line` is left alone, as it paces
// the next log line.
void clamp_pipeline_gap(LineClock& clock, std::string_view session, std::uint64_t last_gap_ms, std::string_view why) {
    HLOG_DEBUG(kTarget,
               "summary: pipeline lines further apart than the most one second counts (a stalled process): each "
               "counts at most that, for the rung time and the freeze rule alike",
               {"session", session}, {"clamped", clock.clamped}, {"cut_ms", clock.cut_ms},
               {"last_gap_ms", last_gap_ms}, {"max_ms", MAX_LINE_GAP_MS}, {"why", why});
    clock.clamped = 0;
    clock.cut_ms = 0;
}

// Returns the milliseconds a line counts for and moves `last_line` on. A gap of 1.2346 s counts as
// 1235 ms; one of 5 s counts as MAX_LINE_GAP_MS, and the rest is added to `cut_ms`. Without the
// limit, one stall would book all its time on a rung or as a freeze.
std::uint64_t count_line_gap(LineClock& clock, base::Instant now, std::string_view session) {
    const base::Duration gap = now > clock.last_line ? now - clock.last_line : base::Duration::zero();
    clock.last_line = now;
    const double secs = std::chrono::duration<double>(gap).count();
    if (secs <= 2.0) return static_cast<std::uint64_t>(std::llround(secs * 1000.0));
    const std::uint64_t gap_ms = base::whole_ms(gap);
    clock.clamped = sat_inc(clock.clamped);
    // The subtraction relies on MAX_LINE_GAP_MS being no more than the two seconds tested above; a
    // larger value could wrap it.
    clock.cut_ms = sat_add(clock.cut_ms, gap_ms - MAX_LINE_GAP_MS);
    // The first late line is logged at once, later ones at most every 30 s. Those in between pile
    // up in `clamped` and `cut_ms` and go out with the next line.
    if (!clock.last_clamp_line || now - *clock.last_clamp_line >= std::chrono::seconds(30)) {
        clock.last_clamp_line = now;
        clamp_pipeline_gap(clock, session, gap_ms, "a pipeline line came late");
    }
    return MAX_LINE_GAP_MS;
}

// Finds the bucket where the running count reaches 95% of the total, then interpolates inside it.
// With 90 frames in bucket 0 and 10 in bucket 1 the target is 95, halfway through bucket 1 (1000
// to 2000 us), which gives 1500 us, or 1.5 ms.
std::optional<double> encode_ms_p95(const std::array<std::uint64_t, encode::kEncodeHistogramBuckets>& buckets) {
    std::uint64_t total = 0;
    for (auto c : buckets) total = sat_add(total, c);
    // No frames gives no value, which a reader can tell from a very fast encoder.
    if (total == 0) return std::nullopt;
    const double target = 0.95 * static_cast<double>(total);
    double running = 0;
    for (std::size_t i = 0; i < buckets.size(); ++i) {
        if (buckets[i] == 0) continue;
        const double before = running;
        running += static_cast<double>(buckets[i]);
        if (running < target) continue;
        const double lower = i == 0 ? 0.0 : static_cast<double>(kBoundsUs[i - 1]);
        // A bucket past the last edge has no upper end, so its answer is the last edge itself,
        // 5000.0 ms.
        const double upper = i < kBoundsUs.size() ? static_cast<double>(kBoundsUs[i]) : lower;
        const double f = std::clamp((target - before) / static_cast<double>(buckets[i]), 0.0, 1.0);
        const double us = lower + f * (upper - lower);
        return std::min(std::round(us / 100.0) / 10.0, 60'000.0);
    }
    return std::nullopt;
}

// Returns the path of the first field that breaks a rule, or nothing when the block passes. Absent
// fields pass. A value computed here that can exceed a limit should be capped before it gets this
// far.
std::optional<std::string_view> check_summary(const SessionSummary& b) {
    // Below 2^53 every integer is exact in a double, so these counts survive a reader that keeps
    // numbers as doubles.
    constexpr std::uint64_t k2p53 = std::uint64_t{1} << 53;
    if (b.rung_s) {
        if (b.rung_s->size() > RUNG_CAP) return "summary.rung_s";
        for (const auto& [key, v] : *b.rung_s) {
            const bool digits = key.size() >= 2 && key.size() <= 5 &&
                                std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (!digits || !seconds_ok(v)) return "summary.rung_s";
        }
    }
    if (b.freeze_s && !seconds_ok(*b.freeze_s)) return "summary.freeze_s";
    if (b.episodes) {
        if (b.episodes->size() > EPISODE_CAP) return "summary.episodes";
        // Times of all episodes are checked before any code, so a bad time is named first even if
        // an earlier episode has a bad code. A bad duration is reported under `at_ms` as well.
        for (const auto& e : *b.episodes) {
            if (e.at_ms > SUMMARY_MAX_MS || (e.dur_ms && *e.dur_ms > SUMMARY_MAX_MS)) return "summary.episodes.at_ms";
        }
        for (const auto& e : *b.episodes) {
            if (e.code && !id_bytes(*e.code, false)) return "summary.episodes.code";
        }
    }
    if (b.encode_ms_p95 && !(std::isfinite(*b.encode_ms_p95) && *b.encode_ms_p95 >= 0 && *b.encode_ms_p95 <= 60'000)) {
        return "summary.encode_ms_p95";
    }
    // All five counts share one path, so the refusal does not tell which of them was too large.
    for (const auto& c : {b.episodes_dropped, b.input_blocked_n, b.dropped_rate, b.bytes_socket, b.bytes_relay}) {
        if (c && *c >= k2p53) return "summary.count";
    }
    if (b.input) {
        for (auto v : {b.input->abs, b.input->rel, b.input->buttons, b.input->keys, b.input->text}) {
            if (v >= k2p53) return "summary.input";
        }
    }
    if (b.quality_profile && scalar_count(*b.quality_profile) > 48) return "summary.quality_profile";
    if (b.key_verdict && !id_bytes(*b.key_verdict, true)) return "summary.key_verdict";
    if (b.key_detail && !id_bytes(*b.key_detail, true)) return "summary.key_detail";
    if (b.key_admit && !id_bytes(*b.key_admit, true)) return "summary.key_admit";
    return std::nullopt;
}

// A code that does not convert costs only the code: the episode is still recorded without it.
std::optional<std::string> SummaryState::check_episode_code(EpisodeKind kind, std::optional<std::string_view> code) {
    if (!code) return std::nullopt;
    auto id = text::to_short_id(*code);
    if (!id) {
        HLOG_DEBUG(kTarget, "summary: an episode's code is not a short id; left out", {"session", session_},
                   {"kind", wire_text(kind)}, {"code", *code});
    }
    return id;
}

// The caller holds the mutex. The returned index stays good because the methods here only append
// to the list; when `dropped` is true the index means nothing and must not be kept.
SummaryState::Pushed SummaryState::push_locked(Episode e) {
    if (episodes_.size() < EPISODE_CAP) {
        HLOG_DEBUG(kTarget, "summary: episode", {"session", session_}, {"kind", wire_text(e.kind)}, {"at_ms", e.at_ms},
                   {"dur_ms", e.dur_ms ? std::to_string(*e.dur_ms) : std::string("-")}, {"code", code_text(e.code)},
                   {"n", episodes_.size() + 1});
        episodes_.push_back(std::move(e));
        return {false, episodes_.size() - 1};
    }
    dropped_ = dropped_ == UINT64_MAX ? dropped_ : dropped_ + 1;
    // Only the first drop warns; later ones just raise the count, so a session with many episodes
    // does not flood the log.
    if (dropped_ == 1) {
        HLOG_WARN(kTarget, "summary: the episode cap is reached; the rest are counted in episodes_dropped, not listed",
                  {"session", session_}, {"cap", EPISODE_CAP}, {"kind", wire_text(e.kind)}, {"at_ms", e.at_ms});
    }
    return {true, 0};
}

SummaryState::Pushed SummaryState::push_episode(Episode e) {
    std::lock_guard lock(mutex_);
    return push_locked(std::move(e));
}

void SummaryState::note_episode(base::Instant now, EpisodeKind kind, std::optional<std::string_view> code) {
    const std::uint64_t at = capped_at_ms(start_, now);
    auto id = check_episode_code(kind, code);
    // A single moment: it has no duration and is not open, so build_block does not give it a
    // running one.
    push_episode({kind, at, std::nullopt, std::move(id), false});
}

// The caller holds the mutex. A slot without an index belongs to an episode the cap dropped: it is
// closed, but there is no entry to write a duration to.
void SummaryState::end_locked(std::uint64_t at, EpisodeKind kind, Slot& slot) {
    slot.open = false;
    if (slot.index && *slot.index < episodes_.size()) {
        Episode& e = episodes_[*slot.index];
        e.dur_ms = at > e.at_ms ? at - e.at_ms : 0;
        e.open = false;
        HLOG_DEBUG(kTarget, "summary: episode ended", {"session", session_}, {"kind", wire_text(kind)}, {"at_ms", at},
                   {"dur_ms", *e.dur_ms}, {"code", code_text(e.code)});
    }
    slot.index.reset();
}

// At most one episode of a kind is open at a time, so a second begin first ends the earlier one at
// the same instant, leaving no gap or overlap between them.
void SummaryState::begin_episode(base::Instant now, EpisodeKind kind, std::optional<std::string_view> code) {
    const std::uint64_t at = capped_at_ms(start_, now);
    auto id = check_episode_code(kind, code);
    std::lock_guard lock(mutex_);
    Slot& slot = slot_of(kind);
    if (slot.open) {
        HLOG_DEBUG(kTarget, "summary: an episode began while one of its kind was open; that one ends here",
                   {"session", session_}, {"kind", wire_text(kind)});
        end_locked(at, kind, slot);
    }
    Pushed p = push_locked({kind, at, std::nullopt, std::move(id), true});
    // Opened even when the cap dropped the episode, so that its later end finds a match instead of
    // being logged as an end without a beginning.
    slot.open = true;
    if (!p.dropped) slot.index = p.index;
}

void SummaryState::end_episode(base::Instant now, EpisodeKind kind) {
    const std::uint64_t at = capped_at_ms(start_, now);
    std::lock_guard lock(mutex_);
    Slot& slot = slot_of(kind);
    if (!slot.open) {
        HLOG_DEBUG(kTarget,
                   "summary: an end with no episode of its kind open (it began before the summary could see it): "
                   "nothing to close",
                   {"session", session_}, {"kind", wire_text(kind)});
        return;
    }
    end_locked(at, kind, slot);
}

void SummaryState::flush_pipeline_seconds(std::string_view why) {
    std::lock_guard lock(mutex_);
    HLOG_DEBUG(kTarget, "summary: the last pipeline seconds by kind; only motion seconds count on a rung and in the freeze rule",
               {"session", session_}, {"motion", lines_[0]}, {"still", lines_[1]}, {"hidden", lines_[2]},
               {"held", lines_[3]}, {"counted_ms", counted_ms_}, {"unlisted_ms", unlisted_ms_}, {"why", why});
    // Only the tallies since the last flush go back to zero. The rungs and the freeze total run
    // for the whole session and must not be cleared here.
    lines_ = {};
    total_lines_ = 0;
    counted_ms_ = 0;
    unlisted_ms_ = 0;
}

// Books one line in three steps under one lock: it sorts the line into a kind, adds motion time to
// the rung of its height, and moves the freeze state on. `counted_ms` is taken as given, so any
// limit on it has to be applied by the caller.
void SummaryState::pipeline_line(base::Instant now, std::uint64_t counted_ms, const PipelineLineFacts& f) {
    static constexpr std::string_view kKinds[] = {"motion", "still", "hidden", "held"};
    static constexpr std::string_view kWhy[] = {
        "the PC sent frames at the motion rate to a visible page: counted on the rung in force, and judged by the "
        "freeze rule",
        "fewer frames than the motion rate (a still screen): not counted, not judged",
        "the viewer's page is hidden: not counted, not judged",
        "a background hold is in force: not counted, not judged",
    };
    const std::uint64_t line_at = capped_at_ms(start_, now);
    // flush_pipeline_seconds takes the mutex itself, so the decision is only noted under the lock
    // and carried out after it is released.
    bool flush = false;
    {
        std::lock_guard lock(mutex_);
        // The order sets which reason wins: a held line is held even if its page is hidden too,
        // and neither counts as motion however many frames were sent.
        const Line kind = f.held ? Line::held : f.page_hidden ? Line::hidden
                                       : f.sent_frames >= kMotionFrames ? Line::motion
                                                                         : Line::still;
        const auto k = static_cast<std::size_t>(kind);
        lines_[k] = sat_inc(lines_[k]);
        total_lines_ = sat_inc(total_lines_);
        // A height of 0 is booked under 2. build_block leaves heights below 10 out, so this time
        // is kept in the map but not reported.
        const std::uint32_t height = std::max<std::uint32_t>(f.height, 2);
        if (!first_logged_[k]) {
            first_logged_[k] = true;
            HLOG_DEBUG(kTarget, "summary: the session's first second of this kind", {"session", session_},
                       {"kind", kKinds[k]}, {"sent_frames", f.sent_frames}, {"motion_frames", kMotionFrames},
                       {"page_hidden", f.page_hidden}, {"held", f.held}, {"height", height}, {"secs_ms", counted_ms},
                       {"why", kWhy[k]});
        }
        if (previous_ && *previous_ != kind) {
            HLOG_TRACE(kTarget, "summary: the seconds changed kind", {"session", session_}, {"kind", kKinds[k]},
                       {"was", kKinds[static_cast<std::size_t>(*previous_)]}, {"sent_frames", f.sent_frames},
                       {"height", height});
        }
        previous_ = kind;
        // Counts lines, not clock time, so late lines stretch the interval between flushes.
        flush = total_lines_ == 60;
        if (kind == Line::motion) {
            auto it = rungs_.find(height);
            if (it != rungs_.end()) {
                it->second = sat_add(it->second, counted_ms);
                counted_ms_ = sat_add(counted_ms_, counted_ms);
            } else if (rungs_.size() < RUNG_CAP) {
                // The cap stops new heights only; those already in the map keep growing. Time on
                // the rest goes to `unlisted_ms_`, so it still shows in the flush line.
                rungs_.emplace(height, counted_ms);
                counted_ms_ = sat_add(counted_ms_, counted_ms);
            } else {
                unlisted_ms_ = sat_add(unlisted_ms_, counted_ms);
                if (!rung_cap_said_) {
                    rung_cap_said_ = true;
                    HLOG_DEBUG(kTarget, "summary: more rungs than the contract lists; the motion time on the rest is not listed",
                               {"session", session_}, {"height", height}, {"rungs", rungs_.size()});
                }
            }
        }
        // A line without a reading from the viewer leaves the freeze state as it is: it neither
        // starts, lengthens nor ends one.
        if (f.presented) {
            presented_known_ = true;
            // Until the viewer has presented a first frame, zero presented is just the start of
            // the session and not a freeze.
            if (*f.presented > 0) armed_ = true;
            const bool frozen = armed_ && kind == Line::motion && *f.presented == 0;
            if (frozen) {
                // Counted from the first frozen line, so the total also holds freezes too short to
                // be listed as episodes.
                freeze_total_ = sat_add(freeze_total_, counted_ms);
                if (!freeze_) {
                    // The freeze began when the line's time began, not when the line arrived: a
                    // line at 10,000 ms that counts 1000 starts it at 9000. Near the session's
                    // start it stops at 0.
                    freeze_ = Freeze{line_at > counted_ms ? line_at - counted_ms : 0, counted_ms, {}, false};
                    HLOG_DEBUG(kTarget, "summary: freeze began: frames sent, none presented by the viewer",
                               {"session", session_}, {"at_ms", freeze_->start_ms}, {"sent_frames", f.sent_frames});
                } else {
                    freeze_->length_ms = sat_add(freeze_->length_ms, counted_ms);
                }
                // Listed from 2000 ms on: two lines of 1000 ms reach it, while 999 and 1000 do
                // not.
                if (freeze_->length_ms > 1999) {
                    const std::uint64_t dur = std::min(freeze_->length_ms, SUMMARY_MAX_MS);
                    if (!freeze_->listed_tried) {
                        // Set before the push and whatever its result, so a freeze the cap dropped
                        // is counted as dropped once and not again with each further line.
                        freeze_->listed_tried = true;
                        Pushed p = push_locked({EpisodeKind::Freeze, freeze_->start_ms, dur, std::nullopt, false});
                        freeze_->slot.open = true;
                        if (!p.dropped) freeze_->slot.index = p.index;
                    } else if (freeze_->slot.index && *freeze_->slot.index < episodes_.size()) {
                        // The listed duration follows every frozen line, so the end of a freeze
                        // has nothing left to write.
                        episodes_[*freeze_->slot.index].dur_ms = dur;
                    }
                }
            } else if (freeze_) {
                const char* why = kind == Line::motion  ? "the viewer presented frames again"
                                  : kind == Line::still ? "the PC is sending fewer frames (a still screen)"
                                                        : "the page is hidden or held";
                HLOG_DEBUG(kTarget, "summary: freeze ended", {"session", session_}, {"at_ms", freeze_->start_ms},
                           {"dur_ms", freeze_->length_ms}, {"episode", freeze_->listed_tried}, {"why", why});
                freeze_.reset();
            }
        }
    }
    if (flush) flush_pipeline_seconds("a minute of pipeline seconds");
}

void SummaryState::record_access(std::optional<std::string> profile,
                                 std::optional<transport::signaling::ProfileSource> source,
                                 std::optional<KeyVerdict> verdict) {
    // All three are replaced together under the lock, so a report does not mix one launch's
    // profile with another's verdict. An absent argument clears the earlier value.
    std::lock_guard lock(mutex_);
    profile_ = std::move(profile);
    profile_source_ = source;
    // The session's launch logs the verdict it hands over, once.
    verdict_ = std::move(verdict);
}

// Leaves the totals and the episodes as they are, so periodic reports and the final one can each
// call it. It returns nothing when the checks refuse the block.
std::optional<SessionSummary> SummaryState::build_block(base::Instant now, const encode::PipelineCounters& counters,
                                                        const SessionFacts& facts, bool final_report) {
    SessionSummary b;
    const std::uint64_t now_at = capped_at_ms(start_, now);
    {
        std::lock_guard lock(mutex_);
        std::map<std::string, double> rung_s;
        for (const auto& [h, ms] : rungs_) {
            // Keys must have two to five digits in check_summary, so other heights are left out
            // here; one of them would otherwise cost the whole block.
            if (h >= 10 && h <= 99'999) rung_s.emplace(std::to_string(h), tenths(ms));
        }
        if (!rung_s.empty()) b.rung_s = std::move(rung_s);
        // Absent means the viewer never gave a reading; 0.0 means it did and nothing froze.
        if (presented_known_) b.freeze_s = tenths(freeze_total_);
        std::vector<transport::signaling::SummaryEpisode> list;
        for (const Episode& e : episodes_) {
            std::optional<std::uint64_t> dur = e.dur_ms;
            // An episode still open gets its duration so far, in the copy only: begun at 12,000 ms
            // and reported at 15,000 it shows 3000, and the next report shows more.
            if (e.open) dur = now_at > e.at_ms ? now_at - e.at_ms : 0;
            list.push_back({e.kind, e.at_ms, dur, e.code});
        }
        if (!list.empty()) b.episodes = std::move(list);
        b.episodes_dropped = dropped_;
        b.quality_profile = profile_;
        b.quality_profile_source = profile_source_;
        if (verdict_) {
            b.key_verdict = verdict_->verdict;
            b.key_detail = verdict_->detail;
            b.key_admit = verdict_->admit;
            b.key_mode = verdict_->mode;
        }
    }
    std::array<std::uint64_t, encode::kEncodeHistogramBuckets> hist{};
    // Loaded one by one without ordering, so frames encoded meanwhile may be in some buckets and
    // not in others. The percentile takes its total from this copy, so it still adds up.
    for (std::size_t i = 0; i < hist.size(); ++i) hist[i] = counters.encode_time_histogram[i].load(std::memory_order_relaxed);
    b.encode_ms_p95 = encode_ms_p95(hist);
    b.input = facts.input;
    b.input_path = facts.input_path;
    if (facts.blocked_now) {
        // The counter was already running when the session began, so only its growth is reported:
        // 7 at the start and 10 now gives 3. A counter that fell below its start gives 0.
        b.input_blocked_n = *facts.blocked_now > facts.blocked_at_start ? *facts.blocked_now - facts.blocked_at_start : 0;
    }
    b.capture_mode = facts.capture_mode;
    b.driver = facts.driver;
    b.dropped_rate = facts.dropped_rate;
    b.bytes_socket = facts.bytes_socket;
    b.bytes_relay = facts.bytes_relay;

    if (auto path = check_summary(b)) {
        bool before;
        {
            std::lock_guard lock(mutex_);
            // Sets the flag and learns its old value in one step under the lock, so just one
            // refusal warns and the rest log at debug level.
            before = std::exchange(refused_before_, true);
        }
        if (!before) {
            HLOG_WARN(kTarget, log::format("summary refused by the contract's checks ({}): the report goes without it", *path),
                      {"session", session_});
        } else {
            HLOG_DEBUG(kTarget, log::format("summary still refused: {}", *path));
        }
        if (final_report) HLOG_DEBUG(kTarget, "session summary: none in the final report", {"session", session_});
        return std::nullopt;
    }
    if (final_report) {
        auto opt_text = [](const auto& v) { return v ? std::string(wire_text(*v)) : std::string("-"); };
        std::string rungs = "-";
        if (b.rung_s) {
            rungs.clear();
            for (const auto& [k, v] : *b.rung_s) rungs += fmt::format("{}{}:{:.1f}", rungs.empty() ? "" : ",", k, v);
        }
        // Absent input counts appear as zeros in this log line only; the block itself keeps them
        // absent.
        const auto in = b.input.value_or(transport::signaling::InputCounts{});
        HLOG_DEBUG(kTarget, "session summary (final report)", {"session", session_}, {"duration_ms", facts.duration_ms},
                   {"rung_s", rungs}, {"freeze_s", b.freeze_s ? fmt::format("{:.1f}", *b.freeze_s) : std::string("-")},
                   {"episodes", b.episodes ? b.episodes->size() : 0}, {"episodes_dropped", dropped_},
                   {"encode_ms_p95", b.encode_ms_p95 ? fmt::format("{:.1f}", *b.encode_ms_p95) : std::string("-")},
                   {"input", fmt::format("abs:{},rel:{},buttons:{},keys:{},text:{}", in.abs, in.rel, in.buttons, in.keys,
                                         in.text)},
                   {"input_path", opt_text(b.input_path)},
                   {"input_blocked_n", b.input_blocked_n ? std::to_string(*b.input_blocked_n) : std::string("-")},
                   {"capture_mode", opt_text(b.capture_mode)}, {"driver", opt_text(b.driver)},
                   {"dropped_rate", b.dropped_rate ? std::to_string(*b.dropped_rate) : std::string("-")},
                   {"bytes_socket", b.bytes_socket ? std::to_string(*b.bytes_socket) : std::string("-")},
                   {"bytes_relay", b.bytes_relay ? std::to_string(*b.bytes_relay) : std::string("-")});
    }
    return b;
}

// The accessors return copies made under the lock, so a caller can go through the result while the
// session goes on recording.
std::vector<Episode> SummaryState::episodes() const {
    std::lock_guard lock(mutex_);
    return episodes_;
}
std::uint64_t SummaryState::episodes_dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}
// Raw milliseconds per height, including heights that build_block leaves out.
std::map<std::uint32_t, std::uint64_t> SummaryState::rung_ms() const {
    std::lock_guard lock(mutex_);
    return rungs_;
}
std::uint64_t SummaryState::freeze_ms() const {
    std::lock_guard lock(mutex_);
    return freeze_total_;
}

}  // namespace halvern::core::summary
