#pragma once
// `Rtc`: one WebRTC session with one remote peer, sans-IO. It owns the ICE
// agent, the DTLS connection and the SRTP contexts it keys, the SCTP
// association with the data channels, and the media session. It has no
// socket, thread or clock: construction reads the caller's clock once, and
// every other instant comes in with the call.
//
// The owner's loop:
//
//   auto rtc = Rtc::make(config, clock, random);
//   // after construction, the offer, every handle_input, every write and
//   // every channel close: drain
//   for (;;) {
//       auto out = rtc->poll_output();             // an RtcError: the owner decides
//       if (Transmit* t) send it now from t->source to t->destination;
//       else if (Event* e) handle it;
//       else { arm the timer at Timeout::at; break; }
//   }
//   on a datagram:   if (auto r = new_receive(proto, from, to, bytes))
//                        rtc->handle_input(Received{arrival, std::move(*r)});
//   on the timer:    rtc->handle_input(Timeout{now});
//
// Nothing leaves behind the owner's back. Once `running()` is false the
// session is over: further calls are harmless.
//
// DTLS is taken only from the peer: from the remote of the send address or
// of a pair in the ICE check list. A datagram from anywhere else is dropped
// with a debug line, so that no forged datagram can fail the handshake and
// end the session.

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/random.hpp"
#include "base/time.hpp"
#include "media/common/time.hpp"
#include "media/dtls/certificate.hpp"
#include "media/dtls/connection.hpp"
#include "media/dtls/crypto_provider.hpp"
#include "media/ice/agent.hpp"
#include "media/ice/stun_message.hpp"
#include "media/rtc/channel/channel_table.hpp"
#include "media/rtc/channel/sctp_transport.hpp"
#include "media/rtc/error.hpp"
#include "media/rtc/event.hpp"
#include "media/rtc/media_session.hpp"
#include "media/rtc/writer.hpp"
#include "media/rtp/extension.hpp"
#include "media/rtp/time_base.hpp"
#include "media/sdp/model.hpp"
#include "media/srtp/context.hpp"

