#pragma once
// The per-session record through which quality control steers capture and
// encoding. Plain 32-bit cells read afresh where used, without a lock; the
// counters are atomic additions.

#include <atomic>
#include <cstdint>
#include <memory>

namespace halvern::capture {

struct PipelineControls {
    // Bytes the peer task's media stack holds queued plus the frames in
    // flight, refreshed by the peer task.
    std::shared_ptr<std::atomic<std::uint32_t>> transport_queued_bytes =
        std::make_shared<std::atomic<std::uint32_t>>(0);
    std::atomic<std::uint32_t> rung_height_bound{0};
    std::atomic<std::uint32_t> rung_frame_rate{0};
    // The last captured source size, written by the capture side.
    std::atomic<std::uint32_t> source_width{0};
    std::atomic<std::uint32_t> source_height{0};
    std::atomic<std::uint32_t> budget_kbps{0};  // 0: none yet
    std::atomic<std::uint32_t> send_queue_age_ms{0};
    std::atomic<std::uint32_t> drain_rate_kbps{0};  // 0: none
    // Capture-side counters: frames that reached a frame handler, and those
    // of them its pacing skipped.
    std::atomic<std::uint32_t> frames_delivered{0};
    std::atomic<std::uint32_t> frames_skipped_by_pacing{0};
    std::atomic<bool> drain{false};
    // Set by quality control every tick: the least bitrate the encoder is
    // asked to keep.
    std::atomic<std::uint32_t> encoder_floor_kbps{0};
    // Frames offered to the encoder and those that came before their pacing
    // slot, taken (swapped to 0) once a second by quality control.
    std::atomic<std::uint32_t> frames_offered{0};
    std::atomic<std::uint32_t> frames_early{0};
    // The encoder's frame dropper, that is the encode loop's rate model, in
    // hundredths (100 is 1.0; at most 10,000): the share of frames it throws
    // away (its over-budget belief) and its buffer's fullness (its level
    // over the threshold).
    std::atomic<std::uint32_t> drop_ratio{0};
    std::atomic<std::uint32_t> fullness{0};
    // The background hold's own flag, shared with it.
    std::shared_ptr<std::atomic<bool>> background_hold = std::make_shared<std::atomic<bool>>(false);

    // The frame-rate interval of the capture's pacing: one second over the
    // rung rate, taken as at least 1.
    [[nodiscard]] std::uint64_t pacing_interval_us() const {
        std::uint32_t fps = rung_frame_rate.load(std::memory_order_relaxed);
        return 1'000'000 / (fps < 1 ? 1 : fps);
    }
    // The height bound frames are scaled under, taken as at least 2.
    [[nodiscard]] std::uint32_t scale_bound() const {
        std::uint32_t b = rung_height_bound.load(std::memory_order_relaxed);
        return b < 2 ? 2 : b;
    }
    void note_source_size(std::uint32_t w, std::uint32_t h) {
        if (w == 0 || h == 0) return;
        source_width.store(w, std::memory_order_relaxed);
        source_height.store(h, std::memory_order_relaxed);
    }
};

using ControlsHandle = std::shared_ptr<PipelineControls>;

}  // namespace halvern::capture
