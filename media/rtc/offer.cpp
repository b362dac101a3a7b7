// Offer and answer: the viewer's offer becomes the session's media model,
// payload numbers and header-extension ids, and our answer.

#include <algorithm>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/log/log.hpp"
#include "media/format/codec_match.hpp"
#include "media/format/negotiate.hpp"
#include "media/rtc/offer.hpp"
#include "media/rtc/rtc.hpp"
#include "media/sdp/check.hpp"
#include "media/sdp/local.hpp"
#include "media/sdp/payload.hpp"
#include "media/sdp/simulcast.hpp"
#include "media/sdp/ssrc_info.hpp"
#include "media/sdp/walk.hpp"
#include "media/streams/stream_rx.hpp"

namespace pelago {

namespace {

constexpr const char* kSdpLog = "pelago::change::sdp";
constexpr const char* kMediaLog = "pelago::media";

template <class T, class Attrs>
const T* first_attr(const Attrs& attrs) {
    for (const auto& a : attrs) {
        if (const auto* v = std::get_if<T>(&a)) return v;
    }
    return nullptr;
}

enum class RemoteDirection { SendRecv, RecvOnly, SendOnly, Inactive, None };

RemoteDirection remote_direction(const sdp::MediaLine& line) {
    for (const auto& a : line.attrs) {
        if (std::holds_alternative<sdp::SendRecv>(a)) return RemoteDirection::SendRecv;
        if (std::holds_alternative<sdp::RecvOnly>(a)) return RemoteDirection::RecvOnly;
        if (std::holds_alternative<sdp::SendOnly>(a)) return RemoteDirection::SendOnly;
        if (std::holds_alternative<sdp::Inactive>(a)) return RemoteDirection::Inactive;
    }
    return RemoteDirection::None;
}

Direction local_direction(RemoteDirection d) {
    switch (d) {
    case RemoteDirection::RecvOnly: return Direction::SendOnly;
    case RemoteDirection::SendRecv: return Direction::SendRecv;
    case RemoteDirection::SendOnly: return Direction::RecvOnly;
    default: return Direction::Inactive;
    }
}

bool sends(Direction d) { return d == Direction::SendOnly || d == Direction::SendRecv; }

std::string pts_text(const std::vector<Pt>& pts) {
    std::string out = "[";
    for (std::size_t i = 0; i < pts.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", pts[i]);
    return out + "]";
}

std::string random_id(halvern::base::RandomSource& random) {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::array<std::uint8_t, 16> bytes{};
    if (!random.fill(bytes)) bytes.fill(0);
    std::string out;
    for (auto b : bytes) out += kAlphabet[b % (sizeof(kAlphabet) - 1)];
    return out;
}

std::uint32_t random_u32(halvern::base::RandomSource& random) {
    std::array<std::uint8_t, 4> b{};
    if (!random.fill(b)) return 0;
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

}  // namespace

// A direction that stops our sending drops what waits to be sent.
void set_media_direction(Media& media, Direction d) {
    media.changed_pending = d != media.direction;
    media.direction = d;
    if (d == Direction::RecvOnly || d == Direction::Inactive) {
        media.payload_queue.clear();
        media.last_event_end.reset();
    }
}

void apply_remote_media(Session& session, Media& media, const sdp::MediaLine& line, std::span<const Mid> bundle) {
    const bool in_bundle = std::find(bundle.begin(), bundle.end(), media.mid) != bundle.end();
    if (line.disabled && !in_bundle) {
        if (!media.rejected && !media.remote_pts.empty()) {
            HLOG_DEBUG(kSdpLog, halvern::log::format("Mid ({}) is rejected (port=0, not in BUNDLE), setting to Inactive",
                                            media.mid.text()));
        }
        media.rejected = true;
        set_media_direction(media, Direction::Inactive);
        return;
    }

    const RemoteDirection rd = remote_direction(line);
    switch (rd) {
    case RemoteDirection::SendRecv:
        media.changed_pending = media.direction != Direction::SendRecv;
        media.direction = Direction::SendRecv;
        break;
    case RemoteDirection::RecvOnly:
        media.changed_pending = media.direction != Direction::SendOnly;
        media.direction = Direction::SendOnly;
        break;
    case RemoteDirection::SendOnly: set_media_direction(media, Direction::RecvOnly); break;
    default: set_media_direction(media, Direction::Inactive); break;
    }

    std::vector<Rid> rids;
    for (const auto& a : line.attrs) {
        if (const auto* r = sdp::attr_if<sdp::RidLine>(a)) rids.push_back(Rid::from_str(r->id));
    }
    if (rd == RemoteDirection::RecvOnly || rd == RemoteDirection::SendRecv) {
        media.send_rids = rids.empty() ? std::nullopt : std::optional(rids);
    }
    if (rd == RemoteDirection::SendOnly || rd == RemoteDirection::SendRecv) {
        media.recv_rids = rids.empty() ? std::nullopt : std::optional(rids);
    }

    if (media.remote_pts.empty()) {
        std::vector<Pt> order;
        for (const auto& remote : sdp::line_payload_params(line)) {
            const PayloadParams* best = nullptr;
            unsigned best_score = 0;
            for (const auto& local : session.codec_config) {
                const auto score = match_score(local, remote);
                if (score && (!best || *score >= best_score)) {
                    best = &local;
                    best_score = *score;
                }
            }
            if (best) order.push_back(rd == RemoteDirection::SendOnly ? best->pt : remote.pt);
        }
        if (!order.empty()) {
            media.remote_pts = std::move(order);
            HLOG_DEBUG(kMediaLog,
                       fmt::format("Mid ({}) remote PT order is: {}", media.mid.text(), pts_text(media.remote_pts)));
        }
    }

    ExtensionMap exts;
    for (const auto& a : line.attrs) {
        const auto* e = std::get_if<sdp::ExtMap>(&a);
        if (!e || e->id < 1 || e->id > ExtensionMap::kMaxId) continue;
        const Extension* held = session.extensions.lookup(e->id);
        if (held && *held == e->ext) exts.set(e->id, *held);
    }
    media.extensions = std::move(exts);

    const auto simulcast = sdp::line_simulcast(line);
    if (simulcast && simulcast->is_munged) {
        HLOG_WARN(kMediaLog, "Not supporting simulcast via munging SDP");
    } else if (simulcast && !media.simulcast) {
        const auto layers = [](const sdp::SimulcastGroups& g) {
            std::vector<SimulcastLayer> out;
            for (const auto& l : g.layers) out.push_back({Rid::from_str(l.restriction_id.rid), l.attributes});
            return out;
        };
        media.simulcast = Simulcast{layers(simulcast->recv), layers(simulcast->send)};
        HLOG_DEBUG(kMediaLog, halvern::log::format("Set simulcast: send {} layers, recv {} layers", media.simulcast->send.size(),
                                          media.simulcast->recv.size()));
    }

    if ((rd == RemoteDirection::SendOnly || rd == RemoteDirection::SendRecv) && !simulcast) {
        const auto infos = sdp::ssrc_infos(line);
        for (const auto& info : infos) {
            if (info.repairs) continue;
            HLOG_DEBUG(kSdpLog, halvern::log::format("Adding pre-communicated SSRC: {}", info.ssrc));
            std::optional<Ssrc> rtx;
            for (const auto& other : infos) {
                if (other.repairs == info.ssrc) rtx = other.ssrc;
            }
            // A hostile offer may announce any number of SSRCs: the receive
            // side stops at its cap.
            (void)streams::new_stream_rx(session.rx, session.now, info.ssrc, rtx, MidRid{media.mid, std::nullopt},
                                         !rtx);
        }
    }
}

namespace {

// What the description side reads of the session, over the session itself.
class SessionView final : public sdp::SessionState {
public:
    SessionView(Session& session, bool ice_lite) : session_(session), ice_lite_(ice_lite) { refresh(); }

    std::span<const sdp::LocalMedia> media() const override { return media_; }
    void remove_media(std::size_t position) override {
        const Mid mid = session_.medias.at(position).mid;
        session_.medias[position] = std::move(session_.medias.back());
        session_.medias.pop_back();
        std::erase_if(session_.streams_tx, [&](const auto& e) { return e.second.mid == mid; });
        std::erase_if(session_.rx.streams, [&](const auto& e) { return e.second.midrid.mid == mid; });
        std::erase_if(session_.rx.cache, [&](const auto& e) { return e.second.midrid.mid == mid; });
        session_.rx.wants_nack.reset();
        session_.work.erase(mid);
        refresh();
    }
    std::optional<sdp::DataChannelLine> data_channel() const override {
        if (!session_.app) return std::nullopt;
        return sdp::DataChannelLine{session_.app->mid, session_.app->index};
    }
    std::uint64_t session_id() const override { return session_.id; }
    bool ice_lite() const override { return ice_lite_; }
    std::span<const PayloadParams> payload_params() const override { return session_.codec_config; }
    std::vector<sdp::SsrcEntry> send_streams(const Mid& mid) const override {
        std::vector<sdp::SsrcEntry> out;
        for (const auto& [key, s] : session_.streams_tx) {
            if (s.mid == mid) out.push_back({s.ssrc, s.rtx});
        }
        return out;
    }
    void apply_remote_media(std::size_t position, const sdp::MediaLine& line, std::size_t,
                            std::span<const Mid> bundle) override {
        pelago::apply_remote_media(session_, session_.medias.at(position), line, bundle);
        refresh();
    }

    // Called after the session's media changed outside the view.
    void refresh() {
        media_.clear();
        for (const auto& m : session_.medias) {
            sdp::LocalMedia l;
            l.mid = m.mid;
            l.index = m.index;
            l.kind = m.kind;
            l.disabled = m.rejected;
            l.direction = m.direction;
            l.pts = m.remote_pts;
            l.cname = m.stream_id;
            l.stream_id = m.stream_id;
            l.track_id = m.track_id;
            l.extensions = m.extensions;
            if (m.simulcast) {
                sdp::Simulcast s;
                const auto groups = [](const std::vector<SimulcastLayer>& layers) {
                    sdp::SimulcastGroups g;
                    for (const auto& x : layers) g.layers.push_back({{std::string(x.rid.text()), true}, x.attributes});
                    return g;
                };
                s.send = groups(m.simulcast->send);
                s.recv = groups(m.simulcast->recv);
                l.simulcast = s;
            }
            media_.push_back(std::move(l));
        }
    }

private:
    Session& session_;
    bool ice_lite_;
    std::vector<sdp::LocalMedia> media_;
};

std::expected<void, std::string> add_offered_lines(Session& session, halvern::base::RandomSource& random,
                                                   const std::vector<sdp::NewMediaLine>& lines,
                                                   std::span<const Mid> bundle) {
    for (const auto& [index, line] : lines) {
        const auto kind = line.typ.kind();
        if (kind == sdp::MediaType::Kind::Audio || kind == sdp::MediaType::Kind::Video) {
            Media media;
            media.mid = line.mid();
            media.index = index;
            media.kind = kind == sdp::MediaType::Kind::Audio ? MediaKind::Audio : MediaKind::Video;
            const auto* msid = first_attr<sdp::Msid>(line.attrs);
            if (msid && msid->stream_id != "-") {
                media.stream_id = msid->stream_id;
                media.track_id = msid->track_id;
            } else {
                media.stream_id = random_id(random);
                media.track_id = random_id(random);
            }
            const RemoteDirection rd = remote_direction(line);
            media.direction = line.disabled ? Direction::Inactive : local_direction(rd);
            const bool in_bundle = std::find(bundle.begin(), bundle.end(), media.mid) != bundle.end();
            media.added_pending = in_bundle || !line.disabled;

            const auto remote = sdp::line_payload_params(line);
            if (auto done = update_payload_params(session.codec_config, remote, rd == RemoteDirection::SendOnly);
                !done) {
                return std::unexpected(done.error());
            }
            std::vector<std::pair<std::uint8_t, Extension>> extmaps;
            for (const auto& a : line.attrs) {
                if (const auto* e = std::get_if<sdp::ExtMap>(&a)) extmaps.emplace_back(e->id, e->ext);
            }
            remap_extensions(session.extensions, extmaps);
            const bool was_pending = media.added_pending;
            apply_remote_media(session, media, line, bundle);
            media.added_pending = was_pending;
            media.changed_pending = false;
            session.medias.push_back(std::move(media));
        } else if (kind == sdp::MediaType::Kind::Application) {
            const Mid mid = line.mid();
            if (!session.app) {
                session.app = AppLine{mid, index};
            } else if (session.app->mid == mid && session.app->index != index) {
                return std::unexpected(fmt::format("App index changed {} != {}", index, session.app->index));
            } else if (session.app->mid != mid) {
                return std::unexpected(fmt::format("App mid changed {} != {}", mid.text(), session.app->mid.text()));
            }
        } else {
            return std::unexpected(fmt::format("New m-line is neither media nor channel: {}", line.mid().text()));
        }
    }
    return {};
}

Ssrc fresh_ssrc(const Session& session, halvern::base::RandomSource& random, std::optional<Ssrc> not_this) {
    for (;;) {
        const Ssrc s = random_u32(random);
        if (s == 0 || s == not_this) continue;
        const bool used =
            std::any_of(session.streams_tx.begin(), session.streams_tx.end(),
                        [&](const auto& t) { return t.second.ssrc == s || t.second.rtx == s; }) ||
            std::any_of(session.rx.streams.begin(), session.rx.streams.end(),
                        [&](const auto& r) { return r.second.ssrc == s || r.second.rtx == s; });
        if (!used) return s;
    }
}

}  // namespace

void ensure_send_streams(Session& session, halvern::base::RandomSource& random) {
    for (const auto& media : session.medias) {
        if (!sends(media.direction)) continue;
        std::vector<std::optional<Rid>> layers;
        if (media.simulcast) {
            for (const auto& l : media.simulcast->send) layers.emplace_back(l.rid);
        } else {
            layers.emplace_back(std::nullopt);
        }
        const bool want_rtx = std::any_of(session.codec_config.begin(), session.codec_config.end(), [&](const auto& p) {
            return p.resend &&
                   std::find(media.remote_pts.begin(), media.remote_pts.end(), p.pt) != media.remote_pts.end();
        });
        for (const auto& rid : layers) {
            const bool exists = std::any_of(session.streams_tx.begin(), session.streams_tx.end(), [&](const auto& e) {
                return e.second.mid == media.mid && (!rid || e.second.rid == rid);
            });
            if (exists) continue;
            const Ssrc ssrc = fresh_ssrc(session, random, std::nullopt);
            std::optional<Ssrc> rtx;
            if (want_rtx) rtx = fresh_ssrc(session, random, ssrc);
            streams::StreamTxSettings settings;
            settings.packet_size_limit = session.send_settings.mtu;
            settings.log_session = session.send_settings.log_session;
            auto stream = streams::new_stream_tx(ssrc, rtx, media.mid, rid, settings, random);
            // RFC 3550: the first sequence number is random.
            stream.next_seq_no = random_u32(random) & 0x7fff;
            stream.collects_loss_samples = session.stats;
            // A fresh resend store: 10 slots to start, packets kept 3 s, at
            // most the kind's limit.
            stream.rtx_cache = streams::RtxCache(
                streams::RtxCache::kDefaultMaxAge, streams::RtxCache::kInitialSlots,
                media.kind == MediaKind::Audio ? session.rtx_cache_audio : session.rtx_cache_video);
            session.streams_tx.insert_or_assign(ssrc, std::move(stream));
        }
    }
}

void enable_twcc_feedback(Session& session, const std::vector<sdp::MediaLine>& lines) {
    if (session.twcc_feedback) return;
    if (!session.extensions.id_of(Extension(ExtensionKind::TransportSequenceNumber))) return;
    const bool asked = std::any_of(lines.begin(), lines.end(), [](const sdp::MediaLine& line) {
        const auto params = sdp::line_payload_params(line);
        return std::any_of(params.begin(), params.end(), [](const PayloadParams& p) { return p.fb_transport_cc; });
    });
    if (!asked) return;
    HLOG_DEBUG("pelago::session", "Enable TWCC feedback");
    session.twcc_feedback = true;
}

std::expected<std::optional<std::uint32_t>, RtcError> Rtc::settle_snap(const sdp::SessionDescription& offer,
                                                                      bool& remote_init_accepted) {
    const sdp::MediaLine* app = nullptr;
    for (const auto& line : offer.media_lines) {
        if (line.typ.kind() == sdp::MediaType::Kind::Application) {
            app = &line;
            break;
        }
    }
    std::optional<std::uint32_t> max_message_size;
    const sdp::SctpInit* init = nullptr;
    if (app) {
        if (const auto* m = first_attr<sdp::MaxMessageSize>(app->attrs)) {
            max_message_size = m->value == 0 ? 4294967295u
                                             : static_cast<std::uint32_t>(std::min<std::uint64_t>(m->value, 4294967295u));
        }
        init = first_attr<sdp::SctpInit>(app->attrs);
    }
    const bool started = sctp_.state() != SctpTransportState::Uninited;
    const auto& remote_init = sctp_.remote_snap_chunk();
    if (!init) {
        if (started && remote_init) {
            return std::unexpected(RtcError::remote_sdp("Missing a=sctp-init for established SNAP SCTP association"));
        }
    } else if (started) {
        if (remote_init) {
            if (SctpTransport::sctp_init_value(*remote_init) == init->value) {
                HLOG_DEBUG(kSdpLog, "Remote re-sent expected a=sctp-init for established association");
            } else {
                return std::unexpected(RtcError::remote_sdp("Changed a=sctp-init for existing SCTP association"));
            }
        } else {
            HLOG_DEBUG(kSdpLog, "Ignoring a=sctp-init for non-SNAP established SCTP association");
        }
    } else if (auto bytes = halvern::base::base64_decode(init->value); bytes && !bytes->empty()) {
        sctp_.set_remote_snap_chunk(std::move(*bytes));
        remote_init_accepted = true;
    } else {
        sctp_.clear_snap();
        HLOG_DEBUG(kSdpLog, "Ignoring malformed a=sctp-init");
    }
    return max_message_size;
}

std::expected<sdp::SdpAnswer, RtcError> Rtc::accept_offer(sdp::SdpOffer offer_in) {
    HLOG_DEBUG(kSdpLog, "Accept offer");
    sdp::SessionDescription offer = std::move(offer_in.description);
    const auto& session_attrs = offer.session.attrs;
    if (offer.media_lines.empty()) return std::unexpected(RtcError::remote_sdp("No m-lines in offer"));
    const bool remote_lite = first_attr<sdp::IceLite>(session_attrs) != nullptr;
    if (ice_.ice_lite() && remote_lite) {
        return std::unexpected(RtcError::remote_sdp("Both peers being ICE-Lite not supported"));
    }

    // Remote credentials: the session's pair, else the first line with both.
    std::optional<ice::IceCreds> creds;
    {
        const auto* u = first_attr<sdp::IceUfrag>(session_attrs);
        const auto* p = first_attr<sdp::IcePwd>(session_attrs);
        if (u && p) creds = ice::IceCreds{u->value.str(), p->value.str()};
        for (const auto& line : offer.media_lines) {
            if (creds) break;
            const auto* mu = first_attr<sdp::IceUfrag>(line.attrs);
            const auto* mp = first_attr<sdp::IcePwd>(line.attrs);
            if (mu && mp) creds = ice::IceCreds{mu->value.str(), mp->value.str()};
        }
    }
    if (!creds) return std::unexpected(RtcError::remote_sdp("missing a=ice-ufrag/pwd"));
    ice_.set_remote_credentials(current_time_, *creds);

    std::vector<ice::Candidate> candidates;
    const auto gather = [&](const auto& attrs) {
        for (const auto& a : attrs) {
            const auto* c = sdp::attr_if<sdp::Candidate>(a);
            if (c && std::find(candidates.begin(), candidates.end(), *c) == candidates.end()) candidates.push_back(*c);
        }
    };
    gather(session_attrs);
    for (const auto& line : offer.media_lines) gather(line.attrs);
    for (auto& c : candidates) (void)ice_.add_remote_candidate(current_time_, std::move(c));

    if (!peer_fingerprint_) {
        const sdp::Fingerprint* f = first_attr<sdp::Fingerprint>(session_attrs);
        for (const auto& line : offer.media_lines) {
            if (f) break;
            f = first_attr<sdp::Fingerprint>(line.attrs);
        }
        if (!f) {
            state_ = RtcState::Closed;
            return std::unexpected(RtcError::remote_sdp("missing a=fingerprint"));
        }
        peer_fingerprint_ = *f;
    }

    if (!dtls_client_) ice_.set_controlling(remote_lite);

    const sdp::Setup* setup = first_attr<sdp::Setup>(session_attrs);
    for (const auto& line : offer.media_lines) {
        if (setup) break;
        setup = first_attr<sdp::Setup>(line.attrs);
    }
    if (!setup) HLOG_WARN(kSdpLog, "Missing a=setup line");
    const bool active = setup && *setup == sdp::Setup::Passive;
    if (!dtls_client_) {
        HLOG_DEBUG("pelago", halvern::log::format("DTLS setup is: {}", active));
        if (auto started = start_dtls(active); !started) return std::unexpected(started.error());
    }

    bool remote_init_accepted = false;
    auto max_message_size = settle_snap(offer, remote_init_accepted);
    if (!max_message_size) return std::unexpected(max_message_size.error());

    if (auto checked = sdp::check_session(offer); !checked) return std::unexpected(RtcError::sdp(checked.error()));
    enable_twcc_feedback(session_, offer.media_lines);

    std::vector<Mid> bundle;
    for (const auto& a : session_attrs) {
        const auto* g = std::get_if<sdp::Group>(&a);
        if (g && g->typ == "BUNDLE") {
            bundle = g->mids;
            break;
        }
    }

    SessionView view(session_, ice_.ice_lite());
    auto fresh = sdp::check_mline_order(view, offer);
    if (!fresh) return std::unexpected(RtcError::remote_sdp(fresh.error().text()));
    if (auto added = add_offered_lines(session_, *random_, *fresh, bundle); !added) {
        return std::unexpected(RtcError::remote_sdp(added.error()));
    }
    ensure_send_streams(session_, *random_);
    {
        // The offer is done with; what follows reads the session only.
        sdp::SessionDescription dropped = std::move(offer);
    }

    if (remote_init_accepted && sctp_.state() == SctpTransportState::Uninited && !sctp_.make_local_snap_chunk()) {
        HLOG_WARN(kSdpLog, "Failed to generate SNAP INIT chunk, degrading to non-SNAP");
    }
    if (session_.app) {
        if (auto started = start_sctp(*dtls_client_, sctp_.snap_params(), *max_message_size); !started) {
            return std::unexpected(started.error());
        }
    }

    view.refresh();
    sdp::LocalDescriptionInputs inputs;
    inputs.candidates = ice_.local_candidates();
    inputs.ice_ufrag = ice_.local_credentials().ufrag;
    inputs.ice_pwd = ice_.local_credentials().pass;
    inputs.fingerprint = local_fingerprint_;
    inputs.setup = *dtls_client_ ? sdp::Setup::Active : sdp::Setup::Passive;
    const bool started_plain = sctp_.state() != SctpTransportState::Uninited && !sctp_.remote_snap_chunk();
    if (!started_plain && sctp_.local_snap_chunk()) {
        inputs.sctp_init = SctpTransport::sctp_init_value(*sctp_.local_snap_chunk());
    }
    sdp::SdpAnswer answer{sdp::build_local_description(view, inputs)};
    HLOG_DEBUG(kSdpLog, "Create answer");
    return answer;
}

}  // namespace pelago
