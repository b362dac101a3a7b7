#pragma once
// The records through which a session's encode thread meets the rest of the
// session: the encoded frames it hands to the peer task, the counters and
// gauges the heartbeat, the watchdog and the report read, and the slot
// through which a viewer's keyframe requests reach it.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/runtime/notify.hpp"
#include "base/time.hpp"

namespace halvern::encode {

// One encoded H.264 access unit (Annex B) on its way to the peer task.
struct EncodedFrame {
    std::vector<std::uint8_t> data;
    std::optional<std::uint32_t> qp;
    // The picture's capture time, passed through; the RTP time derives from it.
    std::uint64_t capture_ms = 0;
    bool keyframe = false;
};

inline constexpr std::size_t kFrameChannelCapacity = 2;
inline constexpr std::size_t kEncodeHistogramBuckets = 29;

using FrameSender = base::rt::Sender<EncodedFrame>;
using FrameReceiver = base::rt::Receiver<EncodedFrame>;

// The encode thread's hand-over to the peer task: at most two frames wait;
// the encode thread's send blocks while both places are taken.
[[nodiscard]] inline std::pair<FrameSender, FrameReceiver> frame_channel() {
    return base::rt::channel<EncodedFrame>(kFrameChannelCapacity);
}

struct PipelineCounters {
    std::atomic<std::uint64_t> frames_received{0};
    std::atomic<std::uint64_t> frames_encoded{0};
    std::atomic<std::uint64_t> frames_dropped_stale{0};
    std::atomic<std::uint64_t> frames_encoder_skipped{0};
    std::atomic<std::uint64_t> encoded_bytes{0};
    std::atomic<std::uint64_t> encode_errors{0};
    std::atomic<std::uint64_t> encode_calls{0};
    std::atomic<std::uint64_t> encode_time_sum_us{0};
    std::atomic<std::uint64_t> encode_time_max_us{0};
    std::atomic<std::uint64_t> delta_qp_sum{0};
    std::atomic<std::uint64_t> delta_qp_count{0};
    std::atomic<std::uint64_t> keyframe_bytes{0};
    // Kept by the session's input-event task from the peer's statistics.
    std::atomic<std::uint64_t> nack_total{0};
    std::atomic<std::uint64_t> stats_interval_seq{0};
    std::atomic<std::uint64_t> frames_skipped_by_pacing{0};
    std::atomic<std::uint64_t> frames_withheld_by_queue{0};
    std::atomic<std::uint64_t> frames_withheld_by_drain{0};
    std::atomic<std::uint64_t> viewer_keyframe_requests_suppressed{0};
    std::array<std::atomic<std::uint64_t>, kEncodeHistogramBuckets> encode_time_histogram{};
    std::atomic<std::uint32_t> bandwidth_estimate_kbps{0};
    std::atomic<std::uint32_t> last_keyframe_bytes{0};
    std::atomic<std::uint32_t> encode_width{0};
    std::atomic<std::uint32_t> encode_height{0};
    // All ones or 0: unknown.
    std::atomic<std::uint32_t> rtt_ms{0};
    std::atomic<std::uint32_t> last_interval_loss_bp{0};
    // Kept by quality control: rung changes, and the lowest picture height
    // the session ran at (only ever lowered; 0 until the control task
    // starts it at the start rung's height).
    std::atomic<std::uint64_t> quality_changes{0};
    std::atomic<std::uint32_t> lowest_height{0};

    // Raises the maximum encode time to `us` when it is larger.
    void note_encode_time_max(std::uint64_t us) {
        std::uint64_t seen = encode_time_max_us.load(std::memory_order_relaxed);
        while (us > seen && !encode_time_max_us.compare_exchange_weak(seen, us, std::memory_order_relaxed)) {
        }
    }
};

// The kind of call the watchdog watches.
enum class WatchedCall : std::uint8_t { encode = 0, capture = 1, encoder_creation = 2 };

struct PipelineGauges {
    base::Instant origin = std::chrono::steady_clock::now();
    // Milliseconds since the origin plus one; 0: none yet (or no call running).
    std::atomic<std::uint64_t> last_frame_ms{0};
    std::atomic<std::uint64_t> last_encoded_ms{0};
    std::atomic<std::uint64_t> watched_call_start_ms{0};
    std::atomic<std::uint64_t> pointer_moves{0};
    // Wakes one waiting task when the published pipeline state changes.
    std::shared_ptr<base::rt::Notify> state_changed = std::make_shared<base::rt::Notify>();
    std::atomic<std::uint32_t> restarts{0};
    std::atomic<std::uint32_t> restart_generation{0};
    std::atomic<std::uint8_t> watched_call{0};
    // The published pipeline state (0 ok, 1 restarting, 2 failed) and its
    // cause code plus one (0: none).
    std::atomic<std::uint8_t> state{0};
    std::atomic<std::uint8_t> cause{0};
    // The cause code of the last successful capture restart plus one; 0: none.
    std::atomic<std::uint8_t> last_restart_cause{0};

    // `now` as milliseconds since the origin plus one, saturating.
    [[nodiscard]] std::uint64_t stamp(base::Instant now) const {
        if (now <= origin) return 1;
        std::uint64_t ms = base::whole_ms(now - origin);
        return ms == UINT64_MAX ? ms : ms + 1;
    }
};

// A viewer receiver's keyframe requests (PLI, FIR) since the encode loop last
// took them: the oldest and the newest pending instants and their count.
class KeyframeAskSlot {
public:
    struct Pending {
        base::Instant oldest;
        base::Instant newest;
        std::uint32_t count = 0;
    };

    // Records one request, then sets the ask flag.
    void record(base::Instant now) {
        {
            std::lock_guard lock(mutex_);
            if (!pending_) {
                pending_ = Pending{now, now, 1};
            } else {
                pending_->oldest = std::min(pending_->oldest, now);
                pending_->newest = std::max(pending_->newest, now);
                if (pending_->count != UINT32_MAX) ++pending_->count;
            }
        }
        asked_.store(true, std::memory_order_release);
    }
    // Whether a request was recorded since the last call (clears the flag).
    [[nodiscard]] bool take_flag() { return asked_.exchange(false, std::memory_order_acq_rel); }
    // What is pending, leaving the slot empty.
    [[nodiscard]] std::optional<Pending> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(pending_, std::nullopt);
    }

private:
    std::mutex mutex_;
    std::optional<Pending> pending_;
    std::atomic<bool> asked_{false};
};

}  // namespace halvern::encode
