/*
 * Turns the quality policy and the encoder's limit into one StartRung, then publishes it: rung and
 * budget to the shared controls, the desired bitrate to the peer. Pricing is kept apart from
 * publishing, so it can be computed without touching either.
 */
#include "core/session/session/start_rung.hpp"

#include <algorithm>
#include <string>

#include "base/log/log.hpp"
#include "core/quality/quality/prices.hpp"
#include "core/session/session/start.hpp"

namespace halvern::core::session {

StartRung price_start_rung(const quality::QualityPolicy& policy, std::optional<std::uint32_t> encoder_max_qp) {
    StartRung out;
    // An index past the end falls back to the last rung: 5 on a ladder of 3 gives 2. The ladder
    // must not be empty, since size() - 1 would wrap.
    const auto index = std::min<std::size_t>(policy.start_rung_index, policy.ladder.size() - 1);
    out.rung = policy.ladder[index];
    out.budget_kbps = quality::start_budget_kbps(policy);
    out.desired_kbps = quality::ladder_ceiling_kbps(policy);
    // An encoder that reports no maximum leaves the ceiling unset, which the log shows as "-".
    if (encoder_max_qp) out.qp_ceiling = static_cast<float>(*encoder_max_qp);
    return out;
}

StartRung set_start_rung(const quality::QualityPolicy& policy, const encode::VideoEncoder& encoder,
                         capture::PipelineControls& rung_record,
                         base::rt::Sender<transport::webrtc::PeerControl>& peer, std::string_view session) {
    StartRung start = price_start_rung(policy, encoder.max_qp());
    // Relaxed stores give no order between the three values, so a concurrent reader may see a new
    // rung height with an old budget.
    rung_record.rung_height_bound.store(start.rung.max_h, std::memory_order_relaxed);
    rung_record.rung_frame_rate.store(start.rung.fps, std::memory_order_relaxed);
    rung_record.budget_kbps.store(start.budget_kbps, std::memory_order_relaxed);

    // A failed send does not stop the start: the returned StartRung still carries the desired
    // bitrate, though the peer was not told of it.
    auto offered = peer.try_send(transport::webrtc::control::SetBitrate{start.desired_kbps});
    if (!offered) {
        HLOG_WARN(kTarget,
                  std::string("bwe probe target not set at session start: ") +
                      std::string(base::rt::to_string(offered.error().why)),
                  {"session", session}, {"desired_kbps", start.desired_kbps});
    }
    HLOG_DEBUG(kTarget, "session pipeline starting at the top of the ladder", {"session", session},
               {"rung", quality::rung_text(start.rung)}, {"budget_kbps", start.budget_kbps},
               {"desired_kbps", start.desired_kbps},
               {"qp_ceiling", start.qp_ceiling ? std::to_string(static_cast<int>(*start.qp_ceiling)) : std::string("-")});
    return start;
}

}  // namespace halvern::core::session
