#pragma once
// One viewer session's encode loop, on its own OS thread: takes the newest
// captured picture, supervises the capture, decides whether the picture is
// encoded or withheld, encodes it and hands the frame to the peer task with a
// blocking send on a channel of two, so that a slow path stalls encoding
// instead of piling frames up.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/time.hpp"
#include "capture/capturer/capture_channel.hpp"
#include "capture/capturer/pipeline_controls.hpp"
#include "core/session/encode_loop/supervisor.hpp"
#include "encode/pipeline_records.hpp"
#include "encode/video_encoder.hpp"

namespace halvern::core::pipeline {

inline constexpr auto RECEIVE_DEADLINE = std::chrono::milliseconds(100);

// The loop's receive seam over the real capture channel.
class CaptureChannelQueue final : public FrameQueue {
public:
    explicit CaptureChannelQueue(capture::CaptureReceiver receiver) : receiver_(std::move(receiver)) {}
    std::optional<capture::CapturedFrame> recv_until(base::Instant deadline) override {
        return receiver_.recv_until(deadline);
    }
    std::optional<capture::CapturedFrame> try_recv() override { return receiver_.try_recv(); }
    std::uint64_t take_evicted() override { return receiver_.take_evicted(); }
    void recycle(std::vector<std::uint8_t> buffer) override { receiver_.recycle(std::move(buffer)); }

private:
    capture::CaptureReceiver receiver_;
};

struct EncodeLoopSetup {
    std::unique_ptr<encode::VideoEncoder> encoder;
    std::unique_ptr<FrameQueue> frames;
    std::optional<encode::FrameSender> frame_sender;
    // Encoded bytes handed to the peer task and not yet written by it.
    std::shared_ptr<std::atomic<std::uint32_t>> frames_in_flight;
    // The transport's NACK total as the peer task keeps it.
    std::shared_ptr<std::atomic<std::uint64_t>> transport_nacks;
    std::shared_ptr<std::atomic<bool>> stop;
    capture::ControlsHandle controls;
    std::shared_ptr<encode::PipelineCounters> counters;
    std::unique_ptr<PipelineSupervisor> supervisor;
    std::shared_ptr<encode::KeyframeAskSlot> asks;
    std::shared_ptr<std::atomic<bool>> keyframe_wanted;
    const base::Clock* clock = &base::system_clock();
    // The program's calibration switch: a line for every encoded frame.
    bool calibrate = false;
};

// The histogram bucket (0..28) of one encode call's duration.
[[nodiscard]] std::size_t encode_time_bucket(std::uint64_t us);

// Adds `bytes` to the in-flight count, held to 32 bits; returns what was
// added, which is what a failed hand-off takes back.
std::uint32_t add_in_flight(std::atomic<std::uint32_t>& in_flight, std::uint64_t bytes);

// Runs until the stop flag, the peer's going or the pipeline's giving up;
// "capture_lost" or "encoder_error" in the last case.
[[nodiscard]] std::optional<std::string> encode_loop(EncodeLoopSetup setup);

}  // namespace halvern::core::pipeline
