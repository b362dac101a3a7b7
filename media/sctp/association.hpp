#pragma once
// One SCTP association (RFC 9260), sans-IO: it takes parsed packets and
// instants, and gives datagrams to send, events and its next deadline. It
// has no socket, thread or clock of its own: every call that starts a timer,
// stamps a message or judges an age takes the instant from its caller. The
// latest instant seen is kept only as a floor, so that an owner handing an
// older instant later never moves time backwards.
//
// The owner's loop, the same shape as every machine of the media stack:
//
//   endpoint.handle_datagram(now, remote, bytes)  -> packet for an association
//   association.handle_packet(now, std::move(packet))
//   association.handle_timeout(now)               // when poll_timeout() is due
//   while (auto n = association.poll_transmit(now, buffer)) send(buffer.first(*n));
//   while (auto e = association.poll_event()) ...;
//   while (auto e = association.poll_endpoint_event()) endpoint.handle_event(handle, *e);
//   arm a timer at association.poll_timeout()
//
// The owner may hand over many packets before it polls: what the
// association sends does not depend on how the input was batched.
//
// Nothing here calls back into the owner, so every call may be made from
// inside the handling of another's results.
//
// Streams: a stream exists once it was opened from this side (`open_stream`
// or a write) or the peer sent data on it. Messages are written whole and
// taken whole (`write` copies all or nothing) and read whole. Each stream
// has a buffered amount (bytes written and not yet acknowledged by the peer,
// abandoned ones excepted), a low threshold with its `BufferedAmountLow`
// event, and its acknowledgement progress. Closing a stream resets its
// outgoing side (RFC 6525), as data channels close (RFC 8831 section 6.7).
//
// Threads: none; one owner at a time. The object may move between threads
// with its owner.

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "media/common/time.hpp"
#include "media/sctp/config.hpp"
#include "media/sctp/congestion_control.hpp"
#include "media/sctp/data_tracker.hpp"
#include "media/sctp/detail/timer.hpp"
#include "media/sctp/error.hpp"
#include "media/sctp/events.hpp"
#include "media/sctp/packet.hpp"
#include "media/sctp/reassembly.hpp"
#include "media/sctp/reliability.hpp"
#include "media/sctp/retransmission_queue.hpp"
#include "media/sctp/rto_estimator.hpp"
#include "media/sctp/send_queue.hpp"
#include "media/sctp/state_cookie.hpp"
#include "media/sctp/stream_reset.hpp"

namespace pelago::sctp {

// Payload protocol identifiers of WebRTC data channels (RFC 8831 section 8).
inline constexpr std::uint32_t kPpidDcep = 50;
inline constexpr std::uint32_t kPpidString = 51;
inline constexpr std::uint32_t kPpidBinary = 53;
inline constexpr std::uint32_t kPpidStringEmpty = 56;
inline constexpr std::uint32_t kPpidBinaryEmpty = 57;

// What the association tells its endpoint.
struct EndpointEvent {
    enum class Kind : std::uint8_t {
        Drained,  // the association has ended; the endpoint forgets it
    };
    Kind kind = Kind::Drained;
};

// Counters and path values, for statistics and tests.
struct AssociationStats {
    Duration rto{};
    std::optional<Duration> srtt;
    std::size_t cwnd = 0;
    std::size_t ssthresh = 0;
    std::size_t peer_rwnd = 0;
    std::size_t flight_size = 0;
    std::uint64_t packets_sent = 0;
    std::uint64_t packets_received = 0;
    std::uint64_t retransmitted_chunks = 0;
    std::uint64_t fast_retransmits = 0;
    std::uint64_t t3_expirations = 0;
    std::uint64_t abandoned_messages = 0;
    std::size_t receive_held_bytes = 0;
    std::size_t spare_buffer_bytes = 0;  // kept by the buffer pool
};

class Association {
public:
    enum class State : std::uint8_t {
        CookieWait,
        CookieEchoed,
        Established,
        ShutdownPending,
        ShutdownSent,
        ShutdownReceived,
        ShutdownAckSent,
        Closed,
    };

