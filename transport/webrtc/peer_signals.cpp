// The signal arm of the peer loop: the viewer's trickled candidates and
// re-offers, the ICE restart a re-offer with new credentials applies, and
// the server-reflexive discovery that outlives the answer (a late mapping
// trickled, a re-offer's answer held for it, a rediscovery after a
// restart).

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "media/sdp/parse.hpp"
#include "media/sdp/write.hpp"
#include "transport/stun/binding_io.hpp"
#include "transport/webrtc/detail/fields.hpp"
#include "transport/webrtc/detail/peer_candidates.hpp"
#include "transport/webrtc/log_target.hpp"
#include "transport/webrtc/peer_paths.hpp"
#include "transport/webrtc/peer_steering.hpp"
#include "transport/webrtc/peer_task.hpp"
#include "transport/webrtc/sdp_reading.hpp"

namespace halvern::transport::webrtc {

namespace {

using detail::PeerCandidates;

std::uint64_t left_in(const PeerChannels& channels) {
    return std::min<std::uint64_t>(channels.signals.receiver.len(), UINT32_MAX);
}

std::size_t candidate_lines(std::string_view sdp) {
    std::size_t n = 0;
    std::size_t start = 0;
    while (start < sdp.size()) {
        std::size_t end = sdp.find('\n', start);
        if (end == std::string_view::npos) end = sdp.size();
        std::string_view line = sdp.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with("a=candidate:")) ++n;
        start = end + 1;
    }
    return n;
}

std::string srflx_text(const PeerState& peer) {
    return peer.stun.local_srflx ? peer.stun.local_srflx->to_string() : std::string("none");
}

}  // namespace

// ---- the need for a srflx candidate, from the viewer's mix ----

RunningNeed running_srflx_need(const PeerState& peer) {
    const auto& v = peer.candidates;
    RunningNeed n{v.viewer_relays, v.viewer_other, "current", SrflxNeed::Required};
    if (v.viewer_relays + v.viewer_other == 0) {
        n.viewer_relays = peer.stun.prev_mix.viewer_relays;
        n.viewer_other = peer.stun.prev_mix.viewer_other;
        n.generation = "previous";
    }
    if (peer.stun.local_srflx) {
        n.need = SrflxNeed::SrflxOffered;
    } else if (peer.addresses.public_host) {
        n.need = SrflxNeed::PublicHost;
    } else if (n.viewer_relays + n.viewer_other == 0) {
        n.need = SrflxNeed::ViewerUnknown;
    } else if (n.viewer_other > 0) {
        n.need = SrflxNeed::ViewerNotRelayOnly;
    }
    return n;
}

// ---- the running discovery ----

base::rt::Awaitable<void> drive_running_discovery(PeerState& peer) {
    auto& kept = peer.stun.discovery;
    if (!kept) co_return;
    const auto now = peer.now();
    co_await stun::drive_discovery(kept->discovery, kept->lookups, peer.socket, now);
    if (stun::is_running(kept->discovery, peer.now())) co_return;
    const auto& d = kept->discovery;
    const std::uint64_t elapsed = base::whole_ms(peer.now() - d.created);
    if (peer.stun.local_srflx) {
        HLOG_INFO(kTarget, "STUN: no fresh srflx mapping; the one already offered stays in use", {"after", kept->purpose},
                  {"restarts", kept->restarts}, {"attempts", stun::total_attempts(d)}, {"elapsed_ms", elapsed},
                  {"cause", stun::discovery_outcome(d)}, {"servers", stun::discovery_summary(d)},
                  {"current", peer.stun.local_srflx->to_string()});
    } else {
        HLOG_WARN(kTarget,
                  "STUN: gave up on a srflx candidate; a viewer that can reach this PC only through its relay cannot "
                  "connect in this session",
                  {"after", kept->purpose}, {"restarts", kept->restarts}, {"attempts", stun::total_attempts(d)},
                  {"elapsed_ms", elapsed}, {"cause", stun::discovery_outcome(d)},
                  {"servers", stun::discovery_summary(d)});
    }
    kept.reset();
}

