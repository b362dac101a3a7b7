#pragma once
// The encoder a session's pipeline holds: one thread at a time, moved
// between threads, released by dropping it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "capture/capturer/captured_frame.hpp"

namespace halvern::encode {

// One frame's H.264 access unit (Annex B, never empty).
struct EncoderOutput {
    std::vector<std::uint8_t> data;
    std::uint64_t capture_ms = 0;
    bool keyframe = false;
};

class VideoEncoder {
public:
    virtual ~VideoEncoder() = default;
    // Nothing when there is no picture to send.
    [[nodiscard]] virtual base::Result<std::optional<EncoderOutput>> encode(const capture::CapturedFrame& frame) = 0;
    // The next `encode` makes an IDR frame.
    virtual void request_keyframe() = 0;
    virtual void retarget(std::uint32_t kbps, std::uint32_t fps) = 0;
    // The average quantiser of the last encoded frame.
    [[nodiscard]] virtual std::optional<std::uint32_t> stats() = 0;
    [[nodiscard]] virtual std::optional<std::uint32_t> max_qp() const = 0;
};

using EncoderFactory = std::function<base::Result<std::unique_ptr<VideoEncoder>>()>;

}  // namespace halvern::encode
