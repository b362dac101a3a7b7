/*
 * Turns the attributes of one m-line into payload records, and a record's format back into fmtp
 * items. line_payload_params first gathers rtpmap and fmtp lines by payload type, then resolves
 * companions and feedback, and last builds the records, with apply_format_params folding the fmtp
 * items. The passes must stay in that order, since each reads tables that an earlier one has
 * completed. format_params_of goes the other way and works from a finished record alone.
 */
#include "media/sdp/payload.hpp"

#include <array>

namespace pelago::sdp {

namespace {

// A record in the making, from one rtpmap line or one static payload type. Several entries may
// share a payload type, as a repeated rtpmap adds another.
struct Entry {
    Pt pt;
    Codec codec;
    std::uint32_t clock_rate;
    std::optional<std::uint8_t> channels;
};

// Relies on the order in which Codec's enumerators are declared: one inserted before Cn would
// count as primary audio and could be given a red payload type.
bool is_primary_audio(Codec c) { return c <= Codec::Cn; }

}  // namespace

void apply_format_params(FormatParams& f, std::span<const FormatParam> params) {
    // Items that no branch matches fall through silently. Fields without an item keep the value
    // they had, so calling this once per fmtp line accumulates into the same record.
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
    // Per payload type, gathered in one pass each, so that a line of many
    // rtpmap and fmtp lines costs no more than their number.
    constexpr std::size_t kPts = 256;
    std::array<std::optional<Codec>, kPts> codec_of{};  // first rtpmap's codec
    std::array<std::vector<const Fmtp*>, kPts> fmtps_of{};
    std::vector<Entry> entries;
    for (const auto& a : line.attrs) {
        if (const auto* m = std::get_if<RtpMap>(&a)) {
            entries.push_back({m->pt, m->codec, m->clock_rate, m->channels});
            // With two rtpmaps for payload type 96, both become entries, but the first alone
            // decides whether 96 counts as rtx or red below.
            if (!codec_of[m->pt]) codec_of[m->pt] = m->codec;
        } else if (const auto* f = std::get_if<Fmtp>(&a)) {
            fmtps_of[f->pt].push_back(f);
        }
    }
    std::array<bool, kPts> listed{};
    for (Pt pt : line.pts) listed[pt] = true;
    for (Pt pt : line.pts) {
        // An rtpmap overrides the static meaning: payload type 0 mapped to another codec does not
        // also give a Pcmu record.
        if (codec_of[pt]) continue;
        std::optional<Codec> fixed;
        switch (pt) {
        case 0: fixed = Codec::Pcmu; break;
        case 8: fixed = Codec::Pcma; break;
        case 9: fixed = Codec::G722; break;
        case 13: fixed = Codec::Cn; break;
        default: break;
        }
        if (!fixed) continue;
        // codec_of is left unset here, so the rtx and red checks below see rtpmap codecs alone.
        // Payload type 9 enters with 8000 like the others and leaves as 16000 through the G722
        // case.
        entries.push_back({pt, *fixed, 8000, std::nullopt});
    }

    // Companions and feedback, keyed by the payload type they name.
    std::array<std::optional<Pt>, kPts> resend_for{}, red_for{};
    struct Flags {
        bool transport_cc = false, nack = false, pli = false, fir = false, remb = false;
    };
    std::array<Flags, kPts> fb{};
    // Needs the finished codec_of table, because an fmtp line may stand before the rtpmap that
    // makes its payload type rtx or red.
    for (const auto& a : line.attrs) {
        if (const auto* f = std::get_if<Fmtp>(&a)) {
            const bool rtx = codec_of[f->pt] == Codec::Rtx, red = codec_of[f->pt] == Codec::Red;
            if (!rtx && !red) continue;
            for (const auto& p : f->params) {
                // The table is indexed by the payload type being served: with 97 mapped to rtx and
                // apt=96, resend_for[96] becomes 97. A later apt for 96 replaces it.
                if (const auto* apt = std::get_if<fmtp::Apt>(&p); apt && rtx) resend_for[apt->value] = f->pt;
                if (const auto* primary = std::get_if<fmtp::RedPt>(&p); primary && red) red_for[primary->value] = f->pt;
            }
        } else if (const auto* r = std::get_if<RtcpFb>(&a)) {
            Flags& g = fb[r->pt];
            // Values must match in full, so "nack pli" sets pli and leaves nack alone. Other
            // values set nothing.
            if (r->value == "nack") g.nack = true;
            else if (r->value == "nack pli") g.pli = true;
            else if (r->value == "ccm fir") g.fir = true;
            else if (r->value == "goog-remb") g.remb = true;
            else if (r->value == "transport-cc") g.transport_cc = true;
        }
    }

    // Caches the folded fmtp items per payload type. Without it, many rtpmaps repeating one
    // payload type would each walk all of its fmtp lines again.
    std::array<std::optional<FormatParams>, kPts> folded{};
    std::vector<PayloadParams> out;
    for (const Entry& e : entries) {
        PayloadParams r;
        r.pt = e.pt;
        r.spec.codec = e.codec;
        r.spec.clock_rate = e.clock_rate;
        r.spec.channels = e.channels;
        const auto& own = fmtps_of[e.pt];
        // Also relies on Codec's declaration order: codecs up to Av1 are handled as media, and the
        // later ones need a branch of their own or are dropped.
        if (e.codec <= Codec::Av1) {
            if (!folded[e.pt]) {
                FormatParams f;
                for (const Fmtp* x : own) apply_format_params(f, x->params);
                folded[e.pt] = f;
            }
            r.spec.format = *folded[e.pt];
            if (e.codec == Codec::G722) {
                // Its SDP clock rate is 8000 by an old convention.
                r.spec.clock_rate = 16000;
                // A single channel is recorded as no channel count, so a G722 rtpmap with "/1"
                // gives the same spec as one without it.
                if (e.channels == 1) r.spec.channels.reset();
            }
            // Video records get these four whether or not the line has rtcp-fb attributes;
            // transport-cc still has to be listed.
            if (is_video_codec(e.codec)) r.fb_nack = r.fb_pli = r.fb_fir = r.fb_remb = true;
        } else if (e.codec == Codec::TelephoneEvent) {
            // This codec must also appear in the m-line's own payload list; an rtpmap by itself is
            // not enough.
            if (!listed[e.pt]) continue;
            if (own.empty()) {
                // No fmtp line at all means a highest event of 16, the same fallback that
                // format_params_of uses.
                r.spec.format.max_event = 16;
            } else if (own.size() == 1 && own[0]->params.size() == 1 &&
                       std::holds_alternative<fmtp::EventRange>(own[0]->params[0])) {
                r.spec.format.max_event = std::get<fmtp::EventRange>(own[0]->params[0]).value;
            } else {
                // Two fmtp lines, or one with any other content than a single event range, drop
                // the record rather than fall back to 16.
                continue;
            }
        } else {
            continue;  // retransmission, redundancy, null, unknown
        }
        // Companions are looked up by the served payload type, so entries sharing a payload type
        // share its rtx.
        r.resend = resend_for[r.pt];
        if (is_primary_audio(r.spec.codec)) r.red = red_for[r.pt];
        const Flags& g = fb[r.pt];
        // Combined with OR so that the flags already set for video survive when the line lists no
        // feedback.
        r.fb_transport_cc = r.fb_transport_cc || g.transport_cc;
        r.fb_nack = r.fb_nack || g.nack;
        r.fb_pli = r.fb_pli || g.pli;
        r.fb_fir = r.fb_fir || g.fir;
        r.fb_remb = r.fb_remb || g.remb;
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<FormatParam> format_params_of(const PayloadParams& record) {
    const FormatParams& f = record.spec.format;
    // Returns before the general fields, so other format values set on such a record are not
    // written.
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
    // Undoes the shift made on reading: profile 0 in the record is written as profile-id 1. The
    // fmtp item takes profile before tier, while the record is built with tier first.
    if (f.h265_ptl)
        out.emplace_back(fmtp::H265ProfileTierLevel{static_cast<std::uint8_t>(f.h265_ptl->profile + 1),
                                                    f.h265_ptl->tier, f.h265_ptl->level});
    if (f.h266_ptl) out.emplace_back(fmtp::H266ProfileTierLevel{f.h266_ptl->profile, f.h266_ptl->tier, f.h266_ptl->level});
    if (f.sprop_max_don_diff) out.emplace_back(fmtp::SpropMaxDonDiff{*f.sprop_max_don_diff});
    if (f.max_event) out.emplace_back(fmtp::EventRange{*f.max_event});
    return out;
}

}  // namespace pelago::sdp
