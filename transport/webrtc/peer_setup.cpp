// The peer set-up: one admitted offer becomes a running peer, in a fixed
// order of steps, with the answer for the viewer.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "media/format/codec_match.hpp"
#include "media/sdp/limits.hpp"
#include "media/sdp/parse.hpp"
#include "media/sdp/write.hpp"
#include "transport/webrtc/log_target.hpp"
#include "transport/webrtc/peer_steering.hpp"
#include "transport/webrtc/peer_task.hpp"
#include "transport/webrtc/sdp_reading.hpp"

namespace halvern::transport::webrtc {

namespace {

constexpr double kStartEstimateBps = 600'000;
constexpr double kDesiredBps = 2'500'000;

std::string address_list(const std::vector<IpAddr>& ips) {
    std::vector<std::string> texts;
    texts.reserve(ips.size());
    for (const auto& ip : ips) texts.push_back(ip.to_string());
    return fmt::format("[{}]", fmt::join(texts, ", "));
}

std::string ice_timing_debug(const IceTiming& t) {
    return fmt::format("IceTiming {{ initial_rto: {}ms, max_rto: {}ms, retransmits: {} }}",
                       std::chrono::duration_cast<std::chrono::milliseconds>(t.initial_rto).count(),
                       std::chrono::duration_cast<std::chrono::milliseconds>(t.max_rto).count(), t.retransmits);
}

pelago::RtcConfig peer_rtc_config(const PeerOptions& options) {
    pelago::RtcConfig config;
    config.codec_config.clear();
    pelago::retain_codec_config(config.codec_config);
    config.bwe_start_bitrate = kStartEstimateBps;
    config.stats_interval = std::chrono::seconds(1);
    config.extensions.set(5, pelago::Extension(pelago::ExtensionKind::PlayoutDelay));
    config.extensions.set(6, pelago::Extension(pelago::ExtensionKind::VideoContentType));
    config.fingerprint_verification = true;
    config.raw_packet_mirror = true;
    HLOG_DEBUG(kTarget, "pelago config for the peer: the viewer's DTLS certificate is held to its offer's fingerprint",
               {"fingerprint_verification", true});
    if (options.ice_timing) {
        const IceTiming& t = *options.ice_timing;
        HLOG_DEBUG(kTarget, "ICE check schedule overridden by the caller", {"t", ice_timing_debug(t)});
        config.ice_max_retransmits = static_cast<unsigned>(t.retransmits);
        config.ice_initial_rto = t.initial_rto;
        config.ice_max_rto = t.max_rto;
    }
    return config;
}

}  // namespace

std::string_view answer_dtls_role(std::string_view answer) {
    std::size_t at = 0;
    while (at < answer.size()) {
        std::size_t end = answer.find('\n', at);
        if (end == std::string_view::npos) end = answer.size();
        std::string_view line = answer.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with("a=setup:")) {
            const auto rest = line.substr(8);
            if (rest == "passive") return "server";
            if (rest == "active") return "client";
            return "unknown";
        }
        at = end + 1;
    }
    return "unknown";
}