namespace pelago {

// The log target of the session object's own lines: what goes in and out,
// DTLS and the data channels' events. The media session's lines have
// "pelago::session".
inline constexpr std::string_view kRtcTarget = "pelago";

using SocketAddr = ice::SocketAddr;

// What one `Rtc` is built from; read once, at construction.
struct RtcConfig {
    // The local DTLS certificate; without one the crypto provider makes one.
    std::optional<dtls::DtlsCert> dtls_cert;
    void set_dtls_cert(dtls::DtlsCert cert) { dtls_cert = std::move(cert); }
    // Shared by every `Rtc` built from this configuration; without one the
    // `Rtc` makes its own over the caller's clock and random source.
    std::shared_ptr<const dtls::CryptoProvider> crypto_provider;
    // Hold the peer's certificate to the offer's a=fingerprint.
    bool fingerprint_verification = true;
    bool ice_lite = false;
    // Overrides of the ICE agent's check timing.
    std::optional<unsigned> ice_max_retransmits;
    std::optional<Duration> ice_initial_rto;
    std::optional<Duration> ice_max_rto;
    // The header extensions the session's map starts with.
    ExtensionMap extensions = ExtensionMap::standard();
    // The codecs the session may use, in negotiation order.
    CodecConfig codec_config;
    // Received RTP goes out whole as `RtpPacket` events.
    bool rtp_mode = false;
    // Every RTP and RTCP packet sent or received is copied out as `RawPacket`.
    bool raw_packet_mirror = false;
    // The session has a bandwidth estimator only with a start bitrate (bps).
    std::optional<double> bwe_start_bitrate;
    // Statistics events are made only with an interval.
    std::optional<Duration> stats_interval;
    // The ceiling on bytes the association holds for all channels together.
    std::size_t sctp_max_buffered = 131'072;
    // The packets a send stream keeps for resends at most, by the media's
    // kind.
    std::size_t rtx_cache_audio = 100;
    std::size_t rtx_cache_video = 2000;
    // How many packets back the RED blocks of each sent packet reach, in
    // order; empty: the packet before.
    std::vector<std::uint32_t> red_distances;
    // Outgoing DTLS datagrams held while no path exists; past it the oldest
    // goes (and is counted).
    std::size_t dtls_queue_limit = 64;
    // The session its log lines name (field "session").
    std::string log_session;
};

enum class RtcState : std::uint8_t { Open, Closing, Closed };

// One received datagram, classified by `new_receive`. Stun borrows the
// datagram's bytes, as do the others: valid for the `handle_input` call.
namespace datagram {
struct Stun {
    ice::StunMessage message;
};
struct Dtls {
    std::span<const std::uint8_t> bytes;
};
struct Rtp {
    std::span<const std::uint8_t> bytes;
};
struct Rtcp {
    std::span<const std::uint8_t> bytes;
};
}  // namespace datagram
using ReceivedDatagram = std::variant<datagram::Stun, datagram::Dtls, datagram::Rtp, datagram::Rtcp>;

struct Receive {
    Protocol proto = Protocol::Udp;
    SocketAddr source;
    SocketAddr destination;
    ReceivedDatagram contents;
};

// The candidate pair outgoing DTLS, RTP and RTCP leave on.
struct SendAddress {
    Protocol proto = Protocol::Udp;
    SocketAddr source;
    SocketAddr destination;
};

// A datagram to send, owning its bytes.
struct Transmit {
    Protocol proto = Protocol::Udp;
    SocketAddr source;
    SocketAddr destination;
    std::vector<std::uint8_t> contents;
};

// "Now": in `Input`, the moment the owner was asked to wake (or later); in
// `Output`, when to call `handle_input` with one.
struct Timeout {
    Instant at{};
};
// A datagram that arrived at `at`.
struct Received {
    Instant at{};
    Receive datagram;
};

using Input = std::variant<Timeout, Received>;
using Output = std::variant<Transmit, Timeout, Event>;

// "Receive { proto: Udp, source: ..., destination: ..., contents: Dtls(len: 100) }".
[[nodiscard]] std::string to_string(const Receive& r);
// "Transmit { proto: Udp, source: ..., destination: ..., len: 100 }".
[[nodiscard]] std::string to_string(const Transmit& t);

// Classifies a datagram by its first byte (RFC 7983): STUN, DTLS, RTP or
// RTCP. Fails with "Empty datagram", "Unknown datagram", or the STUN
// parser's error for what looks like STUN but does not parse.
[[nodiscard]] std::expected<Receive, RtcError> new_receive(Protocol proto, SocketAddr source, SocketAddr destination,
                                                           std::span<const std::uint8_t> bytes);

// Wall-clock time of `t` as 100-ns ticks since 1601-01-01 on the anchor.
[[nodiscard]] std::int64_t to_wallclock_ticks(const BeginningOfTime& base, Instant t);

class Rtc;

// A short-lived handle of one open channel, valid until the next call into
// the `Rtc`.
class Channel {
public:
    [[nodiscard]] StreamId stream_id() const { return stream_; }
    // Queues one text message: true written, false no room now.
    [[nodiscard]] std::expected<bool, RtcError> write(std::span<const std::uint8_t> message);
    // The bytes of the stream the association still holds.
    [[nodiscard]] std::size_t buffered_amount() const;

private:
    friend class Rtc;
    Channel(Rtc& rtc, StreamId stream) : rtc_(&rtc), stream_(stream) {}
    Rtc* rtc_;
    StreamId stream_;
};

class Rtc {
public:
    // Reads `clock` once. `random` gives the ICE credentials, SCTP tags and
    // the session id, and must outlive the `Rtc`, as must `clock` when the
    // configuration brings no crypto provider.
    [[nodiscard]] static std::expected<Rtc, RtcError> make(const RtcConfig& config,
                                                           const halvern::base::Clock& clock,
                                                           halvern::base::RandomSource& random);
    Rtc(Rtc&&) noexcept;
    Rtc& operator=(Rtc&&) noexcept;
    ~Rtc();

    // --- Driving ---------------------------------------------------------
    [[nodiscard]] std::expected<void, RtcError> handle_input(const Input& input);
    [[nodiscard]] std::expected<Output, RtcError> poll_output();
    // Hands a sent `Transmit`'s bytes back, so a later packet is built in
    // their room rather than in a new allocation. Optional: a datagram not
    // handed back is simply freed.
    void give_back(std::vector<std::uint8_t>&& sent);

    [[nodiscard]] bool running() const { return state_ != RtcState::Closed; }
    [[nodiscard]] RtcState state() const { return state_; }
    // Ends the session at once: nothing more is sent, no event follows.
    void force_close() { state_ = RtcState::Closed; }

