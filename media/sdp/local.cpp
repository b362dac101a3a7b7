/*
 * Turns the session's state and its pending changes into a SessionDescription. The data channel,
 * the session's media and the pending additions become sources, which are sorted by m-line index
 * and then each written as one line by as_media_line. Later passes work on the finished lines:
 * a=sctp-init, direction changes, the BUNDLE group with the candidates, and the stream ids. They
 * read the mid, the disabled flag and the msid off those lines, so they have to run after every
 * line is built.
 */
#include "media/sdp/local.hpp"

#include <algorithm>
#include <deque>

#include "media/sdp/payload.hpp"
#include "media/sdp/simulcast.hpp"

namespace pelago::sdp {

namespace {

constexpr std::uint16_t kSctpPort = 5000;
// 256 × 1024 bytes, announced on data-channel lines as a=max-message-size.
constexpr std::uint64_t kMaxMessageSize = 262144;

// Whether a header extension belongs on a media of this kind. The built-in
// kinds carry their own audio and video marks; an unknown URI asks its
// handler, but the placeholder of a URI read from SDP has no answer to give
// and is left out.
bool suits(const Extension& ext, MediaKind kind) {
    if (ext.kind() == ExtensionKind::UnknownUri &&
        (!ext.serializer() || dynamic_cast<const SdpUnknownUri*>(ext.serializer())))
        return false;
    return kind == MediaKind::Video ? ext.is_video() : ext.is_audio();
}

// Slots count from 0 and extension ids from 1, so slot 0 is id 1. An extension that stays keeps
// its id, and one left out leaves a gap: renumbering would break the ids already in use.
ExtensionMap restricted(const ExtensionMap& map, MediaKind kind) {
    ExtensionMap out;
    const auto& slots = map.slots();
    for (std::uint8_t i = 0; i < ExtensionMap::kMaxId; ++i)
        if (slots[i].ext && suits(*slots[i].ext, kind)) out.set(static_cast<std::uint8_t>(i + 1), *slots[i].ext);
    return out;
}

// The audio test leans on the order of Codec's enumerators: whatever is declared up to Cn counts
// as audio, and TelephoneEvent is added by name. Moving or inserting an enumerator there changes
// what audio lines offer.
bool kind_codec(MediaKind kind, Codec c) {
    return kind == MediaKind::Video ? is_video_codec(c) : (c <= Codec::Cn || c == Codec::TelephoneEvent);
}

}  // namespace

Mid MlineSource::mid() const { return media_ ? media_->mid : channel_.mid; }

std::optional<Msid> MlineSource::msid() const {
    // is_data_channel() also holds when media_ is null, so it has to be tested first; the tests
    // after it read through the pointer.
    if (is_data_channel() || media_->disabled || media_->pts.empty()) return std::nullopt;
    return Msid{media_->stream_id, media_->track_id};
}

std::size_t MlineSource::index() const { return media_ ? media_->index : channel_.index; }

// provisional_media sets data_channel but no kind for a pending data channel, so kind alone does
// not tell what the line is.
bool MlineSource::is_video() const { return media_ && !media_->data_channel && media_->kind == MediaKind::Video; }

MediaLine MlineSource::as_media_line(std::vector<MediaAttribute> attrs, const std::vector<SsrcEntry>& ssrcs,
                                     const std::vector<const PayloadParams*>& records) const {
    MediaLine line;
    // Returns before any RTP attribute is written. Such a line has no direction, msid or payload
    // types, its disabled flag stays false, and ssrcs and records are not read.
    if (is_data_channel()) {
        attrs.emplace_back(mid());
        attrs.emplace_back(SctpPort{kSctpPort});
        attrs.emplace_back(MaxMessageSize{kMaxMessageSize});
        line.typ = MediaType(MediaType::Kind::Application);
        line.proto = MediaProto::Sctp;
        line.attrs = std::move(attrs);
        return line;
    }
    const LocalMedia& m = *media_;
    attrs.emplace_back(m.mid);
    const auto& slots = m.extensions.slots();
    for (std::uint8_t i = 0; i < ExtensionMap::kMaxId; ++i)
        if (slots[i].ext && suits(*slots[i].ext, m.kind))
            attrs.emplace_back(ExtMap{static_cast<std::uint8_t>(i + 1), *slots[i].ext});
    attrs.emplace_back(direction_attribute(m.direction));
    // Whether the line gets an msid is known only once the records have been matched, so its place
    // is remembered here. The later insert puts it between the direction and a=rtcp-mux.
    const std::size_t msid_at = attrs.size();
    attrs.emplace_back(RtcpMux{});

    std::vector<Pt> pts;
    // The records set the order of the payload types; m.pts only filters them. A payload type in
    // m.pts without a record is dropped.
    for (const PayloadParams* r : records) {
        if (std::find(m.pts.begin(), m.pts.end(), r->pt) == m.pts.end()) continue;
        // RFC 3551 fixes the RTP clock of G722 at 8000 although it samples at 16 kHz, so the
        // record's own rate is not written. The resend and redundancy rtpmaps below use the same
        // clock.
        const std::uint32_t clock = r->spec.codec == Codec::G722 ? 8000 : r->spec.clock_rate;
        attrs.emplace_back(RtpMap{r->pt, r->spec.codec, clock, r->spec.channels});
        if (r->fb_transport_cc) attrs.emplace_back(RtcpFb{r->pt, "transport-cc"});
        if (r->fb_remb) attrs.emplace_back(RtcpFb{r->pt, "goog-remb"});
        if (r->fb_fir) attrs.emplace_back(RtcpFb{r->pt, "ccm fir"});
        if (r->fb_nack) attrs.emplace_back(RtcpFb{r->pt, "nack"});
        if (r->fb_pli) attrs.emplace_back(RtcpFb{r->pt, "nack pli"});
        if (auto params = format_params_of(*r); !params.empty()) attrs.emplace_back(Fmtp{r->pt, std::move(params)});
        // For payload type 96 with resend 97, this writes an rtx rtpmap for 97 and an fmtp whose
        // apt is 96, which ties the resend stream to its primary.
        if (r->resend) {
            attrs.emplace_back(RtpMap{*r->resend, Codec::Rtx, clock, std::nullopt});
            attrs.emplace_back(Fmtp{*r->resend, {fmtp::Apt{r->pt}}});
        }
        if (r->red) {
            attrs.emplace_back(RtpMap{*r->red, Codec::Red, clock, r->spec.channels});
            attrs.emplace_back(Fmtp{*r->red, {fmtp::RedPt{r->pt}}});
        }
        pts.push_back(r->pt);
        if (r->resend) pts.push_back(*r->resend);
        if (r->red) pts.push_back(*r->red);
    }
    // A line whose payload types match no record has nothing to offer
    // either; it is rejected like a disabled one.
    const bool disabled = m.disabled || m.pts.empty() || pts.empty();
    if (!disabled) attrs.insert(attrs.begin() + static_cast<std::ptrdiff_t>(msid_at), Msid{m.stream_id, m.track_id});

    if (m.simulcast) simulcast_attributes(attrs, *m.simulcast);

    if (!disabled) {
        for (const SsrcEntry& e : ssrcs) {
            // An entry 1000 with resend 2000 gives cname and msid lines for 1000, then the same
            // for 2000. An absent resend is skipped.
            for (std::optional<Ssrc> s : {std::optional<Ssrc>(e.ssrc), e.resend}) {
                if (!s) continue;
                attrs.emplace_back(SsrcLine{*s, "cname", m.cname});
                attrs.emplace_back(SsrcLine{*s, "msid", m.stream_id + " " + m.track_id});
            }
        }
        // The groups follow once all SSRC lines are written. In a FID group the primary comes
        // first and its resend second; swapping them would reverse their roles.
        for (const SsrcEntry& e : ssrcs)
            if (e.resend) attrs.emplace_back(SsrcGroup{"FID", {e.ssrc, *e.resend}});
    }

    line.typ = MediaType(m.kind == MediaKind::Video ? MediaType::Kind::Video : MediaType::Kind::Audio);
    // Settled before payload type 0 may be added below as a filler; worked out after it, the list
    // would never be empty.
    line.disabled = disabled;
    line.proto = MediaProto::Srtp;
    // RFC 3264 section 6: even a rejected line lists a format, and browsers
    // refuse an m-line without one. Payload type 0 is static and needs no
    // rtpmap.
    if (pts.empty()) pts.push_back(0);
    line.pts = std::move(pts);
    line.attrs = std::move(attrs);
    return line;
}

// The addition's SSRCs are not part of the record made here; build_local_description fetches them
// from the change by mid.
std::optional<LocalMedia> provisional_media(const PendingChange& change, std::size_t index) {
    if (const auto* add = std::get_if<pending::AddMedia>(&change)) {
        LocalMedia m;
        m.mid = add->mid;
        m.index = index;
        m.kind = add->kind;
        m.direction = add->direction;
        m.pts = add->pts;
        m.cname = add->cname;
        m.stream_id = add->stream_id;
        m.track_id = add->track_id;
        m.extensions = restricted(add->extensions, add->kind);
        // Without layers in either direction the simulcast stays unset, so no simulcast attributes
        // are written.
        if (!add->send_layers.empty() || !add->recv_layers.empty())
            m.simulcast = Simulcast{simulcast_layers_to_sdp(add->send_layers),
                                    simulcast_layers_to_sdp(add->recv_layers), false};
        return m;
    }
    if (const auto* ch = std::get_if<pending::AddChannel>(&change)) {
        LocalMedia m;
        m.mid = ch->mid;
        m.index = index;
        m.data_channel = true;
        return m;
    }
    return std::nullopt;
}

SessionDescription build_local_description(const SessionState& session, const LocalDescriptionInputs& inputs) {
    const std::vector<PendingChange> none;
    const std::vector<PendingChange>& changes = inputs.pending ? *inputs.pending : none;

    // Sources: the data channel, the session's media, then the pending
    // additions at the indexes after them.
    std::vector<MlineSource> sources;
    const auto channel = session.data_channel();
    if (channel) sources.push_back(MlineSource::of_channel(*channel));
    for (const LocalMedia& m : session.media()) sources.push_back(MlineSource::of_media(m));
    std::deque<LocalMedia> provisional;  // stable addresses for the sources
    for (const PendingChange& c : changes) {
        // With a data channel and two media in the session, the first addition gets index 3 and
        // the next 4. Changes that add no line use up no index.
        if (auto m = provisional_media(c, sources.size())) {
            provisional.push_back(std::move(*m));
            sources.push_back(MlineSource::of_media(provisional.back()));
        }
    }
    // A line's position in media_lines is its m-line index, and an answer has to follow the
    // offer's order. Sources with equal indexes stay as collected.
    std::stable_sort(sources.begin(), sources.end(),
                     [](const MlineSource& a, const MlineSource& b) { return a.index() < b.index(); });

    std::vector<const PayloadParams*> audio, video;
    // A record whose codec fits neither kind lands in neither list, so no line writes it.
    for (const PayloadParams& p : session.payload_params()) {
        if (kind_codec(MediaKind::Video, p.spec.codec)) video.push_back(&p);
        if (kind_codec(MediaKind::Audio, p.spec.codec)) audio.push_back(&p);
    }
    const std::vector<const PayloadParams*> no_records;

    SessionDescription d;
    d.session.id = session.session_id();
    for (const MlineSource& s : sources) {
        std::vector<MediaAttribute> attrs;
        attrs.emplace_back(IceUfrag{inputs.ice_ufrag});
        attrs.emplace_back(IcePwd{inputs.ice_pwd});
        attrs.emplace_back(IceOptions{"trickle"});
        attrs.emplace_back(inputs.fingerprint);
        attrs.emplace_back(inputs.setup);
        std::vector<SsrcEntry> ssrcs;
        const std::vector<const PayloadParams*>* records = &no_records;
        if (!s.is_data_channel()) {
            ssrcs = session.send_streams(s.mid());
            for (const PendingChange& c : changes) {
                if (const auto* add = std::get_if<pending::AddMedia>(&c); add && add->mid == s.mid())
                    ssrcs.insert(ssrcs.end(), add->ssrcs.begin(), add->ssrcs.end());
            }
            records = s.is_video() ? &video : &audio;
        }
        d.media_lines.push_back(s.as_media_line(std::move(attrs), ssrcs, *records));
    }

    if (inputs.sctp_init) {
        for (MediaLine& l : d.media_lines)
            if (l.typ.kind() == MediaType::Kind::Application) l.attrs.emplace_back(SctpInit{*inputs.sctp_init});
    }
    // Runs on finished lines, so it can also change a media added in the same list of changes.
    // With several changes for one mid, the last one wins.
    for (const PendingChange& c : changes) {
        const auto* change = std::get_if<pending::SetDirection>(&c);
        if (!change) continue;
        for (MediaLine& l : d.media_lines) {
            if (l.mid() != change->mid) continue;
            auto dir = std::find_if(l.attrs.begin(), l.attrs.end(), [](const MediaAttribute& a) {
                return std::holds_alternative<SendOnly>(a) || std::holds_alternative<RecvOnly>(a) ||
                       std::holds_alternative<SendRecv>(a) || std::holds_alternative<Inactive>(a);
            });
            // Replaced in place, so the direction keeps its position among the attributes. A
            // data-channel line has none and is left as it is.
            if (dir != l.attrs.end()) l.attrs.replace(dir, direction_attribute(change->direction));
            break;
        }
    }

    // Candidates go on the first bundled line: a browser ignores those of a
    // rejected line outside the group.
    Group bundle{"BUNDLE", {}};
    // Points into d.media_lines, so no line may be added or removed until the candidates are in.
    MediaLine* first_bundled = nullptr;
    for (MediaLine& l : d.media_lines) {
        if (l.disabled) continue;
        bundle.mids.push_back(l.mid());
        if (!first_bundled) first_bundled = &l;
    }
    // With every line rejected the group is empty, and the candidates go on the first line
    // instead.
    if (!first_bundled && !d.media_lines.empty()) first_bundled = &d.media_lines.front();
    if (first_bundled) {
        first_bundled->attrs.insert(first_bundled->attrs.begin(), inputs.candidates.begin(), inputs.candidates.end());
    }

    // The streams of the lines as written: a line rejected for payload
    // types that match no record carries no msid, and its stream is left out.
    MsidSemantic wms{"WMS", {}};
    for (const MediaLine& l : d.media_lines) {
        if (l.disabled) continue;
        for (const MediaAttribute& a : l.attrs) {
            const auto* msid = std::get_if<Msid>(&a);
            // Audio and video of one stream carry the same stream id, which is listed once, in
            // first-seen order.
            if (msid && std::find(wms.stream_ids.begin(), wms.stream_ids.end(), msid->stream_id) == wms.stream_ids.end())
                wms.stream_ids.push_back(msid->stream_id);
        }
    }
    d.session.attrs.emplace_back(std::move(bundle));
    d.session.attrs.emplace_back(ExtmapAllowMixed{});
    d.session.attrs.emplace_back(std::move(wms));
    if (session.ice_lite()) d.session.attrs.emplace_back(IceLite{});
    return d;
}

}  // namespace pelago::sdp