base::rt::Awaitable<bool> offer_to_discovery(PeerState& peer, PeerChannels& channels, const SocketAddr& from,
                                             std::span<const std::uint8_t> bytes) {
    auto& kept = peer.stun.discovery;
    if (!kept) co_return false;
    auto reply = stun::handle_stun_reply(kept->discovery, from, bytes);
    if (std::holds_alternative<stun::NotOurs>(reply)) co_return false;
    auto* mapped = std::get_if<stun::Mapped>(&reply);
    if (!mapped) co_return true;
    // The mapping ends the discovery; its counts go into the lines below.
    KeptDiscovery ended = std::move(*kept);
    kept.reset();
    const base::Instant now = peer.now();
    const std::string via = ended.discovery.servers.at(mapped->server).name;
    const std::uint32_t attempts = stun::total_attempts(ended.discovery);
    const std::uint64_t elapsed = base::whole_ms(now - ended.discovery.created);
    const std::string address = mapped->address.to_string();

    if (peer.stun.held_answer) co_await release_held_answer(peer, channels, "mapping_arrived");
    const auto& own = peer.addresses.own_addresses;
    if (std::find(own.begin(), own.end(), mapped->address.ip) != own.end()) {
        HLOG_INFO(kTarget, "STUN: the late mapped address is this machine's own; no srflx candidate needed",
                  {"mapped", address}, {"via", via}, {"attempts", attempts}, {"elapsed_ms", elapsed},
                  {"after", ended.purpose}, {"restarts", ended.restarts});
        co_return true;
    }
    if (peer.stun.local_srflx == mapped->address) {
        HLOG_INFO(kTarget, "STUN: the srflx mapping is unchanged and already offered; nothing to trickle",
                  {"mapped", address}, {"via", via}, {"attempts", attempts}, {"elapsed_ms", elapsed},
                  {"after", ended.purpose});
        co_return true;
    }
    auto candidate = srflx_candidate(mapped->address, peer.addresses.base_ip, peer.addresses.port);
    if (!candidate) {
        HLOG_WARN(kTarget, fmt::format("late srflx candidate not usable: {}", candidate.error().display()));
        co_return true;
    }
    auto kept_candidate = peer.rtc->offer_local_candidate(std::move(*candidate));
    if (!kept_candidate) {
        HLOG_WARN(kTarget, "pelago refused the late srflx candidate as redundant", {"mapped", address});
        co_return true;
    }
    HLOG_INFO(kTarget, fmt::format("late srflx candidate {} (via {}); trickling it to the viewer", address, via),
              {"attempts", attempts}, {"elapsed_ms", elapsed}, {"after", ended.purpose}, {"restarts", ended.restarts},
              {"replaces", srflx_text(peer)});
    peer.stun.local_srflx = mapped->address;
    PeerEvent trickled = event::LocalCandidate{kept_candidate->to_sdp(), ended.first_mid, std::nullopt, std::nullopt};
    if (!co_await send_peer_event(channels.events, std::move(trickled),
                                  "the orchestrator is gone; late srflx candidate not trickled")) {
        HLOG_DEBUG(kTarget, "the orchestrator is gone; late srflx candidate not trickled", {"mapped", address});
    }
    co_return true;
}

std::optional<base::Duration> discovery_wait(const PeerState& peer, base::Instant turn_time) {
    if (!peer.stun.discovery) return std::nullopt;
    const base::Instant wake = stun::next_stun_wake(peer.stun.discovery->discovery);
    base::Duration wait = wake > turn_time ? wake - turn_time : base::Duration::zero();
    for (const auto& server : peer.stun.discovery->discovery.servers) {
        if (server.total_sends == 0) {
            wait = std::min<base::Duration>(wait, std::chrono::milliseconds(50));
            break;
        }
    }
    return wait;
}

