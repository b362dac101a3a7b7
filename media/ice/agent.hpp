#pragma once
// The ICE agent of one peer (RFC 8445, full in either role, or ICE-lite),
// with consent freshness (RFC 7675) and trickle (RFC 8838). Sans-IO: no
// socket, thread or clock. The owner drives it like this:
//
//   IceAgent agent(config, random);            // local credentials are made here
//   agent.add_local_candidate(host);           // candidates we offer
//   agent.set_remote_credentials(now, creds);  // a change restarts ICE
//   agent.set_controlling(offer_is_lite);
//   agent.add_remote_candidate(now, c);        // from the offer or trickled
//
//   on a datagram that `parse_stun` reads:     agent.handle_packet(arrival, packet);
//   when `poll_timeout()` has come:            agent.handle_timeout(now);
//   after either, drain:
//     while (auto e = agent.poll_event()) ...              // state, nominated pair, ...
//     while (auto t = agent.poll_transmit(now, buf)) ...   // send t->contents now
//     agent.poll_timeout()                                 // when to call again
//
// Every call that acts on time takes the caller's instant; the agent keeps
// the latest one only so that time never runs backwards inside it.
//
// `handle_packet` and `handle_timeout` only change state; answers, checks
// and events wait in the agent until they are polled. Every instant comes
// from one monotonic clock. Nothing is sent behind the owner's back, and
// nothing the peer sends can grow the agent's state past its caps: remote
// candidates, candidate pairs, held early requests and the outgoing queues
// are bounded, and bad input is dropped with a trace line (target
// "pelago::ice", with the field "session" when `log_session` names one).
//
// Given the same inputs and a seeded random source, the agent behaves the
// same every time.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/log/record.hpp"
#include "base/random.hpp"
#include "media/common/time.hpp"
#include "media/ice/candidate.hpp"
#include "media/ice/detail/pair.hpp"
#include "media/ice/stun_message.hpp"
#include "media/ice/timings.hpp"

namespace pelago::ice {

struct IceCreds {
    std::string ufrag;
    std::string pass;
    friend bool operator==(const IceCreds&, const IceCreds&) = default;
};

// The connection state, in this order.
enum class IceConnectionState : std::uint8_t { New, Checking, Connected, Completed, Disconnected };
[[nodiscard]] std::string_view to_debug(IceConnectionState s);

struct IceAgentConfig {
    bool ice_lite = false;
    // Overrides of the check timing; absent means the agent's own schedule.
    std::optional<unsigned> retransmits;   // retransmissions of a check after its first send (default 7)
    std::optional<Duration> initial_rto;   // first retransmission timeout (default 100 ms)
    std::optional<Duration> max_rto;       // the doubling stops here (default 3 s)

    // The agent's own schedule; the defaults find a path on a LAN within a
    // few round trips.
    Duration pacing = std::chrono::milliseconds(20);           // between two new checks (Ta)
    // Controlling: how long the best succeeded pair waits for a better one
    // (or, before the peer's end of candidates, for more candidates).
    Duration nomination_delay = std::chrono::milliseconds(100);
    Duration consent_interval = std::chrono::seconds(2);       // consent checks, ±20 %
    Duration consent_timeout = std::chrono::seconds(6);        // no consent this long: Disconnected
    // No answer for one and a half consent intervals: consent checks this
    // often until one is answered, so that a path back from a short outage
    // is confirmed within a round trip or two rather than at the next
    // regular check, which may come after the timeout above.
    Duration consent_stale_interval = std::chrono::milliseconds(500);
    // No consent this long and it has expired (RFC 7675 section 5.1): the
    // pair carries nothing but STUN for the rest of this ICE generation.
    Duration consent_expiry = std::chrono::seconds(30);
    std::size_t max_remote_candidates = 64;
    std::size_t max_pairs = 100;
    std::size_t max_local_candidates = 32;
    // The session the agent belongs to, as the field "session" of its log
    // lines; empty: no such field.
    std::string log_session;
};

// The size of the caller's buffer for `poll_transmit` that every datagram
// fits (with credentials of SDP's at most 256 characters, and answers to
// requests that came in datagrams of the path MTU).
inline constexpr std::size_t kIceTransmitBufferSize = 2000;

// One datagram the agent wants sent, exactly as built. `contents` views the
// buffer given to `poll_transmit` and is valid until that buffer changes.
struct IceTransmit {
    Protocol proto = Protocol::Udp;
    SocketAddr source;
    SocketAddr destination;
    std::span<const std::uint8_t> contents;
};

// A STUN datagram that arrived, with the message `parse_stun` read from it
// (borrowing the datagram's bytes for the call).
struct StunPacket {
    Protocol proto = Protocol::Udp;
    SocketAddr source;
    SocketAddr destination;
    StunMessage message;
};

namespace event {
struct StateChanged {
    IceConnectionState state;
};
// The pair to send DTLS and media on; a later one replaces it.
struct PairNominated {
    SocketAddr local;
    SocketAddr remote;
    Protocol proto;
};
// A remote address the peer was not known to have (a peer-reflexive
// candidate learned from its check).
struct RemoteAddressLearned {
    SocketAddr addr;
    Protocol proto;
};
// An ICE restart made new local credentials.
struct LocalCredentialsChanged {
    IceCreds creds;
};
// Consent to send on the nominated pair expired, or the peer revoked it
// (RFC 7675): the owner must stop sending DTLS and media to it. A pair
// nominated later (or after an ICE restart) carries them again.
struct ConsentLost {
    SocketAddr local;
    SocketAddr remote;
    Protocol proto;
};
}  // namespace event

using IceEvent = std::variant<event::StateChanged, event::PairNominated, event::RemoteAddressLearned,
                              event::LocalCredentialsChanged, event::ConsentLost>;

// What happened to a candidate handed to `add_remote_candidate`.
enum class RemoteCandidateOutcome : std::uint8_t { Added, Duplicate, Refused };

class IceAgent {
public:
    // `random` (credentials, tie-breaker, transaction ids, consent jitter)
    // must outlive the agent.
    IceAgent(IceAgentConfig config, halvern::base::RandomSource& random);

