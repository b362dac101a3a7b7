/*
 * Keeps the agent's credentials, candidates, candidate pairs and outgoing queues consistent with
 * one another. Adding a candidate on either side pairs it at once with those held for the other
 * side, and dropping a remote one takes its pairs and their pending checks along. Pairs are
 * referred to by id, since the vector holding them moves its elements when it grows or shrinks. A
 * restart swaps the local credentials and clears what belonged to the old generation. Results
 * leave through two bounded queues that the owner drains by polling.
 */
#include "media/ice/agent.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "media/common/bytes.hpp"
#include "media/ice/detail/log.hpp"

namespace pelago::ice {
namespace {

// Both queues drop the newest entry when full, so what is already queued keeps its order.
constexpr std::size_t kMaxEvents = 256;
constexpr std::size_t kMaxTransmits = 256;

// An IPv4-mapped address is judged by the IPv4 address a dual-stack socket
// would send to.
bool usable_remote(const SocketAddr& a) {
    const IpAddr ip = a.ip.unmapped();
    return !ip.is_unspecified() && a.port != 0 && !ip.is_multicast() && !ip.is_broadcast();
}

// A loopback address pairs only with a loopback address: a peer must not be
// able to point our checks at services of this machine from outside.
bool may_pair(const SocketAddr& local, const SocketAddr& remote) {
    return local.ip.family() == remote.ip.family() &&
           local.ip.unmapped().is_loopback() == remote.ip.unmapped().is_loopback();
}

}  // namespace

std::string_view to_debug(IceConnectionState s) {
    switch (s) {
        case IceConnectionState::New: return "New";
        case IceConnectionState::Checking: return "Checking";
        case IceConnectionState::Connected: return "Connected";
        case IceConnectionState::Completed: return "Completed";
        case IceConnectionState::Disconnected: return "Disconnected";
    }
    return "New";
}

IceAgent::IceAgent(IceAgentConfig config, halvern::base::RandomSource& random)
    : config_(std::move(config)), random_(&random), fallback_state_(0x9E3779B97F4A7C15ull) {
    // Both draws go through random_fill(), which uses random_ and fallback_state_, so they must
    // follow the initializer list. Their order is fixed too: a seeded source gives the same
    // credentials and tie-breaker only while it is kept.
    local_creds_ = make_credentials();
    tie_breaker_ = random_u64();
}

void IceAgent::random_fill(std::span<std::uint8_t> out) {
    if (random_->fill(out)) return;
    // A failing system source must not stop the session; SplitMix64 keeps
    // values distinct until it recovers.
    ICE_ERROR("random source failed; using the fallback generator");
    // Rewrites the whole span, whatever the failed call left in it. The state advances once per
    // output byte and carries over between calls.
    for (auto& b : out) {
        fallback_state_ += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = fallback_state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        b = static_cast<std::uint8_t>(z ^ (z >> 31));
    }
}

std::uint64_t IceAgent::random_u64() {
    std::uint8_t b[8];
    random_fill(b);
    return be::load_u64(b);
}

IceCreds IceAgent::make_credentials() {
    // ice-char: ALPHA / DIGIT / "+" / "/"; a ufrag of 8 and a password of 24
    // characters (RFC 8839 asks at least 4 and 22).
    static constexpr std::string_view kChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::uint8_t raw[32];
    random_fill(raw);
    IceCreds c;
    // The alphabet has exactly 64 characters, so masking with 63 stays in range and favours none
    // of them: byte 200 gives 8, which is 'I'. The first 8 bytes make the ufrag and the other 24
    // the password.
    for (int i = 0; i < 8; ++i) c.ufrag += kChars[raw[i] & 63];
    for (int i = 8; i < 32; ++i) c.pass += kChars[raw[i] & 63];
    return c;
}

void IceAgent::push_event(IceEvent e) {
    if (events_.size() >= kMaxEvents) {
        ICE_TRACE("event queue full; event dropped");
        return;
    }
    events_.push_back(std::move(e));
}

void IceAgent::push_transmit(detail::Outgoing t) {
    if (transmits_.size() >= kMaxTransmits) {
        ICE_TRACE("transmit queue full; datagram dropped", {"to", t.destination.to_string()});
        return;
    }
    transmits_.push_back(std::move(t));
}

// Setting the current state again queues nothing, so the owner sees an event only for a real
// change. The state is stored before the event is queued, so state() is right even if a full queue
// drops the event.
void IceAgent::set_state(IceConnectionState s) {
    if (s == state_) return;
    ICE_DEBUG(fmt::format("ICE state {} -> {}", to_debug(state_), to_debug(s)));
    state_ = s;
    push_event(event::StateChanged{s});
}

std::optional<IceEvent> IceAgent::poll_event() {
    if (events_.empty()) return std::nullopt;
    IceEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
}

std::optional<IceTransmit> IceAgent::poll_transmit(Instant now, std::span<std::uint8_t> buffer) {
    advance_clock(now);
    while (!transmits_.empty()) {
        // The entry leaves the queue before its size is checked, so a datagram that does not fit
        // cannot block those behind it.
        const detail::Outgoing t = std::move(transmits_.front());
        transmits_.pop_front();
        if (t.contents.size() > buffer.size()) {
            ICE_DEBUG("datagram longer than the owner's buffer dropped", {"to", t.destination.to_string()},
                      {"size", t.contents.size()}, {"buffer", buffer.size()});
            continue;
        }
        std::copy(t.contents.begin(), t.contents.end(), buffer.begin());
        // The view points into the caller's buffer, not at the local entry, which is gone once
        // this returns.
        return IceTransmit{t.proto, t.source, t.destination, buffer.first(t.contents.size())};
    }
    return std::nullopt;
}

// --- credentials and roles ---

void IceAgent::flush_generation() {
    remote_.clear();
    pairs_.clear();
    transactions_.clear();
    triggered_.clear();
    held_.clear();
    learned_local_.clear();
    nominated_.reset();
    nominating_.reset();
    first_valid_at_.reset();
    next_check_at_.reset();
    next_consent_at_.reset();
    remote_end_of_candidates_ = false;
    completed_reported_ = false;
    if (state_ == IceConnectionState::Connected || state_ == IceConnectionState::Completed ||
        state_ == IceConnectionState::Disconnected) {
        set_state(IceConnectionState::Checking);
    }
}

void IceAgent::restart() {
    local_creds_ = make_credentials();
    remote_creds_.reset();
    // The candidates outlive the restart, but a ufrag they carry names the generation that just
    // ended.
    for (auto& c : local_) c.ufrag.reset();
    ICE_DEBUG("ICE restart: new local credentials", {"ufrag", local_creds_.ufrag});
    flush_generation();
    // Queued after the flush, so a change back to Checking reaches the owner before the new
    // credentials do.
    push_event(event::LocalCredentialsChanged{local_creds_});
}

// With 100 as the latest instant, a call with 90 acts at 100. The first call is taken as it is,
// since there is nothing yet to compare it with.
Instant IceAgent::advance_clock(Instant now) {
    if (!current_time_known_ || now > current_time_) {
        current_time_ = now;
        current_time_known_ = true;
    }
    return current_time_;
}

void IceAgent::set_remote_credentials(Instant now, IceCreds creds) {
    now = advance_clock(now);
    if (remote_creds_ && *remote_creds_ == creds) return;
    // Only a change of known credentials restarts; the first ones must keep the candidates that
    // arrived ahead of them. restart() clears remote_creds_ and the remote candidates, so the new
    // value is stored after it and the loop below then finds nothing to drop.
    if (remote_creds_) restart();
    ICE_DEBUG("remote credentials set", {"ufrag", creds.ufrag});
    remote_creds_ = std::move(creds);
    // Candidates that came before the credentials and name another
    // generation go.
    for (std::size_t i = remote_.size(); i-- > 0;) {
        if (remote_[i].ufrag && *remote_[i].ufrag != remote_creds_->ufrag) drop_remote_at(now, i);
    }
    // Comes last, once the credentials are in place and the candidates of another generation are
    // gone.
    release_held(now);
}

void IceAgent::set_controlling(bool controlling) {
    if (controlling_ == controlling) return;
    controlling_ = controlling;
    // The role decides which side's priority counts as G in the pair formula, so the stored
    // priorities go stale when it changes.
    recompute_priorities();
}

std::expected<void, IceError> IceAgent::set_remote_ice_lite(bool remote_lite) {
    // Checked before anything is stored, so a refusal leaves the agent as it was. Passing false
    // later clears the flag but does not give the controlling role back.
    if (remote_lite && config_.ice_lite) return std::unexpected(IceError{IceError::Kind::BothLite, {}});
    remote_lite_ = remote_lite;
    if (remote_lite) set_controlling(true);
    return {};
}

// --- candidates ---

std::optional<Candidate> IceAgent::add_local_candidate(Candidate c) {
    const IpAddr& ip = c.addr.ip;
    // Link-local addresses are refused for IPv4 only; IPv6 ones are accepted.
    if (ip.is_unspecified() || ip.is_broadcast() || ip.is_multicast() || (ip.is_v4() && ip.is_link_local()) ||
        c.component != 1) {
        ICE_DEBUG("local candidate refused: unusable address", {"addr", c.addr.to_string()});
        return std::nullopt;
    }
    // A reflexive candidate read from its SDP line carries its base as the
    // related address.
    if (c.kind == CandidateKind::Host) {
        c.base = c.addr;
    } else if (c.raddr && (c.base == c.addr || c.base == SocketAddr{})) {
        c.base = *c.raddr;
    }
    for (const auto& o : local_) {
        if (o.addr == c.addr && o.send_addr() == c.send_addr() && o.proto == c.proto) {
            ICE_DEBUG("local candidate refused as redundant", {"addr", c.addr.to_string()});
            return std::nullopt;
        }
    }
    if (local_.size() >= config_.max_local_candidates) {
        ICE_DEBUG("local candidate refused: too many", {"addr", c.addr.to_string()});
        return std::nullopt;
    }
    // Hosts of one kind would tie; a lower local preference for each later
    // one keeps pair priorities apart (RFC 8421 asks distinct values).
    for (const auto& o : local_) {
        // One pass is enough when equal candidates come one after another: with two hosts at P and
        // P-256 held, a third at P drops to P-256 at the first and to P-512 at the second.
        if (o.kind == c.kind && o.priority == c.priority && c.priority > 0) c.priority -= 256;
    }
    ICE_DEBUG("local candidate added", {"candidate", c.to_sdp()});
    local_.push_back(c);
    // Pairs from the stored copy, whose base and priority are final by now.
    pair_with_remotes(local_.back());
    return local_.back();
}

RemoteCandidateOutcome IceAgent::add_remote_candidate(Instant now, Candidate c) {
    now = advance_clock(now);
    if (c.component != 1) {
        ICE_DEBUG("remote candidate refused: component is not 1", {"candidate", c.to_sdp()});
        return RemoteCandidateOutcome::Refused;
    }
    // Before the remote credentials are known there is nothing to compare with, so the candidate
    // is let in; set_remote_credentials() sorts it out later.
    if (c.ufrag && remote_creds_ && *c.ufrag != remote_creds_->ufrag) {
        ICE_DEBUG("remote candidate refused: another ufrag", {"candidate", c.to_sdp()});
        return RemoteCandidateOutcome::Refused;
    }
    if (!usable_remote(c.addr)) {
        ICE_DEBUG("remote candidate refused: unusable address", {"candidate", c.to_sdp()});
        return RemoteCandidateOutcome::Refused;
    }
    c.base = c.addr;
    // Looked up before the cap is applied, so a repeated candidate at a full list reports
    // Duplicate and pushes nothing out. The known entry keeps its priority, and its pairs are left
    // alone.
    if (Candidate* known = find_remote(c.addr, c.proto)) {
        // A signalled candidate names a peer-reflexive one learned before:
        // it takes the signalled kind and foundation (RFC 8445 section 7.3.1.3).
        if (known->kind == CandidateKind::PeerReflexive && c.kind != CandidateKind::PeerReflexive) {
            known->kind = c.kind;
            known->foundation = c.foundation;
        }
        ICE_TRACE("remote candidate already known", {"addr", c.addr.to_string()});
        return RemoteCandidateOutcome::Duplicate;
    }
    if (remote_.size() >= config_.max_remote_candidates) {
        auto lowest = std::min_element(remote_.begin(), remote_.end(),
                                       [](const Candidate& a, const Candidate& b) { return a.priority < b.priority; });
        // On a tie the candidate already held wins, so a stream of equal-priority candidates
        // cannot keep replacing entries and tearing down their pairs.
        if (lowest->priority >= c.priority) {
            ICE_TRACE("remote candidate dropped: at the cap", {"addr", c.addr.to_string()});
            return RemoteCandidateOutcome::Refused;
        }
        ICE_TRACE("remote candidate cap: lowest priority dropped", {"addr", lowest->addr.to_string()});
        drop_remote_at(now, static_cast<std::size_t>(lowest - remote_.begin()));
    }
    ICE_DEBUG("remote candidate added", {"candidate", c.to_sdp()});
    remote_.push_back(std::move(c));
    // Added means that the candidate is held; add_pair() may still form no pair for it, for
    // instance when the families differ.
    pair_with_locals(remote_.back());
    return RemoteCandidateOutcome::Added;
}

bool IceAgent::invalidate_remote_candidate(Instant now, const Candidate& c) {
    now = advance_clock(now);
    for (std::size_t i = 0; i < remote_.size(); ++i) {
        if (remote_[i].addr == c.addr && remote_[i].proto == c.proto) {
            ICE_DEBUG("remote candidate invalidated", {"addr", c.addr.to_string()});
            drop_remote_at(now, i);
            // Returns at once, since the erase has shifted the entries behind this index.
            return true;
        }
    }
    return false;
}

void IceAgent::end_of_remote_candidates() {
    ICE_DEBUG("remote end of candidates");
    remote_end_of_candidates_ = true;
}

void IceAgent::drop_remote_at(Instant now, std::size_t index) {
    // Copied, because the erase below moves or destroys the entry these come from.
    const SocketAddr addr = remote_[index].addr;
    const Protocol proto = remote_[index].proto;
    remote_.erase(remote_.begin() + static_cast<std::ptrdiff_t>(index));
    // Must be worked out while the pair still exists; after the removal its id finds nothing.
    // lose_nominated() in turn runs last, when the dropped pairs can no longer be found.
    const bool lost_nominated = nominated_ && [&] {
        const Pair* p = pair_by_id(*nominated_);
        return p && p->remote == addr && p->proto == proto;
    }();
    remove_pairs_if([&](const Pair& p) { return p.remote == addr && p.proto == proto; });
    if (lost_nominated) lose_nominated(now);
}

const Candidate* IceAgent::find_local_for(const SocketAddr& dest, Protocol proto) const {
    for (const auto& c : local_) {
        // An exact match over the whole list comes before the looser wildcard match below, which
        // goes by port and family and takes the first candidate that fits.
        if (c.proto == proto && c.send_addr() == dest) return &c;
    }
    // A socket bound to the wildcard address reports that as the destination.
    if (dest.ip.is_unspecified()) {
        for (const auto& c : local_) {
            if (c.proto == proto && c.send_addr().port == dest.port && c.send_addr().ip.family() == dest.ip.family()) {
                return &c;
            }
        }
    }
    return nullptr;
}

Candidate* IceAgent::find_remote(const SocketAddr& addr, Protocol proto) {
    for (auto& c : remote_) {
        if (c.addr == addr && c.proto == proto) return &c;
    }
    return nullptr;
}

// --- pairs ---

std::uint64_t IceAgent::pair_priority(std::uint32_t local, std::uint32_t remote) const {
    // RFC 8445 section 6.1.2.3: 2^32 × MIN(G, D) + 2 × MAX(G, D) + (G > D ? 1 : 0)
    const std::uint64_t g = controlling_ ? local : remote;
    const std::uint64_t d = controlling_ ? remote : local;
    // With G = 3 and D = 5 this is 3 × 2^32 + 10, and with the two swapped 3 × 2^32 + 11. The
    // operands are 64 bits wide before the shift, which would otherwise lose the smaller priority.
    return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

void IceAgent::recompute_priorities() {
    for (auto& p : pairs_) p.priority = pair_priority(p.local_priority, p.remote_priority);
}

void IceAgent::pair_with_remotes(const Candidate& local) {
    for (const auto& r : remote_) add_pair(local, r);
}

void IceAgent::pair_with_locals(const Candidate& remote) {
    for (const auto& l : local_) add_pair(l, remote);
}

// Gives the new pair, the existing one for the same addresses, or null when the two cannot pair or
// the cap leaves no room. The pointer goes into pairs_, so it holds only until that vector next
// changes.
IceAgent::Pair* IceAgent::add_pair(const Candidate& l, const Candidate& r) {
    // Only UDP is carried; the owner's socket is a UDP socket.
    if (l.proto != Protocol::Udp || r.proto != Protocol::Udp || !may_pair(l.send_addr(), r.addr)) return nullptr;
    const std::uint64_t prio = pair_priority(l.priority, r.priority);
    if (Pair* same = find_pair(l.send_addr(), r.addr, r.proto)) {
        // A reflexive local candidate shares its base's pair (RFC 8445
        // section 6.1.2.4); the higher priority stands for it.
        if (same->local_priority < l.priority) {
            same->local_priority = l.priority;
            same->priority = prio;
        }
        return same;
    }
    if (pairs_.size() >= config_.max_pairs) {
        Pair* lowest = nullptr;
        for (auto& p : pairs_) {
            // The nominated pair carries the session and a pair in progress has a check under way,
            // so neither is given up for a newcomer. If nothing else is left, the new pair is not
            // formed.
            if ((nominated_ && p.id == *nominated_) || p.state == detail::PairState::InProgress) continue;
            if (!lowest || p.priority < lowest->priority) lowest = &p;
        }
        if (!lowest || lowest->priority >= prio) {
            ICE_TRACE("pair not formed: at the cap", {"remote", r.addr.to_string()});
            return nullptr;
        }
        // The id is copied because the erase moves elements while the predicate's pair is being
        // removed, and lowest would then point at something else.
        const std::uint64_t gone = lowest->id;
        remove_pairs_if([gone](const Pair& p) { return p.id == gone; });
    }
    Pair p;
    p.id = next_pair_id_++;
    p.local = l.send_addr();
    p.remote = r.addr;
    p.proto = r.proto;
    p.local_priority = l.priority;
    p.remote_priority = r.priority;
    p.foundation = l.foundation + ":" + r.foundation;
    p.priority = prio;
    // One pair of a foundation waits; the others stay frozen until it
    // succeeds (RFC 8445 section 6.1.2.6).
    const bool sibling_active = std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& o) {
        return o.foundation == p.foundation &&
               (o.state == detail::PairState::Waiting || o.state == detail::PairState::InProgress);
    });
    p.state = sibling_active ? detail::PairState::Frozen : detail::PairState::Waiting;
    ICE_TRACE("pair formed", {"local", p.local.to_string()}, {"remote", p.remote.to_string()});
    pairs_.push_back(std::move(p));
    return &pairs_.back();
}