base::rt::Awaitable<base::Result<PeerHandles>> start_webrtc_peer(PeerEnvironment env, std::string_view offer,
                                                                socket::PeerSocket socket, std::uint16_t port,
                                                                std::vector<std::string> stun_servers,
                                                                PeerOptions options) {
    // An offer past any browser's size is refused before any reader sees it.
    if (auto over = pelago::sdp::description_over_limits(offer)) {
        co_return base::fail(base::Error(*over).context("parse SDP offer"));
    }
    // 1. The timer hold travels with the peer.
    auto timer_hold = transport::timer::raise_timer_resolution("webrtc peer", env.timer_book);
    // 2. A host's socket may relay.
    const std::optional<SocketAddr> relayed = socket.is_host() ? socket.relayed_addr() : std::nullopt;
    // 3. The shaper is only reported; its handle goes at the end of the set-up.
    if (options.link_shaper) HLOG_DEBUG(kTarget, "peer socket is behind the bench link shaper", {"port", port});
    const HostAddresses hosts = settle_host_addresses(options.host_ips, relayed, port);
    HLOG_DEBUG(kTarget, "peer socket bound; the viewer's offer", {"port", port}, {"base", hosts.base_ip.to_string()},
               {"local_ips", address_list(hosts.host_ips)},
               {"stun_servers", fmt::format("[{}]", fmt::join(stun_servers, ", "))}, {"offer", summarize_sdp(offer)});
    // 5. Fixed for the peer's life: raising the level later adds no trace.
    const bool trace_rtx = log::enabled(log::Level::Debug, kTarget);
    HLOG_DEBUG(kTarget,
               "pelago's raw-packet mirror on for this peer: the NACK count for the keyframe window always, the "
               "retransmission trace only at debug (trace_rtx)",
               {"trace_rtx", trace_rtx});
    // 6, 7. The session, with the estimator asked for the starting target.
    auto made = make_pelago_rtc(peer_rtc_config(options), env.timers.clock(), env.random);
    if (!made) co_return base::fail(base::Error(made.error().text()).context("create pelago session"));
    std::unique_ptr<PeerRtc> rtc = std::move(*made);
    if (rtc->has_bandwidth_estimator()) rtc->set_desired_bitrate(kDesiredBps);

    // 8. Local candidates.
    const OfferLocalCandidate offer_local = [&rtc](pelago::ice::Candidate c) {
        return rtc->offer_local_candidate(std::move(c));
    };
    auto public_host = offer_local_candidates(hosts, port, offer_local);
    if (!public_host) co_return base::fail(std::move(public_host.error()));

    // The agent's own addresses.
    std::vector<IpAddr> own_addresses = hosts.host_ips;
    if (std::find(own_addresses.begin(), own_addresses.end(), hosts.base_ip) == own_addresses.end()) {
        own_addresses.push_back(hosts.base_ip);
    }

    // 10. The offer's candidates, then the answer's wait.
    const OfferCandidates offered = parse_offer_candidates(offer);
    log_offer_candidates(offered, "offer");
    ViewerCandidates mix;
    mix.current_ufrag = sdp_ice_ufrag(offer);
    start_mix_from_offer(mix, offered);
    SrflxWaitInput wait_input{offer,       stun_servers, relayed.has_value(), *public_host, options.srflx_wait,
                              own_addresses, hosts.base_ip, port};
    SrflxWaitContext wait_ctx{socket, offer_local, env.executor, env.pool, env.timers,
                              stun::TransactionIds(env.timers.clock(), env.random)};
    SrflxWaitOutcome waited = co_await wait_for_answer_srflx(std::move(wait_input), mix, std::move(wait_ctx));

    // 11-13. Parse, accept, write.
    auto parsed = pelago::sdp::parse_sdp(offer);
    if (!parsed) co_return base::fail(base::Error(parsed.error().text()).context("parse SDP offer"));
    auto accepted = rtc->accept_offer(std::move(*parsed));
    if (!accepted) co_return base::fail(base::Error(accepted.error().text()).context("accept offer"));
    std::string answer = pelago::sdp::write_sdp(accepted->description);
    if (options.host_hooks) {
        auto rewritten = options.host_hooks->rewrite_answer(std::move(answer), hosts.local_addr);
        if (!rewritten) co_return base::fail(std::move(rewritten.error()));
        answer = std::move(*rewritten);
    }
    const std::string_view dtls_role = answer_dtls_role(answer);
    HLOG_DEBUG(kTarget, "offer accepted; the answer", {"bytes", answer.size()}, {"answer", summarize_sdp(answer)},
               {"dtls_role", dtls_role});
    if (waited.discovery) waited.discovery->first_mid = sdp_first_mid(answer);

    // 18. Shared values and channels.
    auto gauges = std::make_shared<PeerGauges>();
    auto path_slot = std::make_shared<PeerPathSlot>();
    auto [frames_tx, frames_rx] = base::rt::channel<EncodedFrame>(kFrameCapacity);
    SignalQueue signals = make_signal_queue(kSignalCapacity);
    auto [control_tx, control_rx] = base::rt::channel<PeerControl>(kPeerControlCapacity);
    auto close_flag = std::make_shared<base::rt::Watch<bool>>(false);
    auto [events_tx, events_rx] = base::rt::channel<PeerEvent>(kPeerEventCapacity);

    // 19. The state.
    auto state = std::make_unique<PeerState>(env, std::move(rtc), std::move(socket));
    PeerState& s = *state;
    s.hooks = std::move(options.host_hooks);
    s.timer_hold = std::move(timer_hold);
    s.send_pair_watch = options.send_pair_watch;
    s.addresses = PeerAddresses{hosts.base_ip, port, hosts.local_addr, std::move(own_addresses), *public_host};
    s.stun.stun_servers = std::move(stun_servers);
    s.stun.local_srflx = waited.local_srflx;
    s.stun.discovery = std::move(waited.discovery);
    s.stun.hold_clock = std::move(waited.hold_clock);
    s.stun.hold_budget = options.srflx_wait;
    s.candidates = std::move(mix);
    s.link.started_at = env.timers.now();
    s.link.dtls_role = std::string(dtls_role);
    // Binding requests count as the viewer's only when they name our fragment.
    s.paths.traffic.local_ufrag = sdp_ice_ufrag(answer);
    s.grace.grace_visible = options.grace_visible;
    s.grace.grace_hidden = options.grace_hidden;
    s.media.trace_rtx = trace_rtx;
    if (trace_rtx) s.media.rtx_trace.emplace();
    s.frame_hold.estimate_kbps = 600;
    s.mdns_book = std::make_shared<MdnsBook>();
    s.signal_sender = signals.handle;
    s.gauges = gauges;
    s.peer_path = path_slot;
    s.signal_counters = signals.peer.counters;
    s.turn.window.window_start = s.link.started_at;
    s.turn.next_timeout = s.link.started_at;

    PeerChannels channels{std::move(frames_rx), std::move(signals.peer), std::move(control_rx), close_flag->subscribe(),
                          events_tx};

    // 20. The offer's mDNS candidates.
    for (const auto& m : offered.mdns) add_offer_mdns_candidate(s, m);

    // 21. The task.
    auto counters = signals.handle.counters;
    auto task = base::rt::spawn(env.executor, "halvern-webrtc-peer", run_peer(std::move(state), std::move(channels)));
    PeerHandles handles{std::move(answer),
                        std::move(frames_tx),
                        std::move(signals.handle),
                        std::move(counters),
                        std::move(control_tx),
                        PeerCloser(std::move(close_flag)),
                        std::move(events_rx),
                        std::move(gauges),
                        std::move(path_slot),
                        std::move(task)};
    co_return handles;
}

base::rt::Awaitable<base::Result<PeerHandles>> start_webrtc_peer(std::string_view offer, socket::PeerSocket socket,
                                                                std::uint16_t port,
                                                                std::vector<std::string> stun_servers,
                                                                PeerOptions options, base::rt::BlockingPool& pool) {
    const base::rt::Executor executor = co_await boost::asio::this_coro::executor;
    PeerEnvironment env{executor, base::rt::system_timers(), pool, base::system_random(),
                        transport::timer::process_timer_book()};
    co_return co_await start_webrtc_peer(env, offer, std::move(socket), port, std::move(stun_servers),
                                         std::move(options));
}

}  // namespace halvern::transport::webrtc