    // Credentials and roles.
    [[nodiscard]] const IceCreds& local_credentials() const { return local_creds_; }
    [[nodiscard]] const std::optional<IceCreds>& remote_credentials() const { return remote_creds_; }
    // The first call gives the peer's credentials and lets held requests
    // through; a call with other credentials is an ICE restart: new local
    // credentials, remote candidates, pairs and checks flushed, and a fresh
    // `Checking` once the path had been up. Equal credentials change nothing.
    void set_remote_credentials(Instant now, IceCreds creds);
    // A restart of our own: new local credentials, and everything of the
    // peer forgotten until its new credentials come.
    void restart();
    void set_controlling(bool controlling);
    [[nodiscard]] bool controlling() const { return controlling_; }
    [[nodiscard]] bool ice_lite() const { return config_.ice_lite; }
    // The peer said a=ice-lite. Refused when we are ICE-lite too; otherwise
    // we take the controlling role.
    [[nodiscard]] std::expected<void, IceError> set_remote_ice_lite(bool remote_lite);

    // Candidates.
    // Gives the kept candidate, or none when it is redundant with one the
    // agent has (same address and base) or unusable.
    std::optional<Candidate> add_local_candidate(Candidate c);
    // The local candidates to signal (learned peer-reflexive ones aside).
    [[nodiscard]] const std::vector<Candidate>& local_candidates() const { return local_; }
    // Refuses a candidate of another ufrag or of a component other than 1,
    // ignores one it holds already, and otherwise pairs it. Past the cap the
    // lowest-priority candidate goes.
    RemoteCandidateOutcome add_remote_candidate(Instant now, Candidate c);
    // Drops the remote candidate at that address and its pairs; says whether
    // there was one. When the nominated pair goes, the agent picks another.
    bool invalidate_remote_candidate(Instant now, const Candidate& c);
    [[nodiscard]] const std::vector<Candidate>& remote_candidates() const { return remote_; }
    // The peer has no more candidates for this ICE generation: the
    // controlling side then nominates as soon as no better pair can succeed,
    // without waiting `nomination_delay` for more candidates.
    void end_of_remote_candidates();

    // Driving.
    void handle_packet(Instant now, const StunPacket& packet);
    void handle_timeout(Instant now);
    [[nodiscard]] std::optional<IceEvent> poll_event();
    // The next datagram to send, its bytes written into `buffer`, or none.
    // A datagram longer than `buffer` is dropped (with a debug line) and the
    // next one is given: to the peer that is one more lost datagram, which
    // checks and their retransmissions are made for.
    [[nodiscard]] std::optional<IceTransmit> poll_transmit(Instant now, std::span<std::uint8_t> buffer);
    // The earliest instant at which `handle_timeout` has work, or none.
    [[nodiscard]] std::optional<Instant> poll_timeout() const;

    // State.
    [[nodiscard]] IceConnectionState state() const { return state_; }
    // The nominated pair: (local, remote, protocol).
    [[nodiscard]] std::optional<event::PairNominated> nominated_pair() const;
    // Binding timings of the nominated pair.
    [[nodiscard]] const PairTimings* nominated_pair_timings() const;