    // The client side: an INIT goes out at the first `poll_transmit`.
    static std::unique_ptr<Association> connect(const TransportConfig& config, Instant now,
                                                std::array<std::uint8_t, kCookieSecretSize> secret,
                                                std::uint32_t local_tag, std::uint32_t initial_tsn,
                                                std::uint64_t seed);
    // The server side, from a verified state cookie: established at once;
    // the COOKIE ECHO packet itself still goes through `handle_packet`.
    static std::unique_ptr<Association> accept(const TransportConfig& config, const CookieContents& cookie,
                                               Instant now, std::array<std::uint8_t, kCookieSecretSize> secret,
                                               std::uint64_t seed);
    // SNAP: both INIT chunks were exchanged out of band; established at once.
    static std::unique_ptr<Association> from_snap(const TransportConfig& config, const InitChunk& local,
                                                  const InitChunk& remote, Instant now,
                                                  std::array<std::uint8_t, kCookieSecretSize> secret,
                                                  std::uint64_t seed);

    Association(const Association&) = delete;
    Association& operator=(const Association&) = delete;
    ~Association();

    // --- Input ---------------------------------------------------------
    // A packet the endpoint routed here. A packet whose verification tag is
    // wrong is dropped (RFC 9260 section 8.5); a chunk that breaks the
    // protocol aborts the association with a cause the peer sees.
    void handle_packet(Instant now, Packet packet);
    // Runs every timer whose instant is at or before `now`.
    void handle_timeout(Instant now);
    // The path to the peer works again (after a restore of the transport
    // beneath): resends the earliest outstanding DATA now, as a T3-rtx
    // expiry would, without counting an error or backing off the RTO, so
    // that what waits need not sit behind a timer backed off while the path
    // was down. Nothing happens without outstanding DATA.
    void retransmit_now(Instant now);

    // --- Output --------------------------------------------------------
    // The next datagram to send at `now`, copied into `buffer`: its length,
    // or nothing when none is ready. Datagrams are at most `mtu` bytes; one
    // that does not fit a shorter buffer stays queued (nothing is returned).
    [[nodiscard]] std::optional<std::size_t> poll_transmit(Instant now, std::span<std::uint8_t> buffer);
    // The next event, first in first out.
    [[nodiscard]] std::optional<Event> poll_event();
    [[nodiscard]] std::optional<EndpointEvent> poll_endpoint_event();
    // The earliest timer, or nothing when none runs. A deadline in the past
    // means "call handle_timeout now"; after any handle_* call or a write,
    // poll_transmit is due at once whatever this says.
    [[nodiscard]] std::optional<Instant> poll_timeout() const;

    // --- Streams -------------------------------------------------------
    [[nodiscard]] bool has_stream(StreamId id) const;
    // Opens a stream for sending (a data channel opened from this side).
    [[nodiscard]] std::expected<void, SctpError> open_stream(StreamId id);
    // Queues one whole message with its payload protocol identifier. An
    // empty message is taken only under 56 or 57 and sent as one zero byte.
    // Refused
    // (nothing taken) before the association is established or once it is
    // shutting down, for a stream being reset, for a message longer than the
    // maximum message size or one that does not fit the send buffer.
    // A message's lifetime counts from `now`.
    [[nodiscard]] std::expected<void, SctpError> write(Instant now, StreamId id, std::uint32_t ppid,
                                                       std::span<const std::uint8_t> data);
    // The next whole message of the stream, nothing when none waits.
    [[nodiscard]] std::expected<std::optional<Message>, SctpError> read(StreamId id);
    // Delivery order and partial reliability for the messages written from
    // now on (RFC 3758; the DCEP channel types of RFC 8832).
    [[nodiscard]] std::expected<void, SctpError> set_reliability(StreamId id, bool unordered,
                                                                 Reliability reliability);
    [[nodiscard]] std::expected<std::pair<bool, Reliability>, SctpError> reliability(StreamId id) const;
    [[nodiscard]] std::expected<std::size_t, SctpError> buffered_amount(StreamId id) const;
    [[nodiscard]] std::size_t total_buffered_amount() const;
    [[nodiscard]] std::expected<void, SctpError> set_buffered_amount_low_threshold(StreamId id, std::size_t bytes);
    [[nodiscard]] std::expected<std::size_t, SctpError> buffered_amount_low_threshold(StreamId id) const;
    [[nodiscard]] std::expected<AckProgress, SctpError> ack_progress(StreamId id) const;
    // Closes the stream's outgoing side with a stream reset. Messages
    // already written are sent first; the request waits until they have all
    // left and no other request of this side is outstanding. Reported by
    // `StreamResetComplete` (or `StreamResetFailed`).
    [[nodiscard]] std::expected<void, SctpError> reset_stream(StreamId id);
    [[nodiscard]] bool reset_pending(StreamId id) const;

