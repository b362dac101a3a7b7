#pragma once
// H.264 over OpenH264: baseline profile, NAL units of at most 4096 bytes,
// initialised lazily at the first frame's size and re-initialised in place
// when the size changes.

#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.hpp"
#include "capture/capturer/game_status.hpp"
#include "encode/video_encoder.hpp"

class ISVCEncoder;
struct TagEncParamExt;

namespace halvern::encode {

inline constexpr std::uint32_t MAX_ENCODE_WIDTH = 3840;
inline constexpr std::uint32_t MAX_ENCODE_HEIGHT = 2160;
inline constexpr std::uint32_t kMaxNalBytes = 4096;
inline constexpr std::uint32_t kMinTargetKbps = 120;
inline constexpr std::uint32_t kMaxTargetKbps = 12000;
inline constexpr std::uint32_t kEncoderMaxQp = 46;
inline constexpr std::uint32_t kEncoderMinQp = 16;

// The size OpenH264 is given for a frame: within 3840 x 2160 keeping the
// aspect ratio, both sides even and at least 2.
[[nodiscard]] capture::FrameSize encoder_fit_size(std::uint32_t width, std::uint32_t height);

// Half the processors this process may run on, within 1..4.
[[nodiscard]] std::uint16_t encoder_thread_count(unsigned processors);
[[nodiscard]] unsigned affinity_processor_count();

// Fills OpenH264's parameters for one frame size from its defaults.
void fill_encoder_params(TagEncParamExt& params, capture::FrameSize size, std::uint16_t threads);

class H264Encoder final : public VideoEncoder {
public:
    ~H264Encoder() override;
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    [[nodiscard]] static base::Result<std::unique_ptr<H264Encoder>> build();

    base::Result<std::optional<EncoderOutput>> encode(const capture::CapturedFrame& frame) override {
        return encode_frame(frame);
    }
    void request_keyframe() override;
    void retarget(std::uint32_t kbps, std::uint32_t fps) override;
    std::optional<std::uint32_t> stats() override { return read_quantiser(); }
    std::optional<std::uint32_t> max_qp() const override { return kEncoderMaxQp; }

    [[nodiscard]] base::Result<std::optional<EncoderOutput>> encode_frame(const capture::CapturedFrame& frame);
    [[nodiscard]] std::optional<std::uint32_t> read_quantiser();

    // The targets in force (for tests and logs).
    [[nodiscard]] std::uint32_t bitrate_bps() const { return bitrate_bps_; }
    [[nodiscard]] float frame_rate() const { return frame_rate_; }
    [[nodiscard]] std::uint16_t threads() const { return threads_; }
    [[nodiscard]] bool keyframe_wanted() const { return keyframe_wanted_flag_; }

private:
    struct State;
    H264Encoder(ISVCEncoder* api, std::uint16_t threads);
    base::Result<void> take_size(capture::FrameSize size);
    base::Result<void> initialise(capture::FrameSize size);
    void reapply_targets();
    // What one second of frames came to against the target in force.
    void note_output(std::size_t bytes);

    std::unique_ptr<State> state_;
    ISVCEncoder* api_ = nullptr;
    std::optional<capture::FrameSize> initialised_size_;
    std::optional<capture::FrameSize> announced_size_;
    std::uint32_t bitrate_bps_ = 1'500'000;
    float frame_rate_ = 30.0f;
    std::uint32_t intra_period_ = 3000;
    std::uint16_t threads_ = 1;
    bool keyframe_wanted_flag_ = false;
    bool encoded_once_ = false;
    bool reapply_pending_ = false;
    bool clamped_ = false;
    bool stats_warned_ = false;
    // The output of the frames since `output_frames_` last started over,
    // and the seconds in a row whose output overran the target by a tenth
    // or more: the encoder at its coarsest quantiser, unable to come down.
    std::uint64_t output_bits_ = 0;
    std::uint32_t output_frames_ = 0;
    std::uint32_t overrun_seconds_ = 0;
    std::uint64_t last_second_bps_ = 0;
    bool restart_pending_ = false;
};

// The encoder factory handed to the agent at start-up.
[[nodiscard]] base::Result<std::unique_ptr<VideoEncoder>> make_encoder();

}  // namespace halvern::encode
