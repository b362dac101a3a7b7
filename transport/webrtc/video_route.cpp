#include "transport/webrtc/video_route.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "base/log/log.hpp"
#include "transport/playout/settings.hpp"
#include "transport/webrtc/detail/fields.hpp"
#include "transport/webrtc/log_target.hpp"

namespace halvern::transport::webrtc {

namespace {

using pelago::Codec;
using pelago::ExtensionKind;
using playout::PlayoutSettings;

// The codec names of the route's payload lines, in the codec enum's order.
std::string_view route_codec_name(Codec c) {
    constexpr std::string_view names[] = {"Opus", "PCMU", "PCMA", "G722", "CN",  "H264", "H265",   "H266",
                                          "Vp8",  "Vp9",  "Av1",  "Tele", "Rtx", "Red",  "Null", "Unknown"};
    const auto at = static_cast<std::size_t>(c);
    return at < std::size(names) ? names[at] : std::string_view("Unknown");
}

std::string rtx_pt_text(const std::optional<Pt>& pt) { return pt ? std::to_string(*pt) : std::string("-"); }

const MediaLine* first_line(std::span<const MediaLine> lines, const Mid& mid) {
    const auto it = std::find_if(lines.begin(), lines.end(), [&](const MediaLine& l) { return l.mid == mid; });
    return it == lines.end() ? nullptr : &*it;
}

std::optional<std::uint8_t> mapped_id(const MediaLine& line, ExtensionKind kind) {
    return line.extensions.id_of(pelago::Extension(kind));
}

}  // namespace

void log_video_route(PeerRtc& rtc, const Mid& mid) {
    if (!rtc.has_media_writer(mid)) {
        HLOG_DEBUG(kTarget, "no writer for the video m-line: payload types not listed", {"mid", mid.text()});
        return;
    }
    std::vector<pelago::PayloadParams> params;
    rtc.payload_params(mid, params);
    bool h264_rtx_pt = false;
    bool h264_transport_cc = false;
    for (const auto& p : params) {
        HLOG_INFO(kTarget, "negotiated payload type", {"pt", p.pt}, {"codec", route_codec_name(p.spec.codec)},
                  {"rtx_pt", rtx_pt_text(p.resend)}, {"transport_cc", p.fb_transport_cc}, {"nack", p.fb_nack},
                  {"pli", p.fb_pli});
        if (p.spec.codec != Codec::H264) continue;
        h264_rtx_pt = h264_rtx_pt || p.resend.has_value();
        h264_transport_cc = h264_transport_cc || p.fb_transport_cc;
    }
    const std::optional<std::uint32_t> rtx_ssrc = rtc.media_rtx_ssrc(mid);
    const std::optional<std::uint8_t> twcc_ext_id = rtc.extension_id(mid, ExtensionKind::TransportSequenceNumber);

    const bool feedback = h264_transport_cc && twcc_ext_id.has_value();
    const bool rtx = rtx_ssrc.has_value() && h264_rtx_pt;
    if (feedback && rtx) {
        HLOG_INFO(kTarget,
                  "probing available: transport-wide feedback negotiated and RTX padding on the video stream, so the "
                  "estimate can exceed acked traffic",
                  {"rtx_ssrc", detail::or_none(rtx_ssrc)}, {"twcc_ext_id", detail::or_none(twcc_ext_id)});
    } else if (feedback) {
        HLOG_WARN(kTarget,
                  "no RTX on the video m-line: pelago still probes (its clusters go on a non-media SSRC 0 stream) but "
                  "pads nothing else and retransmits nothing, so a lost packet breaks the picture until the next "
                  "keyframe",
                  {"h264_rtx_pt", h264_rtx_pt}, {"rtx_ssrc", detail::or_none(rtx_ssrc)},
                  {"twcc_ext_id", detail::or_none(twcc_ext_id)});
    } else {
        HLOG_WARN(kTarget,
                  "probing unavailable: no transport-wide feedback on the video m-line, so pelago queues no probe and "
                  "the estimate is bounded by acked traffic (acked * 1.5 + 10 kbps) and cannot discover idle capacity",
                  {"h264_rtx_pt", h264_rtx_pt}, {"rtx_ssrc", detail::or_none(rtx_ssrc)},
                  {"twcc_ext_id", detail::or_none(twcc_ext_id)}, {"h264_transport_cc", h264_transport_cc});
    }
}

void log_playout_delay_negotiation(std::span<const MediaLine> lines, const Mid& mid) {
    const MediaLine* line = first_line(lines, mid);
    if (!line) {
        HLOG_DEBUG(kTarget, "no media for the video m-line: extensions not listed", {"mid", mid.text()});
        return;
    }
    const auto playout_delay_ext_id = mapped_id(*line, ExtensionKind::PlayoutDelay);
    const auto video_content_type_ext_id = mapped_id(*line, ExtensionKind::VideoContentType);
    if (playout_delay_ext_id) {
        HLOG_INFO(kTarget,
                  "playout-delay negotiated: the viewer renders frames as soon as they are decodable while the link "
                  "is clean, and is asked to hold them for one retransmission's round trip (at most lossy_max_ms) "
                  "once lossy_reports_to_hold receiver reports in window_s have shown loss; a hold is released fast "
                  "to the clean pair for a Chromium viewer, and for any other at release_ramp_ms_per_s down to "
                  "release_min_floor_ms, where it parks for the rest of the session by design, the max following "
                  "the viewer's jitter-buffer target + release_margin_ms, never below release_max_floor_ms",
                  {"playout_delay_ext_id", detail::or_none(playout_delay_ext_id)},
                  {"video_content_type_ext_id", detail::or_none(video_content_type_ext_id)},
                  {"clean_min_ms", PlayoutSettings::clean_min_ms}, {"clean_max_ms", PlayoutSettings::clean_max_ms},
                  {"lossy_max_ms", PlayoutSettings::lossy_max_ms},
                  {"lossy_reports_to_hold", PlayoutSettings::lossy_reports_to_hold},
                  {"window_s", PlayoutSettings::window_s},
                  {"release_ramp_ms_per_s", PlayoutSettings::release_ramp_ms_per_s},
                  {"release_min_floor_ms", PlayoutSettings::release_min_floor_ms},
                  {"release_margin_ms", PlayoutSettings::release_margin_ms},
                  {"release_max_floor_ms", PlayoutSettings::release_max_floor_ms});
        return;
    }
    HLOG_WARN(kTarget,
              "playout-delay not negotiated: the viewer ignored the extension, so its jitter buffer is unbounded from "
              "here and jbuf_ms reflects Chrome's own policy",
              {"video_content_type_ext_id", detail::or_none(video_content_type_ext_id)});
}

}  // namespace halvern::transport::webrtc