    // --- Life ----------------------------------------------------------
    // Graceful shutdown (RFC 9260 section 9.2): what was written is sent and
    // acknowledged, then SHUTDOWN. Refused while the handshake runs. Either
    // side's shutdown ends in `AssociationLost` with `ShutdownComplete`;
    // messages received and not yet read stay readable after it.
    [[nodiscard]] std::expected<void, SctpError> shutdown(Instant now);
    // Sends ABORT with a User-Initiated Abort cause and ends at once.
    void abort(std::string_view reason);

    [[nodiscard]] State state() const { return state_; }
    // Established and taking data.
    [[nodiscard]] bool is_established() const { return state_ == State::Established; }
    [[nodiscard]] std::uint32_t max_message_size() const { return config_.max_message_size; }
    [[nodiscard]] std::uint16_t outbound_streams() const { return outbound_streams_; }
    [[nodiscard]] std::uint16_t inbound_streams() const { return inbound_streams_; }
    [[nodiscard]] bool forward_tsn_supported() const { return forward_tsn_; }
    [[nodiscard]] bool stream_reset_supported() const { return reconfig_; }
    [[nodiscard]] std::uint32_t local_tag() const { return local_tag_; }
    [[nodiscard]] std::uint32_t peer_tag() const { return peer_tag_; }
    [[nodiscard]] AssociationStats stats() const;

private:
    Association(const TransportConfig& config, Instant now, std::array<std::uint8_t, kCookieSecretSize> secret,
                std::uint64_t seed);

    // The peer's values from its INIT (or INIT ACK, or our cookie).
    struct PeerInit {
        std::uint32_t tag = 0;
        std::uint32_t initial_tsn = 0;
        std::uint32_t a_rwnd = 0;
        std::uint16_t outbound_streams = 0;
        std::uint16_t inbound_streams = 0;
        bool forward_tsn = false;
        bool reconfig = false;

        static PeerInit of(const InitChunk& init);
        static PeerInit of(const CookieContents& cookie);
    };
    static std::unique_ptr<Association> established(const TransportConfig& config, const InitChunk& local,
                                                    const PeerInit& peer, Instant now,
                                                    std::array<std::uint8_t, kCookieSecretSize> secret,
                                                    std::uint64_t seed);

    // Set-up of the data path once both sides' INIT values are known.
    void start_data_path(const PeerInit& peer);
    void become_established(Instant now);

    // Chunk handlers; a false return stops the packet.
    bool on_init(const InitChunk& c, Instant now);
    bool on_init_ack(const InitChunk& c, Instant now);
    bool on_cookie_echo(const CookieEchoChunk& c, Instant now);
    bool on_cookie_ack(Instant now);
    bool on_data(const DataChunk& c, Instant now, bool& immediate);
    bool on_sack(const SackChunk& c, Instant now);
    bool on_heartbeat(const HeartbeatChunk& c);
    bool on_heartbeat_ack(const HeartbeatChunk& c, Instant now);
    bool on_abort(const AbortChunk& c);
    bool on_error(const ErrorChunk& c, Instant now);
    bool on_shutdown(const ShutdownChunk& c, Instant now);
    bool on_shutdown_ack(Instant now);
    bool on_shutdown_complete();
    bool on_forward_tsn(const ForwardTsnChunk& c, Instant now);
    bool on_reconfig(const ReconfigChunk& c, Instant now);
    bool on_unknown(const UnknownChunk& c);

    // Timers.
    void on_t1_expired(Instant now);
    void on_t3_expired(Instant now);
    void on_t2_expired(Instant now);
    void on_heartbeat_timer(Instant now);
    void on_reconfig_timer(Instant now);
    // Counts one unanswered retransmission; true when the association died.
    bool count_error(Instant now, const char* what);
    void restart_t3(Instant now);

    // Output.
    void fill_outbox(Instant now);
    void send_data(Instant now, std::vector<std::vector<std::uint8_t>>& out);
    void add_control(PacketBuilder& b, Instant now);
    [[nodiscard]] CommonHeader header(std::uint32_t tag) const;
    [[nodiscard]] InitChunk make_init() const;
    [[nodiscard]] std::uint32_t a_rwnd() const;
    void after_data_received(Instant now, bool immediate);
    // Takes a SACK of the state now, to go out at the next poll_transmit.
    void queue_sack();
    void maybe_send_shutdown(Instant now);