void IceAgent::remove_pairs_if(const std::function<bool(const Pair&)>& pred) {
    // Ids are collected first, so the predicate sees the list intact and the transactions and
    // triggered checks can be matched afterwards. nominated_ is not touched: a caller that may
    // remove the nominated pair has to deal with that itself, as drop_remote_at() does.
    std::vector<std::uint64_t> gone;
    for (const auto& p : pairs_) {
        if (pred(p)) gone.push_back(p.id);
    }
    if (gone.empty()) return;
    auto is_gone = [&](std::uint64_t id) { return std::find(gone.begin(), gone.end(), id) != gone.end(); };
    std::erase_if(pairs_, [&](const Pair& p) { return is_gone(p.id); });
    std::erase_if(transactions_, [&](const Transaction& t) { return is_gone(t.pair_id); });
    std::erase_if(triggered_, [&](std::uint64_t id) { return is_gone(id); });
    if (nominating_ && is_gone(*nominating_)) nominating_.reset();
}

IceAgent::Pair* IceAgent::pair_by_id(std::uint64_t id) {
    for (auto& p : pairs_) {
        if (p.id == id) return &p;
    }
    return nullptr;
}

const IceAgent::Pair* IceAgent::pair_by_id(std::uint64_t id) const {
    for (const auto& p : pairs_) {
        if (p.id == id) return &p;
    }
    return nullptr;
}