    // --- ICE, passed through to the agent --------------------------------
    std::optional<ice::Candidate> add_local_candidate(ice::Candidate c);
    ice::RemoteCandidateOutcome add_remote_candidate(ice::Candidate c);
    bool invalidate_remote_candidate(const ice::Candidate& c);
    void ice_restart();
    void end_of_remote_candidates();
    [[nodiscard]] ice::IceAgent& ice_agent() { return ice_; }

    // --- What the offer step settles --------------------------------------
    // The viewer's offer becomes the media model and our answer. A refusal
    // keeps what the steps before it settled; a first offer without a
    // fingerprint closes the `Rtc`.
    [[nodiscard]] std::expected<sdp::SdpAnswer, RtcError> accept_offer(sdp::SdpOffer offer);
    [[nodiscard]] const sdp::Fingerprint& local_fingerprint() const { return local_fingerprint_; }
    void set_remote_fingerprint(sdp::Fingerprint f) { peer_fingerprint_ = std::move(f); }
    // Settles the DTLS role and starts the connection (a client's first
    // flight goes out at the next output step).
    [[nodiscard]] std::expected<void, RtcError> start_dtls(bool client);
    [[nodiscard]] std::optional<bool> dtls_client() const { return dtls_client_; }
    // Starts the association (once) in the DTLS role.
    [[nodiscard]] std::expected<void, RtcError> start_sctp(bool client, std::optional<SnapChunks> snap = std::nullopt,
                                                           std::optional<std::uint32_t> peer_max_message_size = std::nullopt);
    [[nodiscard]] SctpTransport& sctp() { return sctp_; }

    // --- Data channels ----------------------------------------------------
    [[nodiscard]] std::optional<Channel> get_channel(ChannelId id);
    // (ordered, reliability) of an open channel's stream.
    [[nodiscard]] static std::optional<std::pair<bool, Reliability>> channel_reliability(const std::optional<Channel>& c);
    // The bytes of the stream the association still holds.
    [[nodiscard]] std::size_t find_channel(StreamId stream) const;
    [[nodiscard]] std::expected<bool, RtcError> write_channel(StreamId stream, std::span<const std::uint8_t> message);
    // Closes the channel; its `ChannelClose` follows from the output step.
    void channel_stream(ChannelId id);
    [[nodiscard]] const ChannelTable& channels() const { return channels_; }

    // --- Media ------------------------------------------------------------
    // A writer for the media of `mid`; none when the `Rtc` is not open or no
    // media has that mid, and none (with an error line) in RTP mode, where
    // raw RTP is written instead.
    [[nodiscard]] std::optional<Writer> media_writer(const Mid& mid);
    [[nodiscard]] Session& session() { return session_; }
    [[nodiscard]] const StreamTx* find_media(const Mid& mid) const { return pelago::find_media(session_, mid); }
    // The owner's wish for the send rate; the pacer's rates follow.
    void set_desired_bitrate(double bps);
    // Sets the pacer's media and padding rates from the estimator's state.
    void update_pacer_rates() { pelago::update_pacer_rates(session_, time_base_); }

    // --- State, for statistics and tests ----------------------------------
    [[nodiscard]] Instant current_time() const { return current_time_; }
    [[nodiscard]] std::uint64_t peer_bytes_rx() const { return peer_bytes_rx_; }
    [[nodiscard]] std::uint64_t peer_bytes_tx() const { return peer_bytes_tx_; }
    [[nodiscard]] const std::optional<SendAddress>& send_address() const { return send_address_; }
    [[nodiscard]] bool srtp_keyed() const { return session_.srtp_rx && session_.srtp_tx; }
    // The contexts DTLS keyed: what arrives is unprotected with the first,
    // what leaves protected with the second.
    [[nodiscard]] srtp::SrtpContext* srtp_receive_context() { return session_.srtp_rx ? &*session_.srtp_rx : nullptr; }
    [[nodiscard]] srtp::SrtpContext* srtp_send_context() { return session_.srtp_tx ? &*session_.srtp_tx : nullptr; }
    [[nodiscard]] const BeginningOfTime& time_base() const { return time_base_; }
    // Outgoing DTLS datagrams dropped because no path took them in time.
    [[nodiscard]] std::uint64_t dtls_queue_dropped() const { return dtls_queue_dropped_; }
    [[nodiscard]] std::size_t dtls_queued() const { return dtls_queue_.size(); }

