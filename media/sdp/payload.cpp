#include "media/sdp/payload.hpp"

#include <algorithm>

namespace pelago::sdp {

namespace {

struct Entry {
    Pt pt;
    Codec codec;
    std::uint32_t clock_rate;
    std::optional<std::uint8_t> channels;
};

bool is_primary_audio(Codec c) { return c <= Codec::Cn; }

// The codec of the first rtpmap with this payload type.
std::optional<Codec> rtpmap_codec(const MediaLine& line, Pt pt) {
    for (const auto& a : line.attrs)
        if (const auto* m = std::get_if<RtpMap>(&a); m && m->pt == pt) return m->codec;
    return std::nullopt;
}

}  // namespace

void apply_format_params(FormatParams& f, const std::vector<FormatParam>& params) {
    for (const auto& p : params) {
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, fmtp::MinPTime>) f.min_p_time = v.value;
                else if constexpr (std::is_same_v<T, fmtp::Stereo>) f.stereo = v.value;
                else if constexpr (std::is_same_v<T, fmtp::SpropStereo>) f.sprop_stereo = v.value;
                else if constexpr (std::is_same_v<T, fmtp::UseInbandFec>) f.use_inband_fec = v.value;
                else if constexpr (std::is_same_v<T, fmtp::UseDtx>) f.use_dtx = v.value;
                else if constexpr (std::is_same_v<T, fmtp::LevelAsymmetryAllowed>) f.level_asymmetry_allowed = v.value;
                else if constexpr (std::is_same_v<T, fmtp::PacketizationMode>) f.packetization_mode = v.value;
                else if constexpr (std::is_same_v<T, fmtp::ProfileLevelId>) f.profile_level_id = v.value;
                else if constexpr (std::is_same_v<T, fmtp::ProfileId>) f.profile_id = v.value;
                else if constexpr (std::is_same_v<T, fmtp::Profile>) f.av1_profile = v.value;
                else if constexpr (std::is_same_v<T, fmtp::LevelIdx>) f.av1_level_idx = v.value;
                else if constexpr (std::is_same_v<T, fmtp::Tier>) f.av1_tier = v.value;
                // The item holds the profile-id (1 to 11); the record the
                // profile number it stands for.
                else if constexpr (std::is_same_v<T, fmtp::H265ProfileTierLevel>)
                    f.h265_ptl = ProfileTierLevel{v.tier, static_cast<std::uint8_t>(v.profile - 1), v.level};
                else if constexpr (std::is_same_v<T, fmtp::H266ProfileTierLevel>)
                    f.h266_ptl = ProfileTierLevel{v.tier, v.profile_index, v.level};
                else if constexpr (std::is_same_v<T, fmtp::SpropMaxDonDiff>) f.sprop_max_don_diff = v.value;
            },
            p);
    }
}

