// The agent's own work on the clock: paced ordinary and triggered checks
// with retransmission (RFC 8445 sections 6.1.4, 14), nomination by the
// controlling side (section 8.1.1), consent freshness (RFC 7675) and the
// connection state.
#include <algorithm>

#include <fmt/format.h>

#include "media/ice/agent.hpp"
#include "media/ice/detail/log.hpp"
#include "media/ice/stun_writer.hpp"

namespace pelago::ice {

using detail::PairState;

// Drives what the agent does on a timer. handle_timeout advances the clock, then retransmits or
// fails transactions, decides nomination, sends at most one paced check, runs consent and finally
// settles the connection state. Pacing, nomination, consent and state each have a matching _due
// method that tells when the step next has work, and poll_timeout returns the earliest; a
// condition changed in a step must change in its _due method too. The steps share pairs_,
// transactions_ and triggered_, plus nominated_ and nominating_, which hold pair ids. Datagrams
// and events leave through push_transmit and push_event.
unsigned IceAgent::max_retransmits() const { return config_.retransmits.value_or(7); }
// With the defaults the waits after each send are 100, 200, 400, 800, 1600, 3000, 3000 and 3000
// ms, so an unanswered check fails about 12.1 seconds after its first send.
Duration IceAgent::initial_rto() const { return config_.initial_rto.value_or(std::chrono::milliseconds(100)); }
Duration IceAgent::max_rto() const { return config_.max_rto.value_or(std::chrono::seconds(3)); }

Duration IceAgent::jittered_consent_interval() {
    // 0.8 to 1.2 times the interval (RFC 7675 section 5.1).
    const auto base = config_.consent_interval;
    // The remainder lies in 0 to 1000, so spread covers 0.0 to 1.0 with both ends included. A
    // remainder of 500 gives a factor of 1.0, and a 5 second interval becomes 4 to 6 seconds.
    const auto spread = static_cast<double>(random_u64() % 1001) / 1000.0;
    return std::chrono::duration_cast<Duration>(base * (0.8 + 0.4 * spread));
}

void IceAgent::trigger(Pair& pair) {
    pair.state = PairState::Waiting;
    // A pair already queued keeps its place. Ids are queued because a pair may be gone when its
    // turn comes; run_pacer skips an id that no longer resolves.
    if (std::find(triggered_.begin(), triggered_.end(), pair.id) == triggered_.end()) triggered_.push_back(pair.id);
}

void IceAgent::unfreeze_foundation(const std::string& foundation) {
    for (auto& p : pairs_) {
        if (p.state == PairState::Frozen && p.foundation == foundation) p.state = PairState::Waiting;
    }
}

// In-progress pairs do not count: their retransmissions run on transaction deadlines, not on the
// pacer. checks_done tests for them separately.
bool IceAgent::check_work_left() const {
    if (!triggered_.empty()) return true;
    return std::any_of(pairs_.begin(), pairs_.end(),
                       [](const Pair& p) { return p.state == PairState::Waiting || p.state == PairState::Frozen; });
}

// Builds one binding request and records its transaction; remote_creds_ must be set. A consent
// check leaves the pair's state and its ordinary transaction alone, so it does not disturb a check
// in flight.
void IceAgent::send_check(Instant now, Pair& pair, bool consent) {
    TransactionId tid;
    random_fill(tid);
    // PRIORITY is what a peer-reflexive candidate of this local candidate
    // would have (RFC 8445 section 7.1.1).
    const std::uint16_t local_pref = static_cast<std::uint16_t>((pair.local_priority >> 8) & 0xffff);
    // Bits 8 to 23 of a candidate priority hold the local preference: 0x7EFFFFFF gives 0xFFFF.
    const std::uint32_t prio = candidate_priority(CandidateKind::PeerReflexive, local_pref);
    const bool nominating = !consent && controlling_ && pair.nominate_next_check;
    StunWriter w(kMethodBinding, StunClass::Request, tid);
    w.username(remote_creds_->ufrag + ":" + local_creds_.ufrag).priority(prio);
    if (controlling_) {
        w.ice_controlling(tie_breaker_);
    } else {
        w.ice_controlled(tie_breaker_);
    }
    if (nominating) w.use_candidate();
    // MESSAGE-INTEGRITY covers what precedes it, so the other attributes are written first and
    // only FINGERPRINT follows. The key is the peer's password, because the receiver of a request
    // verifies it with its own.
    w.integrity(remote_creds_->pass);
    auto bytes = w.finish_with_fingerprint();

    Transaction tx;
    tx.tid = tid;
    tx.pair_id = pair.id;
    tx.source = pair.local;
    tx.destination = pair.remote;
    tx.proto = pair.proto;
    // Retransmissions reuse these bytes, and with them the transaction id, so an answer to any of
    // the sends finds this entry.
    tx.bytes = bytes;
    tx.last_sent = now;
    tx.sends = 1;
    tx.priority_sent = prio;
    // handle_response compares this with the current role to tell a live role conflict from one
    // already settled.
    tx.controlling_at_send = controlling_;
    tx.nominating = nominating;
    tx.consent = consent;
    tx.rto = initial_rto();
    // A consent check is sent once and just stays answerable for consent_timeout; an ordinary
    // check wakes after its first retransmission wait.
    tx.deadline = consent ? now + config_.consent_timeout : now + tx.rto;
    if (!consent) {
        pair.state = PairState::InProgress;
        // The flag is spent on this one check; a later check of the pair carries no USE-CANDIDATE
        // unless decide_nomination sets it again.
        pair.nominate_next_check = false;
        // One live transaction a pair: a new check replaces an older one;
        // one cancelled by this check may still be answered.
        std::erase_if(transactions_,
                      [&](const Transaction& t) { return t.pair_id == pair.id && !t.consent && !t.cancelled; });
    }
    pair.timings.requests.push_back(BindingTiming{now, std::nullopt});
    if (pair.timings.requests.size() > PairTimings::kKept) pair.timings.requests.pop_front();
    ICE_TRACE(consent ? "consent check" : (nominating ? "nominating check" : "check"),
              {"local", pair.local.to_string()}, {"remote", pair.remote.to_string()});
    transactions_.push_back(std::move(tx));
    push_transmit(detail::Outgoing{pair.proto, pair.local, pair.remote, std::move(bytes)});
}

void IceAgent::retransmit_due(Instant now) {
    // The index moves only past a transaction that stays; after an erase the next one has slid
    // into the same slot.
    for (std::size_t i = 0; i < transactions_.size();) {
        Transaction& tx = transactions_[i];
        if (now < tx.deadline) {
            ++i;
            continue;
        }
        // The count includes the first transmission, so a limit of 7 allows 8 datagrams before the
        // check fails.
        if (tx.consent || tx.cancelled || tx.sends > max_retransmits()) {
            // Copied out first, because after the erase tx no longer refers to this transaction.
            const std::uint64_t id = tx.pair_id;
            const bool quiet = tx.consent || tx.cancelled;
            const bool nominating = tx.nominating;
            transactions_.erase(transactions_.begin() + static_cast<std::ptrdiff_t>(i));
            // An unanswered consent check does not fail the pair; update_state judges consent by
            // the age of last_consent. A cancelled check has already given way to a triggered one.
            if (quiet) continue;
            if (Pair* p = pair_by_id(id)) {
                ICE_DEBUG("check timed out", {"local", p->local.to_string()}, {"remote", p->remote.to_string()});
                p->state = PairState::Failed;
                if (nominating && nominating_ == id) nominating_.reset();
            }
            continue;
        }
        tx.sends += 1;
        tx.last_sent = now;
        tx.rto = std::min(tx.rto * 2, max_rto());
        // Counted from now and not from the missed deadline, so a late wake-up sends one
        // retransmission instead of a burst.
        tx.deadline = now + tx.rto;
        if (Pair* p = pair_by_id(tx.pair_id)) {
            p->timings.requests.push_back(BindingTiming{now, std::nullopt});
            if (p->timings.requests.size() > PairTimings::kKept) p->timings.requests.pop_front();
        }
        push_transmit(detail::Outgoing{tx.proto, tx.source, tx.destination, tx.bytes});
        ++i;
    }
}

std::optional<Instant> IceAgent::pacer_due() const {
    if (!check_work_left()) return std::nullopt;
    // With next_check_at_ unset no spacing applies, so the check is due at once.
    return next_check_at_.value_or(current_time_);
}

void IceAgent::run_pacer(Instant now) {
    const auto due = pacer_due();
    if (!due || now < *due) return;
    Pair* pick = nullptr;
    // Ids of removed pairs are dropped on the way without using up the pacing slot.
    while (!triggered_.empty() && !pick) {
        pick = pair_by_id(triggered_.front());
        triggered_.pop_front();
    }
    if (!pick) {
        // Ordinary checks: the highest-priority waiting pair, else the
        // highest-priority frozen one.
        for (PairState wanted : {PairState::Waiting, PairState::Frozen}) {
            for (auto& p : pairs_) {
                if (p.state == wanted && (!pick || p.priority > pick->priority)) pick = &p;
            }
            if (pick) break;
        }
    }
    if (!pick) return;
    send_check(now, *pick, false);
    next_check_at_ = now + config_.pacing;
}

const IceAgent::Pair* IceAgent::nomination_candidate() const {
    // While a pair is nominated, or its nominating check is under way, there is no candidate, so a
    // better pair that succeeds later does not displace it.
    if (!controlling_ || config_.ice_lite || nominated_ || nominating_) return nullptr;
    const Pair* best = nullptr;
    for (const auto& p : pairs_) {
        if (p.state == PairState::Succeeded && (!best || p.priority > best->priority)) best = &p;
    }
    return best;
}

std::optional<Instant> IceAgent::nomination_due() const {
    const Pair* best = nomination_candidate();
    if (!best) return std::nullopt;
    if (!first_valid_at_) return current_time_;
    const bool better_pending = std::any_of(pairs_.begin(), pairs_.end(), [&](const Pair& p) {
        return p.priority > best->priority &&
               (p.state == PairState::Waiting || p.state == PairState::Frozen || p.state == PairState::InProgress);
    });
    // Wait a little for a better pair while one may still succeed, or while
    // the peer may still trickle candidates.
    const bool may_improve = better_pending || !remote_end_of_candidates_;
    // With the first valid pair at 2.0 s and a delay of 0.5 s, nomination is due at 2.5 s while
    // improvement is possible and at 2.0 s once it is not.
    return may_improve ? *first_valid_at_ + config_.nomination_delay : *first_valid_at_;
}

void IceAgent::decide_nomination(Instant now) {
    const Pair* candidate = nomination_candidate();
    if (!candidate) return;
    if (!first_valid_at_) first_valid_at_ = now;
    if (now < *nomination_due()) return;
    Pair* best = pair_by_id(candidate->id);
    ICE_DEBUG("nominating", {"local", best->local.to_string()}, {"remote", best->remote.to_string()});
    best->nominate_next_check = true;
    nominating_ = best->id;
    // The nominating check goes first; it is not paced behind ordinary ones.
    std::erase(triggered_, best->id);
    // The pair must be queued just once: a second entry would send it another check, and
    // send_check would then discard the nominating transaction.
    triggered_.push_front(best->id);
    // Clearing the pacing time lets run_pacer, the next step in handle_timeout, send the check in
    // the same pass.
    next_check_at_.reset();
}

void IceAgent::nominate(Instant now, Pair& pair) {
    // A repeated nomination of the current pair neither restarts its consent clock nor raises a
    // second event.
    if (nominated_ == pair.id) return;
    ICE_DEBUG("pair nominated", {"local", pair.local.to_string()}, {"remote", pair.remote.to_string()});
    nominated_ = pair.id;
    pair.last_consent = now;
    next_consent_at_ = now + jittered_consent_interval();
    push_event(event::PairNominated{pair.local, pair.remote, pair.proto});
    if (state_ != IceConnectionState::Connected && state_ != IceConnectionState::Completed) {
        set_state(IceConnectionState::Connected);
    }
}

void IceAgent::lose_nominated(Instant now) {
    nominated_.reset();
    // The controlled side moves to the best pair the peer nominated; the
    // controlling side nominates again.
    if (!controlling_ || config_.ice_lite) {
        Pair* best = nullptr;
        for (auto& p : pairs_) {
            if (p.peer_nominated && p.state == PairState::Succeeded && (!best || p.priority > best->priority)) {
                best = &p;
            }
        }
        if (best) {
            nominate(now, *best);
            return;
        }
    } else {
        // Backdating by the delay makes nomination_due come out no later than now, so a
        // replacement is chosen without waiting for better pairs.
        first_valid_at_ = now - config_.nomination_delay;
        decide_nomination(now);
        // The state is left alone while the replacement's check is under way; if that check fails,
        // update_state reports Disconnected.
        if (nominating_) return;
    }
    ICE_DEBUG("nominated pair gone; no other pair to move to");
    if (state_ == IceConnectionState::Connected || state_ == IceConnectionState::Completed) {
        set_state(IceConnectionState::Disconnected);
    }
    for (auto& p : pairs_) {
        if (p.state == PairState::Failed && !p.consent_lost) p.state = PairState::Waiting;
    }
}

void IceAgent::lose_consent(Pair& pair) {
    // RFC 7675 section 5.1: nothing but STUN may go to the pair any more,
    // and not even checks with these credentials; late answers to its
    // consent checks re-establish nothing.
    ICE_DEBUG("consent lost", {"local", pair.local.to_string()}, {"remote", pair.remote.to_string()});
    // Keeps the pair out of the triggers in handle_request and the retry in lose_nominated.
    pair.consent_lost = true;
    pair.state = PairState::Failed;
    const std::uint64_t id = pair.id;
    std::erase_if(transactions_, [id](const Transaction& t) { return t.pair_id == id; });
    std::erase(triggered_, id);
    push_event(event::ConsentLost{pair.local, pair.remote, pair.proto});
    if (nominated_ == id) nominated_.reset();
    if (nominating_ == id) nominating_.reset();
    if (state_ == IceConnectionState::Connected || state_ == IceConnectionState::Completed) {
        set_state(IceConnectionState::Disconnected);
    }
    // The controlling side nominates another succeeded pair, if it has
    // one, at its next timeout; the controlled side follows the peer's
    // next nomination.
}

std::optional<Instant> IceAgent::consent_due() const {
    if (!nominated_ || config_.ice_lite || !pair_by_id(*nominated_)) return std::nullopt;
    return next_consent_at_.value_or(current_time_);
}

void IceAgent::run_consent(Instant now) {
    const auto due = consent_due();
    if (!due || now < *due) return;
    Pair* pair = pair_by_id(*nominated_);
    // Old consent transactions stay answerable until their deadline; only
    // a few are kept.
    const auto consents = std::count_if(transactions_.begin(), transactions_.end(),
                                        [](const Transaction& t) { return t.consent; });
    if (consents >= 4) {
        auto oldest = std::find_if(transactions_.begin(), transactions_.end(),
                                   [](const Transaction& t) { return t.consent; });
        // New transactions are appended, so the first consent entry is the oldest. With the one
        // sent below, at most four remain.
        transactions_.erase(oldest);
    }
    send_check(now, *pair, true);
    // Jitter stretches a gap to at most 1.2 intervals, so 1.5 without an answer is more than one
    // ordinary gap: with 5 seconds, the pair counts as stale from 7.5.
    const bool stale = pair->last_consent && now - *pair->last_consent >= config_.consent_interval * 3 / 2;
    next_consent_at_ = now + (stale ? config_.consent_stale_interval : jittered_consent_interval());
}

bool IceAgent::checks_done() const {
    // Every pair has had its answer; later trickled candidates are still
    // checked.
    return config_.ice_lite || (!check_work_left() && std::none_of(pairs_.begin(), pairs_.end(), [](const Pair& p) {
                                    return p.state == PairState::InProgress;
                                }));
}

// Mirrors the branches of update_state. A moment returned here that update_state would not act on
// would make the owner wake again and again for nothing.
std::optional<Instant> IceAgent::state_due() const {
    const bool up = state_ == IceConnectionState::Connected || state_ == IceConnectionState::Completed;
    if (state_ == IceConnectionState::New && remote_creds_ && !pairs_.empty() && !config_.ice_lite) {
        return current_time_;
    }
    if (!nominated_) {
        if (!nominating_ && up) return current_time_;
        return std::nullopt;
    }
    const Pair* pair = pair_by_id(*nominated_);
    if (!pair) return std::nullopt;
    std::optional<Instant> t;
    auto take = [&t](Instant x) {
        if (!t || x < *t) t = x;
    };
    if (pair->last_consent) {
        if (!config_.ice_lite) take(*pair->last_consent + config_.consent_expiry);
        // Asked for only while up: once Disconnected, this moment lies in the past and would
        // demand an immediate wake-up each time.
        if (up) take(*pair->last_consent + config_.consent_timeout);
    }
    if (state_ == IceConnectionState::Connected && !completed_reported_ && checks_done()) take(current_time_);
    return t;
}

void IceAgent::update_state(Instant now) {
    if (state_ == IceConnectionState::New && remote_creds_ && !pairs_.empty() && !config_.ice_lite) {
        set_state(IceConnectionState::Checking);
    }
    if (!nominated_) {
        // A nomination that failed after the nominated pair went.
        if (!nominating_ && (state_ == IceConnectionState::Connected || state_ == IceConnectionState::Completed)) {
            set_state(IceConnectionState::Disconnected);
        }
        return;
    }
    Pair* pair = pair_by_id(*nominated_);
    if (!pair) return;
    // Tested before the lapse below, since a late wake-up may find both limits passed, and the
    // pair must then be given up and not merely reported as Disconnected.
    if (!config_.ice_lite && pair->last_consent && now - *pair->last_consent >= config_.consent_expiry) {
        lose_consent(*pair);
        return;
    }
    const bool lapsed = pair->last_consent && now - *pair->last_consent >= config_.consent_timeout;
    if (lapsed && (state_ == IceConnectionState::Connected || state_ == IceConnectionState::Completed)) {
        ICE_DEBUG("consent lapsed", {"remote", pair->remote.to_string()});
        // The pair stays nominated and its consent checks go on, so a later answer can restore
        // Connected.
        set_state(IceConnectionState::Disconnected);
        return;
    }
    if (state_ != IceConnectionState::Connected || completed_reported_) return;
    if (checks_done()) {
        completed_reported_ = true;
        set_state(IceConnectionState::Completed);
    }
}

// The order matters: a nominating check that times out frees decide_nomination to choose again,
// its choice goes out through run_pacer in the same call, and update_state sees the result of them
// all. A time before the current clock is ignored.
void IceAgent::handle_timeout(Instant now) {
    if (current_time_known_ && now < current_time_) return;
    advance_clock(now);
    // Without the peer's credentials there is nothing to check, and an
    // ICE-lite agent never checks: only the state moves.
    if (remote_creds_ && !config_.ice_lite) {
        retransmit_due(now);
        decide_nomination(now);
        run_pacer(now);
        run_consent(now);
    }
    update_state(now);
}

std::optional<Instant> IceAgent::poll_timeout() const {
    // The earliest of every step `handle_timeout` runs, each judged as that
    // step judges it: an owner that wakes only then misses nothing.
    if (!remote_creds_) return std::nullopt;
    std::optional<Instant> t;
    auto take = [&t](std::optional<Instant> x) {
        if (x && (!t || *x < *t)) t = x;
    };
    if (!config_.ice_lite) {
        for (const auto& tx : transactions_) take(tx.deadline);
        take(nomination_due());
        take(pacer_due());
        take(consent_due());
    }
    take(state_due());
    return t;
}

}  // namespace pelago::ice