base::rt::Awaitable<void> check_held_answer(PeerState& peer, PeerChannels& channels) {
    if (!peer.stun.held_answer) co_return;
    if (!peer.stun.discovery) {
        co_await release_held_answer(peer, channels, "discovery_ended");
        co_return;
    }
    if (peer.now() >= peer.stun.held_answer->deadline) {
        co_await release_held_answer(peer, channels, "budget");
        co_return;
    }
    const RunningNeed n = running_srflx_need(peer);
    if (n.need != SrflxNeed::Required) {
        HLOG_DEBUG(kTarget,
                   "the viewer offered a candidate besides relays while its answer was held: the answer can work "
                   "without our srflx now",
                   {"viewer_relays", n.viewer_relays}, {"viewer_other", n.viewer_other},
                   {"generation", n.generation}, {"need", need_word(n.need)});
        co_await release_held_answer(peer, channels, "viewer_not_relay_only");
    }
}

namespace {

// A discovery for the restart's generation: the running one carried on, or
// a fresh one.
void rediscover(PeerState& peer, const std::optional<std::string>& answer_mid) {
    constexpr std::string_view after = "ice_restart";
    const base::Instant now = peer.now();
    if (peer.stun.stun_servers.empty()) {
        HLOG_DEBUG(kTarget, "no STUN server in the session's ICE config: no srflx discovery after this",
                   {"after", after});
        return;
    }
    auto& kept = peer.stun.discovery;
    if (kept && stun::is_running(kept->discovery, now)) {
        const std::string was = kept->purpose;
        const std::size_t renewed = stun::begin_new_round(kept->discovery, now);
        kept->restarts = kept->restarts < UINT32_MAX ? kept->restarts + 1 : kept->restarts;
        kept->purpose = std::string(after);
        HLOG_DEBUG(kTarget,
                   "STUN: a srflx discovery is still running on this socket; continued into the restart's ICE "
                   "generation (replies to its requests so far still count) and every server it has asked is asked "
                   "again at once",
                   {"after", after}, {"was_after", was}, {"restarts", kept->restarts},
                   {"attempts", stun::total_attempts(kept->discovery)},
                   {"elapsed_ms", base::whole_ms(now - kept->discovery.created)}, {"renewed_servers", renewed},
                   {"left_ms", base::whole_ms(stun::window_end(kept->discovery) - now)}, {"current", srflx_text(peer)});
        return;
    }
    if (kept) {
        HLOG_DEBUG(kTarget, "STUN: the srflx discovery had just finished without a mapping; a fresh one starts",
                   {"after", after}, {"was_after", kept->purpose}, {"attempts", stun::total_attempts(kept->discovery)},
                   {"elapsed_ms", base::whole_ms(now - kept->discovery.created)},
                   {"cause", stun::discovery_outcome(kept->discovery)});
        kept.reset();
    }
    auto d = stun::new_stun_discovery(peer.stun.stun_servers, now,
                                      stun::TransactionIds(peer.env.timers.clock(), peer.env.random));
    auto lookups = stun::start_stun_lookups(d, peer.env.executor, peer.env.pool);
    kept.emplace(KeptDiscovery{std::move(d), std::move(lookups), std::string(after), answer_mid, 0});
    std::string names;
    for (const auto& s : peer.stun.stun_servers) {
        if (!names.empty()) names += ",";
        names += s;
    }
    HLOG_INFO(kTarget, "STUN: discovering the srflx mapping again on the same socket; a different one will be trickled",
              {"after", after}, {"servers", names}, {"current", srflx_text(peer)});
}

// The answer to a re-offer: sent now, or held for the discovery.
base::rt::Awaitable<void> send_or_hold_answer(PeerState& peer, PeerChannels& channels, std::string answer,
                                              bool restarted, const std::optional<std::string>& answer_mid) {
    const std::string offer = restarted ? "restart" : "re-sent offer";
    const base::Instant now = peer.now();
    std::string_view clock = "new";
    base::Instant since = now;
    if (peer.stun.held_answer) {
        HeldAnswer dropped = std::move(*peer.stun.held_answer);
        peer.stun.held_answer.reset();
        HLOG_DEBUG(kTarget,
                   fmt::format("a newer offer came while the answer to a {} was held: that answer is dropped, and "
                               "this offer's answer inherits its hold's clock",
                               dropped.offer_word),
                   {"held_ms", base::whole_ms(now - dropped.since)}, {"old_ufrag", dropped.ufrag},
                   {"restarted", restarted});
        clock = "superseded";
        since = dropped.since;
    } else if (peer.stun.hold_clock && peer.stun.hold_clock->ufrag == peer.candidates.current_ufrag) {
        clock = "same_offer";
        since = peer.stun.hold_clock->since;
    }
    if (restarted) rediscover(peer, answer_mid);
    const RunningNeed n = running_srflx_need(peer);
    const auto& kept = peer.stun.discovery;
    if (n.need != SrflxNeed::Required || !kept) {
        HLOG_DEBUG(kTarget,
                   fmt::format("{} answer goes out at once: it does not need a srflx candidate, or no discovery is "
                               "running to wait for",
                               offer),
                   {"offer", offer}, {"viewer_relays", n.viewer_relays}, {"viewer_other", n.viewer_other},
                   {"generation", n.generation}, {"need", need_word(n.need)}, {"discovery_running", kept.has_value()},
                   {"discovery_after", kept ? kept->purpose : std::string("-")});
    } else {
        const base::Instant deadline = base::rt::saturating_add(since, peer.stun.hold_budget);
        const std::uint32_t attempts = stun::total_attempts(kept->discovery);
        const std::uint64_t elapsed = base::whole_ms(now - kept->discovery.created);
        const std::uint64_t held_before = base::whole_ms(now - since);
        const std::uint64_t budget = detail::whole_ms(peer.stun.hold_budget);
        if (now >= deadline) {
            HLOG_DEBUG(kTarget,
                       fmt::format("{} answer goes out at once: the answers to this offer before it used up the hold's "
                                   "budget (clock=superseded: a held answer it replaces; clock=same_offer: an earlier "
                                   "answer to the same offer, sent again)",
                                   offer),
                       {"offer", offer}, {"clock", clock}, {"held_before_ms", held_before}, {"budget_ms", budget},
                       {"discovery_attempts", attempts}, {"discovery_elapsed_ms", elapsed});
        } else {
            HLOG_DEBUG(kTarget, fmt::format("{} answer to be held for the srflx discovery", offer), {"offer", offer},
                       {"clock", clock}, {"viewer_relays", n.viewer_relays}, {"viewer_other", n.viewer_other},
                       {"generation", n.generation}, {"discovery_after", kept->purpose},
                       {"discovery_attempts", attempts}, {"discovery_elapsed_ms", elapsed},
                       {"held_before_ms", held_before}, {"budget_ms", budget});
            peer.stun.hold_clock = HoldClock{peer.candidates.current_ufrag, since};
            const std::string ufrag = peer.candidates.current_ufrag.value_or("");
            peer.stun.held_answer = HeldAnswer{std::move(answer), ufrag, offer, since, deadline};
            HLOG_INFO(kTarget,
                      fmt::format("{} answer held: the viewer offers only relays and none of our candidates is public, "
                                  "so this answer works only with a srflx candidate; it goes out when the discovery "
                                  "has a mapping (followed at once by the candidate), gives up, or wait_ms runs out",
                                  offer),
                      {"ufrag", ufrag}, {"offer", offer}, {"wait_ms", base::whole_ms(deadline - now)},
                      {"held_before_ms", held_before});
            co_return;
        }
    }
    PeerEvent sent = event::Answer{std::move(answer)};
    (void)co_await send_peer_event(channels.events, std::move(sent),
                                   "the orchestrator is gone; the re-offer's answer has nowhere to go");
}

// A re-offer with new ICE credentials: a new generation, and a grace
// window of at least the visible grace from now for it to find a path.
void apply_ice_restart(PeerState& peer, const std::string& old_ufrag, const std::string& new_ufrag,
                       const std::string& local_ufrag, std::size_t offered_candidates) {
    const base::Instant now = peer.now();
    auto& g = peer.grace;
    if (!g.outage_since) g.outage_since = now;
    g.restart_applied_at = now;
    const base::Instant restart_end = now + g.grace_visible;
    std::string_view window;
    std::optional<std::uint64_t> open_left;
    if (!g.grace_ends_at) {
        g.grace_opened_at = now;
        g.grace_ends_at = std::max(restart_end, now + (g.grace_page_hidden ? g.grace_hidden : g.grace_visible));
        window = "opened";
    } else {
        open_left = base::whole_ms(*g.grace_ends_at - now);
        if (*g.grace_ends_at < restart_end) {
            g.grace_ends_at = restart_end;
            window = "pushed";
        } else {
            window = "kept";
        }
    }
    start_path_generation(peer, local_ufrag);
    std::optional<std::uint64_t> dtls_stalled_ms;
    if (peer.link.ice_connected_at && !peer.link.connected) dtls_stalled_ms = base::whole_ms(now - *peer.link.ice_connected_at);
    std::optional<double> window_s;
    if (g.grace_opened_at) window_s = std::chrono::duration<double>(*g.grace_ends_at - *g.grace_opened_at).count();
    HLOG_INFO(kTarget,
              "ICE restart applied: new credentials, pairs flushed, media and data channels carry on; the restart has "
              "window_left_ms to find a path (window=opened: none was open, one of the page's length opens now, the "
              "hidden page's when page_hidden=true; window=kept: the open window, open_window_left_ms of it left, "
              "already ends at least the visible grace from now and keeps its deadline and opening; window=pushed: it "
              "ended sooner and moves out to the visible grace from now, keeping its opening)",
              {"old_ufrag", old_ufrag}, {"new_ufrag", new_ufrag}, {"offered_candidates", offered_candidates},
              {"outage_ms", base::whole_ms(now - *g.outage_since)}, {"window", window},
              {"open_window_left_ms", detail::or_none(open_left)},
              {"window_left_ms", base::whole_ms(*g.grace_ends_at - now)}, {"window_s", detail::or_none(window_s)},
              {"page_hidden", g.grace_page_hidden},
              {"grace_visible_s", std::chrono::duration<double>(g.grace_visible).count()},
              {"grace_hidden_s", std::chrono::duration<double>(g.grace_hidden).count()},
              {"dtls_connected", peer.link.connected}, {"dtls_stalled_ms", detail::or_none(dtls_stalled_ms)},
              {"dtls_out", dtls_summary(peer, Way::Out)},
              {"dtls_in", dtls_summary(peer, Way::In)});
}

base::rt::Awaitable<std::optional<SignalEnd>> take_reoffer(PeerState& peer, PeerChannels& channels,
                                                           std::string sdp) {
    if (peer.hooks) {
        if (auto reason = peer.hooks->on_viewer_offer(sdp)) co_return SignalEnd{std::move(reason), false};
    }
    HLOG_TRACE(kTarget, "viewer signal taken: an offer", {"left", left_in(channels)}, {"bytes", sdp.size()});
    // Parsed first: an offer past any browser's size is refused unread.
    auto parsed = pelago::sdp::parse_sdp(sdp);
    if (!parsed) {
        HLOG_WARN(kTarget,
                  fmt::format("re-offer rejected: not a parsable SDP offer ({}); ending the peer, since the viewer is "
                              "waiting for an answer that cannot come",
                              parsed.error().display()),
                  {"bytes", sdp.size()});
        peer.rtc->clear_alive();
        co_return SignalEnd{std::nullopt, true};
    }
    const std::size_t offered_candidates = candidate_lines(sdp);
    const auto before = peer.rtc->remote_ice_credentials();
    auto accepted = peer.rtc->accept_offer(std::move(*parsed));
    if (!accepted) {
        HLOG_WARN(kTarget,
                  fmt::format("re-offer rejected by pelago ({}); ending the peer, since the viewer is waiting for an "
                              "answer that cannot come",
                              accepted.error().text()),
                  {"offered_candidates", offered_candidates});
        peer.rtc->clear_alive();
        co_return SignalEnd{std::nullopt, true};
    }
    std::string answer = pelago::sdp::write_sdp(accepted->description);
    HLOG_DEBUG(kTarget, "re-offer accepted", {"offer", summarize_sdp(sdp)}, {"answer", summarize_sdp(answer)});
    const OfferCandidates offered = parse_offer_candidates(sdp);
    log_offer_candidates(offered, "re-offer");
    const std::optional<std::string> answer_mid = sdp_first_mid(answer);
    const auto after = peer.rtc->remote_ice_credentials();
    const bool restarted = before != after;

    auto& v = peer.candidates;
    if (restarted) {
        if (v.viewer_relays + v.viewer_other > 0) peer.stun.prev_mix = PreviousMix{v.viewer_relays, v.viewer_other};
        v.viewer_relays = 0;
        v.viewer_other = 0;
        v.mix_addresses.clear();
        v.current_ufrag = sdp_ice_ufrag(sdp);
    }
    const std::uint32_t again = add_offer_to_mix(v, offered);
    if (!offered.parsed.empty()) {
        HLOG_DEBUG(kTarget,
                   "the re-offer's candidates in this ICE generation's mix, once per address (again: signalled before "
                   "in this generation — trickled, or in the offer sent before — and not counted twice)",
                   {"parsed", offered.parsed.size()}, {"again", again}, {"restarted", restarted},
                   {"viewer_relays", v.viewer_relays}, {"viewer_other", v.viewer_other});
    }
    peer.paths.relay_destinations.clear();
    if (restarted) {
        apply_ice_restart(peer, before ? before->ufrag : std::string("-"), after ? after->ufrag : std::string("-"),
                          sdp_ice_ufrag(answer).value_or(""), offered_candidates);
    } else {
        HLOG_INFO(kTarget,
                  "re-offer with unchanged ICE credentials answered without an ICE restart (an offer re-sent because "
                  "its answer was lost, or a change that is not ICE)",
                  {"ufrag", after ? after->ufrag : std::string("-")}, {"offered_candidates", offered_candidates});
    }
    PeerCandidates host(peer);
    for (const MdnsCandidate& m : offered.mdns) {
        add_viewer_candidate(peer.candidates, *peer.mdns_book, host, m.signal, m.name, "re-offer");
    }
    co_await send_or_hold_answer(peer, channels, std::move(answer), restarted, answer_mid);
    co_return std::nullopt;
}

}  // namespace

void add_offer_mdns_candidate(PeerState& peer, const MdnsCandidate& candidate) {
    PeerCandidates host(peer);
    add_viewer_candidate(peer.candidates, *peer.mdns_book, host, candidate.signal, candidate.name, "offer");
}

base::rt::Awaitable<std::optional<SignalEnd>> handle_viewer_signal(PeerState& peer, PeerChannels& channels,
                                                                   ViewerSignal signal) {
    if (auto* c = std::get_if<ViewerSignal::Candidate>(&signal.v)) {
        if (peer.hooks) {
            if (auto reason = peer.hooks->on_viewer_candidate(*c, peer.addresses.local_addr)) {
                co_return SignalEnd{std::move(reason), false};
            }
        }
        HLOG_TRACE(kTarget, "viewer signal taken: a candidate", {"left", left_in(channels)});
        PeerCandidates host(peer);
        take_remote_candidate(peer.candidates, *peer.mdns_book, host, std::move(*c));
        co_return std::nullopt;
    }
    std::string sdp = std::move(std::get<ViewerSignal::Offer>(signal.v).sdp);
    auto end = co_await take_reoffer(peer, channels, std::move(sdp));
    co_return end;
}

}  // namespace halvern::transport::webrtc