std::vector<PayloadParams> line_payload_params(const MediaLine& line) {
    std::vector<Entry> entries;
    for (const auto& a : line.attrs)
        if (const auto* m = std::get_if<RtpMap>(&a)) entries.push_back({m->pt, m->codec, m->clock_rate, m->channels});
    for (Pt pt : line.pts) {
        bool mapped = std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.pt == pt; });
        if (mapped) continue;
        switch (pt) {
        case 0: entries.push_back({0, Codec::Pcmu, 8000, std::nullopt}); break;
        case 8: entries.push_back({8, Codec::Pcma, 8000, std::nullopt}); break;
        case 9: entries.push_back({9, Codec::G722, 8000, std::nullopt}); break;
        case 13: entries.push_back({13, Codec::Cn, 8000, std::nullopt}); break;
        default: break;
        }
    }
    std::vector<const Fmtp*> fmtps;
    std::vector<const RtcpFb*> fbs;
    for (const auto& a : line.attrs) {
        if (const auto* f = std::get_if<Fmtp>(&a)) fmtps.push_back(f);
        if (const auto* fb = std::get_if<RtcpFb>(&a)) fbs.push_back(fb);
    }

    std::vector<PayloadParams> out;
    for (const Entry& e : entries) {
        PayloadParams r;
        r.pt = e.pt;
        r.spec.codec = e.codec;
        r.spec.clock_rate = e.clock_rate;
        r.spec.channels = e.channels;
        if (e.codec <= Codec::Av1) {
            for (const Fmtp* f : fmtps)
                if (f->pt == e.pt) apply_format_params(r.spec.format, f->params);
            if (e.codec == Codec::G722) {
                // Its SDP clock rate is 8000 by an old convention.
                r.spec.clock_rate = 16000;
                if (e.channels == 1) r.spec.channels.reset();
            }
            if (is_video_codec(e.codec)) r.fb_nack = r.fb_pli = r.fb_fir = r.fb_remb = true;
        } else if (e.codec == Codec::TelephoneEvent) {
            if (std::find(line.pts.begin(), line.pts.end(), e.pt) == line.pts.end()) continue;
            std::vector<const Fmtp*> own;
            for (const Fmtp* f : fmtps)
                if (f->pt == e.pt) own.push_back(f);
            if (own.empty()) {
                r.spec.format.max_event = 16;
            } else if (own.size() == 1 && own[0]->params.size() == 1 &&
                       std::holds_alternative<fmtp::EventRange>(own[0]->params[0])) {
                r.spec.format.max_event = std::get<fmtp::EventRange>(own[0]->params[0]).value;
            } else {
                continue;
            }
        } else {
            continue;  // retransmission, redundancy, null, unknown
        }
        out.push_back(std::move(r));
    }

    for (PayloadParams& r : out) {
        for (const Fmtp* f : fmtps) {
            for (const auto& p : f->params) {
                if (const auto* apt = std::get_if<fmtp::Apt>(&p); apt && apt->value == r.pt) {
                    if (rtpmap_codec(line, f->pt) == Codec::Rtx) r.resend = f->pt;
                }
            }
        }
        if (is_primary_audio(r.spec.codec)) {
            for (const Fmtp* f : fmtps) {
                if (rtpmap_codec(line, f->pt) != Codec::Red) continue;
                for (const auto& p : f->params)
                    if (const auto* red = std::get_if<fmtp::RedPt>(&p); red && red->value == r.pt) r.red = f->pt;
            }
        }
        for (const RtcpFb* fb : fbs) {
            if (fb->pt != r.pt) continue;
            if (fb->value == "nack") r.fb_nack = true;
            else if (fb->value == "nack pli") r.fb_pli = true;
            else if (fb->value == "ccm fir") r.fb_fir = true;
            else if (fb->value == "goog-remb") r.fb_remb = true;
            else if (fb->value == "transport-cc") r.fb_transport_cc = true;
        }
    }
    return out;
}

std::vector<FormatParam> format_params_of(const PayloadParams& record) {
    const FormatParams& f = record.spec.format;
    if (record.spec.codec == Codec::TelephoneEvent) return {fmtp::EventRange{f.max_event.value_or(16)}};
    std::vector<FormatParam> out;
    if (f.min_p_time) out.emplace_back(fmtp::MinPTime{*f.min_p_time});
    if (f.stereo) out.emplace_back(fmtp::Stereo{*f.stereo});
    if (f.sprop_stereo) out.emplace_back(fmtp::SpropStereo{*f.sprop_stereo});
    if (f.use_inband_fec) out.emplace_back(fmtp::UseInbandFec{*f.use_inband_fec});
    if (f.use_dtx) out.emplace_back(fmtp::UseDtx{*f.use_dtx});
    if (f.level_asymmetry_allowed) out.emplace_back(fmtp::LevelAsymmetryAllowed{*f.level_asymmetry_allowed});
    if (f.packetization_mode) out.emplace_back(fmtp::PacketizationMode{*f.packetization_mode});
    if (f.profile_level_id) out.emplace_back(fmtp::ProfileLevelId{*f.profile_level_id});
    if (f.profile_id) out.emplace_back(fmtp::ProfileId{*f.profile_id});
    if (f.av1_profile) out.emplace_back(fmtp::Profile{*f.av1_profile});
    if (f.av1_level_idx) out.emplace_back(fmtp::LevelIdx{*f.av1_level_idx});
    if (f.av1_tier) out.emplace_back(fmtp::Tier{*f.av1_tier});
    if (f.h265_ptl)
        out.emplace_back(fmtp::H265ProfileTierLevel{static_cast<std::uint8_t>(f.h265_ptl->profile + 1),
                                                    f.h265_ptl->tier, f.h265_ptl->level});
    if (f.h266_ptl) out.emplace_back(fmtp::H266ProfileTierLevel{f.h266_ptl->profile, f.h266_ptl->tier, f.h266_ptl->level});
    if (f.sprop_max_don_diff) out.emplace_back(fmtp::SpropMaxDonDiff{*f.sprop_max_don_diff});
    if (f.max_event) out.emplace_back(fmtp::EventRange{*f.max_event});
    return out;
}

}  // namespace pelago::sdp