    // The orderly close, run by the output step on the peer's DTLS close
    // and on a lost association.
    [[nodiscard]] std::expected<void, RtcError> close_step();

    // The owner's own close, told to the peer by the transport itself, so
    // that it needs no other word of the end: goodbyes for every send
    // stream, the SCTP association shut down (aborted while it is still
    // being set up), and the DTLS close alert once the association has
    // ended, behind its last packet (at once without an association). The
    // owner goes on driving until `running()` is false; a peer that does
    // not answer the shutdown is cut short with `close_now`.
    [[nodiscard]] std::expected<void, RtcError> close();
    // The rest of a close at once: an association still there is aborted
    // (its ABORT goes out before the close alert that follows its end).
    void close_now();

private:
    struct Stats {
        Duration interval{};
        std::optional<Instant> last;
        std::deque<Event> events;
    };
    // What one output pass gave: an output, written into the one the
    // caller returns, or a step taken that asks for another pass.
    enum class Pass : std::uint8_t { Output, RunAgain };

    Rtc(const RtcConfig& config, Instant now, halvern::base::RandomSource& random,
        std::shared_ptr<const dtls::CryptoProvider> provider, dtls::DtlsCert cert, dtls::DtlsConnection conn,
        SctpTransport sctp);

    // offer.cpp
    [[nodiscard]] std::expected<std::optional<std::uint32_t>, RtcError> settle_snap(
        const sdp::SessionDescription& offer, bool& remote_init_accepted);

    // rtc.cpp
    [[nodiscard]] std::expected<void, RtcError> handle_rtc_timeout(Instant now);
    // The close's first step: the feedback queues emptied, every send
    // stream reset and a goodbye queued for its SSRCs; once a session.
    void say_goodbye();
    // The association shut down, or aborted while it is still being set up.
    [[nodiscard]] std::expected<void, RtcError> end_association();
    [[nodiscard]] bool dtls_source_known(Protocol proto, const SocketAddr& source) const;
    void produce_stats(Instant now);

    // output.cpp
    [[nodiscard]] std::expected<Pass, RtcError> output_pass(Output& out);
    [[nodiscard]] std::optional<Event> poll_ice_events();
    [[nodiscard]] std::expected<std::optional<Event>, RtcError> poll_dtls();
    [[nodiscard]] std::expected<std::optional<Event>, RtcError> check_peer_certificate(std::span<const std::uint8_t> der);
    void key_srtp(const dtls::KeyingMaterial& material);
    [[nodiscard]] std::expected<std::optional<Pass>, RtcError> poll_sctp(Output& out);
    [[nodiscard]] std::optional<Event> poll_bandwidth_estimate();
    [[nodiscard]] Timeout next_timeout();
    void queue_dtls_datagram(std::span<const std::uint8_t> bytes);
    void path_restored();

    RtcConfig config_;
    halvern::base::RandomSource* random_;
    std::shared_ptr<const dtls::CryptoProvider> provider_;
    BeginningOfTime time_base_{};
    Instant current_time_{};
    bool time_base_pending_ = true;
    RtcState state_ = RtcState::Open;

    ice::IceAgent ice_;
    std::array<std::uint8_t, ice::kIceTransmitBufferSize> ice_buffer_{};
    bool ice_disconnected_ = false;
    bool consent_lost_ = false;

    dtls::DtlsCert cert_;
    sdp::Fingerprint local_fingerprint_;
    std::optional<sdp::Fingerprint> peer_fingerprint_;
    dtls::DtlsConnection dtls_;
    std::optional<bool> dtls_client_;
    std::deque<std::vector<std::uint8_t>> dtls_queue_;
    std::uint64_t dtls_queue_dropped_ = 0;
    std::array<std::uint8_t, dtls::kDtlsOutputBufferSize> dtls_buffer_{};
    std::optional<Instant> dtls_timeout_;
    bool dtls_connected_ = false;
    bool dtls_close_sent_ = false;
    bool fingerprint_verification_ = true;

    SctpTransport sctp_;
    ChannelTable channels_;

    Session session_;
    std::optional<Stats> stats_;
    // The last `Twcc` estimate reported and whether it said `can_probe`.
    std::optional<event::EgressBitrateEstimate::Twcc> last_twcc_;

    std::optional<SendAddress> send_address_;
    std::uint64_t peer_bytes_rx_ = 0;
    std::uint64_t peer_bytes_tx_ = 0;
};

}  // namespace pelago