IceAgent::Pair* IceAgent::find_pair(const SocketAddr& local, const SocketAddr& remote, Protocol proto) {
    for (auto& p : pairs_) {
        if (p.local == local && p.remote == remote && p.proto == proto) return &p;
    }
    return nullptr;
}

std::optional<event::PairNominated> IceAgent::nominated_pair() const {
    if (!nominated_) return std::nullopt;
    const Pair* p = pair_by_id(*nominated_);
    // The id can outlast its pair, since removing pairs leaves nominated_ set; that case reads as
    // no nomination.
    if (!p) return std::nullopt;
    return event::PairNominated{p->local, p->remote, p->proto};
}

const PairTimings* IceAgent::nominated_pair_timings() const {
    if (!nominated_) return nullptr;
    const Pair* p = pair_by_id(*nominated_);
    // Points into the pair list, so the caller must not keep it across calls that change the
    // agent.
    return p ? &p->timings : nullptr;
}

std::vector<IceAgent::PairInfo> IceAgent::pairs() const {
    std::vector<PairInfo> out;
    out.reserve(pairs_.size());
    // An empty nominated_ compares unequal to every id, so without a nomination no pair is marked.
    for (const auto& p : pairs_) out.push_back(PairInfo{p.local, p.remote, p.state, nominated_ == p.id});
    return out;
}

}  // namespace pelago::ice
