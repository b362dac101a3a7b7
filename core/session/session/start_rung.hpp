#pragma once
// Where a session's quality begins, fixed as soon as its encoder exists and
// before any frame is captured: the rung the pipeline starts at, the
// encoder's budget there, the desired bitrate the peer's estimator is told
// and the encoder's quantiser ceiling. Quality control moves them later.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/runtime/channel.hpp"
#include "capture/capturer/pipeline_controls.hpp"
#include "core/quality/quality/policy.hpp"
#include "encode/video_encoder.hpp"
#include "transport/webrtc/peer_messages.hpp"

namespace halvern::core::session {

struct StartRung {
    quality::Rung rung;
    std::uint32_t budget_kbps = 0;
    // Within 600 to 12000.
    std::uint32_t desired_kbps = 0;
    std::optional<float> qp_ceiling;
};

// The prices only: the start rung, its balanced budget on a 1920 x 1080
// picture fitted to it, and the first rung's absorb price as the desired
// bitrate.
[[nodiscard]] StartRung price_start_rung(const quality::QualityPolicy& policy,
                                         std::optional<std::uint32_t> encoder_max_qp);

// Prices the start, writes the rung and the budget into the session's rung
// record, offers `SetBitrate` to the peer without waiting (a refusal is only
// a warning) and logs where the pipeline starts.
StartRung set_start_rung(const quality::QualityPolicy& policy, const encode::VideoEncoder& encoder,
                         capture::PipelineControls& rung_record,
                         base::rt::Sender<transport::webrtc::PeerControl>& peer, std::string_view session);

}  // namespace halvern::core::session