    // The check list as it stands, for diagnostics.
    struct PairInfo {
        SocketAddr local;
        SocketAddr remote;
        detail::PairState state;
        bool nominated;
    };
    [[nodiscard]] std::vector<PairInfo> pairs() const;

private:
    using Pair = detail::Pair;
    using Transaction = detail::Transaction;

    // agent.cpp
    void random_fill(std::span<std::uint8_t> out);
    std::uint64_t random_u64();
    IceCreds make_credentials();
    void flush_generation();
    void push_event(IceEvent e);
    void push_transmit(detail::Outgoing t);
    void set_state(IceConnectionState s);
    [[nodiscard]] const Candidate* find_local_for(const SocketAddr& dest, Protocol proto) const;
    [[nodiscard]] Candidate* find_remote(const SocketAddr& addr, Protocol proto);
    void pair_with_remotes(const Candidate& local);
    void pair_with_locals(const Candidate& remote);
    // The instant to act at: `now`, or the latest instant seen when `now`
    // lags behind it (time never runs backwards inside the agent).
    Instant advance_clock(Instant now);
    Pair* add_pair(const Candidate& local, const Candidate& remote);
    void remove_pairs_if(const std::function<bool(const Pair&)>& pred);
    void drop_remote_at(Instant now, std::size_t index);
    [[nodiscard]] std::uint64_t pair_priority(std::uint32_t local, std::uint32_t remote) const;
    void recompute_priorities();
    [[nodiscard]] Pair* pair_by_id(std::uint64_t id);
    [[nodiscard]] const Pair* pair_by_id(std::uint64_t id) const;
    [[nodiscard]] Pair* find_pair(const SocketAddr& local, const SocketAddr& remote, Protocol proto);

    // agent_stun.cpp
    void handle_request(Instant now, const StunPacket& p);
    void process_request(Instant now, const StunPacket& p);
    void handle_response(Instant now, const StunPacket& p);
    void respond_error(const StunPacket& p, std::uint16_t code, std::string_view reason, bool with_integrity);
    void respond_success(const StunPacket& p);
    void release_held(Instant now);

    // agent_checks.cpp
    void send_check(Instant now, Pair& pair, bool consent);
    void retransmit_due(Instant now);
    void run_pacer(Instant now);
    void decide_nomination(Instant now);
    // The best succeeded pair while the controlling side has yet to nominate.
    [[nodiscard]] const Pair* nomination_candidate() const;
    // When each step of `handle_timeout` next has work (an instant already
    // past means at once), or none.
    [[nodiscard]] std::optional<Instant> nomination_due() const;
    [[nodiscard]] std::optional<Instant> pacer_due() const;
    [[nodiscard]] std::optional<Instant> consent_due() const;
    [[nodiscard]] std::optional<Instant> state_due() const;
    void nominate(Instant now, Pair& pair);
    void lose_nominated(Instant now);
    void run_consent(Instant now);
    void lose_consent(Pair& pair);
    void update_state(Instant now);
    void trigger(Pair& pair);
    void unfreeze_foundation(const std::string& foundation);
    [[nodiscard]] bool check_work_left() const;
    [[nodiscard]] bool checks_done() const;
    [[nodiscard]] Duration jittered_consent_interval();
    [[nodiscard]] unsigned max_retransmits() const;
    [[nodiscard]] Duration initial_rto() const;
    [[nodiscard]] Duration max_rto() const;

    IceAgentConfig config_;
    halvern::base::RandomSource* random_;
    std::uint64_t fallback_state_;
    IceCreds local_creds_;
    std::optional<IceCreds> remote_creds_;
    bool controlling_ = false;
    bool remote_lite_ = false;
    std::uint64_t tie_breaker_ = 0;

    std::vector<Candidate> local_;
    std::vector<Candidate> learned_local_;  // peer-reflexive, from mapped addresses
    std::vector<Candidate> remote_;
    std::vector<Pair> pairs_;
    std::vector<Transaction> transactions_;
    std::deque<std::uint64_t> triggered_;
    std::deque<detail::HeldRequest> held_;
    std::uint64_t next_pair_id_ = 1;
    std::uint64_t prflx_counter_ = 0;

    IceConnectionState state_ = IceConnectionState::New;
    std::optional<std::uint64_t> nominated_;
    std::optional<std::uint64_t> nominating_;
    std::optional<Instant> first_valid_at_;
    std::optional<Instant> next_check_at_;
    std::optional<Instant> next_consent_at_;
    bool remote_end_of_candidates_ = false;
    bool completed_reported_ = false;
    bool current_time_known_ = false;
    Instant current_time_{};

    std::deque<IceEvent> events_;
    std::deque<detail::Outgoing> transmits_;
};

}  // namespace pelago::ice
