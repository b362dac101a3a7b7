// The agent's answers to STUN messages: binding requests (RFC 8445 section
// 7.3, RFC 8489 section 6.3) and responses to its own checks (section 7.2.5).
#include <algorithm>

#include <fmt/format.h>

#include "media/ice/agent.hpp"
#include "media/ice/detail/log.hpp"
#include "media/ice/stun_writer.hpp"

namespace pelago::ice {
namespace {

// Handles binding messages that arrive from the network. handle_packet sends requests to
// handle_request, which authenticates them and either passes them to process_request or, while the
// peer's credentials are unknown, holds up to this many for release_held. process_request settles
// role conflicts, learns remote candidates, answers, and triggers a check or nominates.
// handle_response matches an answer to an entry that send_check left in transactions_, then
// updates the pair, consent and nomination. Both directions authenticate a message before it may
// change a pair, the role or the connection state.
constexpr std::size_t kMaxHeld = 16;

}  // namespace

void IceAgent::handle_packet(Instant now, const StunPacket& p) {
    // The time returned by advance_clock replaces the caller's, so the handlers below work on the
    // agent's own clock.
    now = advance_clock(now);
    const StunMessage& m = p.message;
    if (m.method() != kMethodBinding) {
        ICE_TRACE("STUN message of another method dropped", {"from", p.source.to_string()});
        return;
    }
    switch (m.cls()) {
        case StunClass::Request: handle_request(now, p); break;
        case StunClass::Success:
        case StunClass::Error: handle_response(now, p); break;
        case StunClass::Indication:
            ICE_TRACE("binding indication (keep-alive)", {"from", p.source.to_string()});
            break;
    }
}

// The answer repeats the request's transaction id, by which the peer matches it, and swaps the
// addresses so that it leaves from where the request arrived.
void IceAgent::respond_error(const StunPacket& p, std::uint16_t code, std::string_view reason, bool with_integrity) {
    StunWriter w(kMethodBinding, StunClass::Error, p.message.transaction_id());
    w.error_code(code, reason);
    if (code == 420) w.unknown_attributes(p.message.unknown_required());
    // 400 and 401 go out without MESSAGE-INTEGRITY: the request could not
    // be authenticated (RFC 8489 section 9.1.3).
    if (with_integrity) w.integrity(local_creds_.pass);
    push_transmit(detail::Outgoing{p.proto, p.destination, p.source, w.finish_with_fingerprint()});
}

void IceAgent::respond_success(const StunPacket& p) {
    StunWriter w(kMethodBinding, StunClass::Success, p.message.transaction_id());
    // The source address as seen here tells the peer its own reflexive address; handle_response
    // reads the same attribute in the other direction. Unlike a request, a response is keyed with
    // the responder's own password.
    w.xor_mapped_address(p.source).integrity(local_creds_.pass);
    push_transmit(detail::Outgoing{p.proto, p.destination, p.source, w.finish_with_fingerprint()});
}

// Checks run from identity to content: a request for someone else is dropped silently, and one
// that names this agent but fails a later check gets an error. process_request dereferences
// USERNAME and PRIORITY unchecked, so both must be established here before a request is held or
// processed.
void IceAgent::handle_request(Instant now, const StunPacket& p) {
    const StunMessage& m = p.message;
    auto username = m.username();
    if (!username) {
        ICE_TRACE("binding request without USERNAME dropped", {"from", p.source.to_string()});
        return;
    }
    // USERNAME is "{our ufrag}:{their ufrag}".
    const auto colon = username->find(':');
    // Only the half before the colon is compared: in "abcd:wxyz" that is "abcd". The other half
    // needs the peer's credentials, which may not be known yet, so process_request compares it.
    if (colon == std::string_view::npos || username->substr(0, colon) != local_creds_.ufrag) {
        ICE_TRACE("binding request for another username dropped", {"from", p.source.to_string()},
                  {"username", std::string(*username)});
        return;
    }
    if (!m.has_integrity()) {
        ICE_TRACE("binding request without MESSAGE-INTEGRITY", {"from", p.source.to_string()});
        respond_error(p, 400, "Bad Request", false);
        return;
    }
    if (!m.check_integrity(local_creds_.pass)) {
        ICE_TRACE("binding request with bad MESSAGE-INTEGRITY", {"from", p.source.to_string()});
        respond_error(p, 401, "Unauthorized", false);
        return;
    }
    if (!m.unknown_required().empty()) {
        ICE_TRACE("binding request with unknown comprehension-required attributes", {"from", p.source.to_string()});
        // From here on the request is authenticated, so errors carry MESSAGE-INTEGRITY and the
        // peer can verify them.
        respond_error(p, 420, "Unknown Attribute", true);
        return;
    }
    if (!m.priority()) {
        ICE_TRACE("binding request without PRIORITY", {"from", p.source.to_string()});
        respond_error(p, 400, "Bad Request", true);
        return;
    }
    if (!remote_creds_) {
        // Held until the peer's credentials are known (RFC 8445 section 7.3).
        if (held_.size() >= kMaxHeld) held_.pop_front();
        // The raw bytes are copied so that release_held can parse the message again after the
        // packet is gone.
        held_.push_back(detail::HeldRequest{now, p.proto, p.source, p.destination,
                                            std::vector<std::uint8_t>(m.bytes().begin(), m.bytes().end())});
        ICE_TRACE("binding request held until the remote credentials are known", {"from", p.source.to_string()});
        return;
    }
    process_request(now, p);
}

// Needs remote_creds_ to be set, since process_request dereferences it.
void IceAgent::release_held(Instant now) {
    // Taking the queue into a local keeps the bytes alive while their parsed messages are in use;
    // the clear puts the moved-from member into a known empty state.
    auto held = std::move(held_);
    held_.clear();
    for (auto& h : held) {
        auto m = parse_stun(h.bytes);
        if (!m) continue;
        StunPacket p{h.proto, h.source, h.destination, *m};
        // The later of the two times is used, so a request is never processed at a moment before
        // it arrived.
        process_request(std::max(now, h.arrived), p);
    }
}

void IceAgent::process_request(Instant now, const StunPacket& p) {
    const StunMessage& m = p.message;
    const auto username = *m.username();
    if (username.substr(username.find(':') + 1) != remote_creds_->ufrag) {
        ICE_TRACE("binding request of another ICE generation dropped", {"from", p.source.to_string()});
        return;
    }

    // Role conflict (RFC 8445 section 7.3.1.1).
    if (!config_.ice_lite) {
        if (controlling_ && m.ice_controlling()) {
            // Both sides claim to control, and the larger tie-breaker keeps the role. With ours 9
            // and theirs 5 we stay and answer 487, so the peer switches; with 5 against 9 we
            // switch and go on with the request.
            if (tie_breaker_ >= *m.ice_controlling()) {
                ICE_DEBUG("role conflict: we stay controlling", {"from", p.source.to_string()});
                respond_error(p, 487, "Role Conflict", true);
                return;
            }
            ICE_DEBUG("role conflict: switching to controlled");
            set_controlling(false);
        } else if (!controlling_ && m.ice_controlled()) {
            // Both sides claim to be controlled, so the outcome is reversed: with ours 9 and
            // theirs 5 we take control and go on, and with 5 against 9 the 487 tells the peer to
            // take it.
            if (tie_breaker_ >= *m.ice_controlled()) {
                ICE_DEBUG("role conflict: switching to controlling");
                set_controlling(true);
            } else {
                ICE_DEBUG("role conflict: we stay controlled", {"from", p.source.to_string()});
                respond_error(p, 487, "Role Conflict", true);
                return;
            }
        }
    }

    const Candidate* local = find_local_for(p.destination, p.proto);
    if (!local) {
        ICE_TRACE("binding request on an address with no local candidate", {"to", p.destination.to_string()});
        return;
    }
    // Copied because adding a remote candidate below may change the containers this pointer leads
    // into.
    const Candidate local_copy = *local;

    if (!find_remote(p.source, p.proto)) {
        // A peer-reflexive remote candidate (RFC 8445 section 7.3.1.3).
        Candidate c;
        c.kind = CandidateKind::PeerReflexive;
        c.proto = p.proto;
        c.addr = p.source;
        c.base = p.source;
        // The peer computes PRIORITY as the value this candidate would have, so it can be used as
        // it stands.
        c.priority = *m.priority();
        // The counter makes each foundation distinct (prflx1, prflx2), so learned candidates are
        // not grouped with one another.
        c.foundation = fmt::format("prflx{}", ++prflx_counter_);
        c.ufrag = remote_creds_->ufrag;
        // The request was valid even if the candidate is not taken, so it still gets its success
        // answer; no pair is then touched.
        if (add_remote_candidate(now, c) != RemoteCandidateOutcome::Added) {
            respond_success(p);
            return;
        }
        ICE_DEBUG("peer-reflexive remote candidate learned", {"addr", p.source.to_string()});
        push_event(event::RemoteAddressLearned{p.source, p.proto});
    }
    respond_success(p);

    Pair* pair = find_pair(local_copy.send_addr(), p.source, p.proto);
    if (!pair) return;  // not pairable (at the cap, or loopback against a routable address)

    if (config_.ice_lite) {
        // A lite agent checks nothing: an authenticated request proves the pair.
        pair->state = detail::PairState::Succeeded;
        // A lite agent sends no consent checks, so the peer's requests are what keeps update_state
        // from reporting a lapse.
        pair->last_consent = now;
        if (state_ == IceConnectionState::New) set_state(IceConnectionState::Checking);
        if (m.use_candidate()) {
            pair->peer_nominated = true;
            nominate(now, *pair);
        }
        // Needed besides nominate, which returns early when the pair is already the nominated one
        // and so would leave the state Disconnected.
        if (state_ == IceConnectionState::Disconnected && nominated_ == pair->id) {
            set_state(IceConnectionState::Connected);
        }
        return;
    }

    if (pair->state == detail::PairState::InProgress && !pair->consent_lost) {
        // A check of ours still waits on its retransmissions, which back
        // off to seconds apart after a silent spell: the peer's request
        // shows the pair works now, so that check gives way to one sent at
        // once (RFC 8445 section 7.3.1.4). A nominating check stays: its
        // pair has already succeeded.
        const auto ordinary = [&](const Transaction& t) {
            return t.pair_id == pair->id && !t.consent && !t.cancelled && !t.nominating;
        };
        auto in_flight = std::find_if(transactions_.begin(), transactions_.end(), ordinary);
        if (in_flight != transactions_.end()) {
            // Marked and not erased, so an answer to it still counts. retransmit_due drops it
            // quietly at its deadline, and send_check spares it when the triggered check goes out.
            in_flight->cancelled = true;
            ICE_TRACE("check in progress cancelled by the peer's request: a triggered check goes at once",
                      {"remote", pair->remote.to_string()}, {"sends", in_flight->sends});
            trigger(*pair);
        }
    } else if (pair->state != detail::PairState::Succeeded && !pair->consent_lost) {
        // Frozen, waiting and failed pairs all get a triggered check, so a pair that failed
        // earlier revives when the peer reaches us through it.
        trigger(*pair);
    }
    if (m.use_candidate() && !controlling_) {
        pair->peer_nominated = true;
        if (pair->state == detail::PairState::Succeeded) {
            nominate(now, *pair);
        } else {
            // The peer may nominate before our own check has succeeded; handle_response completes
            // the nomination when that check does.
            pair->nominate_on_success = true;
        }
    }
}

void IceAgent::handle_response(Instant now, const StunPacket& p) {
    const StunMessage& m = p.message;
    auto it = std::find_if(transactions_.begin(), transactions_.end(),
                           [&](const Transaction& t) { return t.tid == m.transaction_id(); });
    if (it == transactions_.end()) {
        ICE_TRACE("response to no request of ours dropped", {"from", p.source.to_string()});
        return;
    }
    // Authenticate, then change anything: a forged response leaves the
    // transaction and the pair as they were.
    if (!remote_creds_ || !m.has_integrity() || !m.check_integrity(remote_creds_->pass)) {
        ICE_TRACE("response without valid MESSAGE-INTEGRITY dropped", {"from", p.source.to_string()});
        return;
    }
    // Taken out before the erase invalidates the iterator. Removing the entry also means a
    // duplicate of this response finds no transaction and is dropped.
    const Transaction tx = std::move(*it);
    transactions_.erase(it);
    Pair* pair = pair_by_id(tx.pair_id);
    if (!pair) return;

    if (m.cls() == StunClass::Error) {
        const auto code = m.error_code() ? m.error_code()->code : 0;
        if (code == 487) {
            // A stale conflict (our role changed since the request left) is
            // not acted on; the check runs again either way.
            if (tx.controlling_at_send == controlling_) {
                ICE_DEBUG("role conflict answered: switching role");
                set_controlling(!controlling_);
            }
            if (!tx.consent) trigger(*pair);
            return;
        }
        if (code == 403 && tx.consent) {
            // An authenticated Forbidden revokes consent at once (RFC 7675
            // section 5.2).
            lose_consent(*pair);
            return;
        }
        ICE_DEBUG("check failed with an error response", {"remote", pair->remote.to_string()}, {"code", code});
        // An error to a consent check does not fail the pair; without a fresh last_consent, the
        // limits in update_state decide.
        if (!tx.consent) pair->state = detail::PairState::Failed;
        if (nominating_ == pair->id) nominating_.reset();
        return;
    }

    // The response must come back on the path the request took (RFC 8445
    // section 7.2.5.2.1); a success naming attributes we must understand
    // and do not fails the transaction (RFC 8489 section 7.3.3).
    const bool asymmetric =
        p.source != tx.destination || (!p.destination.ip.is_unspecified() && p.destination != tx.source);
    if (asymmetric || !m.unknown_required().empty()) {
        ICE_DEBUG(asymmetric ? "check failed: response on an asymmetric path"
                  : "check failed: response with unknown comprehension-required attributes",
                  {"from", p.source.to_string()});
        // Returning before last_consent is refreshed means such an answer does not extend consent.
        if (tx.consent) return;
        pair->state = detail::PairState::Failed;
        if (nominating_ == pair->id) nominating_.reset();
        return;
    }

    auto& timings = pair->timings;
    // Searched from the newest entry, because last_sent is the time of the latest transmission.
    for (auto r = timings.requests.rbegin(); r != timings.requests.rend(); ++r) {
        if (r->sent == tx.last_sent && !r->answered) {
            r->answered = now;
            break;
        }
    }
    // Measured from the latest send: sent at 0 ms, again at 100 ms and answered at 130 ms counts
    // as 30 ms. A clock that has not moved adds zero, not a negative value.
    timings.total_round_trip_time += now > tx.last_sent ? now - tx.last_sent : Duration{};
    timings.responses_received += 1;
    // Any authenticated success on the right path renews consent, whether it answers an ordinary
    // or a consent check.
    pair->last_consent = now;

    if (auto mapped = m.xor_mapped_address()) {
        const bool known = std::any_of(local_.begin(), local_.end(), [&](const Candidate& c) { return c.addr == *mapped; }) ||
                           std::any_of(learned_local_.begin(), learned_local_.end(),
                                       [&](const Candidate& c) { return c.addr == *mapped; });
        // The cap applies to learned addresses alone. Beyond it the mapped address is ignored, but
        // the check still succeeds.
        if (!known && learned_local_.size() < config_.max_local_candidates) {
            Candidate c;
            c.kind = CandidateKind::PeerReflexive;
            c.proto = tx.proto;
            c.addr = *mapped;
            c.base = tx.source;
            c.raddr = tx.source;
            // This is the PRIORITY the request carried, so both sides give the candidate the same
            // value.
            c.priority = tx.priority_sent;
            c.foundation = compute_foundation(c.kind, c.base.ip, c.proto);
            ICE_DEBUG("peer-reflexive local candidate learned", {"addr", mapped->to_string()},
                      {"base", tx.source.to_string()});
            learned_local_.push_back(std::move(c));
        }
    }

    if (tx.consent) {
        if (state_ == IceConnectionState::Disconnected && nominated_ == pair->id) {
            ICE_DEBUG("consent is back", {"remote", pair->remote.to_string()});
            set_state(IceConnectionState::Connected);
        }
        return;
    }

    if (pair->state != detail::PairState::Succeeded) {
        ICE_DEBUG("check succeeded", {"local", pair->local.to_string()}, {"remote", pair->remote.to_string()});
    }
    pair->state = detail::PairState::Succeeded;
    // The pair's other ordinary check (one a triggered check cancelled, or
    // the one that replaced it) has nothing left to prove.
    std::erase_if(transactions_, [&](const Transaction& t) {
        // A nominating check still in flight is spared, since its answer is what completes the
        // nomination.
        return t.pair_id == pair->id && !t.consent && !t.nominating;
    });
    if (!first_valid_at_) first_valid_at_ = now;
    const std::string foundation = pair->foundation;
    // The role is tested again because it may have changed since the request left: an answered
    // nominating check counts only while controlling, a deferred nomination by the peer only while
    // controlled.
    const bool nominate_now = (tx.nominating && controlling_) || (pair->nominate_on_success && !controlling_);
    pair->nominate_on_success = false;
    if (tx.nominating && nominating_ == pair->id) nominating_.reset();
    if (nominate_now) nominate(now, *pair);
    unfreeze_foundation(foundation);
    // nominate does nothing for a pair that is already nominated, so recovery through an ordinary
    // check is handled here.
    if (state_ == IceConnectionState::Disconnected && nominated_ == tx.pair_id) set_state(IceConnectionState::Connected);
}

}  // namespace pelago::ice