    // Stream reset.
    void start_pending_resets(Instant now);
    void handle_outgoing_request(const OutgoingResetRequest& r, Instant now);
    void handle_valid_outgoing_request(const OutgoingResetRequest& r);
    void handle_incoming_request(const IncomingResetRequest& r);
    void handle_reconfig_response(const ReconfigResponse& r, Instant now);
    void finish_deferred_reset();
    void respond(std::uint32_t seq, ReconfigResult result);

    // Endings.
    void abort_with(ErrorCause cause, LostReason reason, std::string detail);
    // The peer sent a message past the maximum message size.
    void abort_message_too_large();
    void close(LostReason reason, std::string detail);
    void set_state(State s);
    // The caller's instant, held at or after every instant seen before.
    Instant advance(Instant now) {
        if (now > now_) now_ = now;
        return now_;
    }

    // Replies (ERROR reports, RE-CONFIG answers) queued between two packets.
    static constexpr std::size_t kMaxQueuedControl = 32;

    template <class E, class... A>
    void emit(A&&... a) {
        events_.emplace_back(std::in_place_type<E>, std::forward<A>(a)...);
    }

    TransportConfig config_;
    State state_ = State::Closed;
    Instant now_;
    std::array<std::uint8_t, kCookieSecretSize> secret_;
    halvern::base::SeededRandom random_;

    std::uint32_t local_tag_ = 0;
    std::uint32_t peer_tag_ = 0;
    std::uint32_t local_initial_tsn_ = 0;
    std::uint16_t outbound_streams_ = 0;
    std::uint16_t inbound_streams_ = 0;
    bool forward_tsn_ = false;
    bool reconfig_ = false;

    std::deque<Event> events_;
    std::deque<EndpointEvent> endpoint_events_;
    std::vector<Chunk> control_;  // chunks waiting for the next packet
    std::vector<std::vector<std::uint8_t>> final_packets_;  // ABORT, SHUTDOWN COMPLETE, INIT: sent alone
    std::vector<std::vector<std::uint8_t>> outbox_;         // made, not yet taken by poll_transmit
    std::size_t outbox_head_ = 0;
    // Buffers of packets taken and of fragments joined, for the next ones:
    // at most a receive window's worth plus a burst of packets, freed when
    // the path has been idle for a heartbeat interval.
    static constexpr std::size_t kBurstSpares = 64;
    BufferPool pool_;
    std::optional<std::vector<std::uint8_t>> cookie_echo_;  // sent while COOKIE-ECHOED

    RtoEstimator rto_;
    std::optional<CongestionControl> cc_;
    std::optional<RetransmissionQueue> rtx_;
    std::optional<DataTracker> tracker_;
    SendQueue send_queue_;
    Reassembly reassembly_;
    StreamReset reset_;

    detail::Timer t1_;
    detail::Timer t3_;
    detail::Timer t2_;
    detail::Timer heartbeat_;
    detail::Timer delayed_ack_;
    detail::Timer reconfig_timer_;
    std::optional<Instant> shutdown_guard_;  // T5

    int error_count_ = 0;
    int path_errors_ = 0;
    bool sack_now_ = false;  // a SACK of the state when the next packet is made
    int packets_since_sack_ = 0;
    // SACKs taken as DATA arrived, oldest first: each goes out, so that a
    // batch of packets handed over before one poll is acknowledged as
    // often as packets polled one by one.
    std::vector<SackChunk> due_sacks_;
    static constexpr std::size_t kMaxDueSacks = 256;
    int sacks_since_send_ = 0;   // SACKs taken since data was last sent: each allows a burst
    bool window_full_ = false;   // the flight filled cwnd when data was last sent
    bool forward_tsn_due_ = false;
    bool fast_retransmit_now_ = false;  // the next packet of retransmissions ignores cwnd
    int burst_budget_ = 0;
    std::uint32_t last_advertised_rwnd_ = 0;
    std::optional<std::pair<std::uint64_t, Instant>> heartbeat_sent_;  // nonce and time
    std::optional<HeartbeatChunk> heartbeat_ack_;
    std::optional<Instant> last_data_sent_;
    AssociationStats counters_;
};

[[nodiscard]] const char* to_string(Association::State state);

}  // namespace pelago::sctp
