/*
 * Drives the receiving, timing and closing side of a session. new_receive sorts a raw datagram by
 * its leading bytes, handle_input passes it to the ICE agent, the DTLS connection or the media
 * session, and then the same timer step runs that a bare Timeout triggers. That step moves
 * current_time_ forward, and calls that bring no instant of their own, such as adding a remote
 * candidate, starting DTLS or writing to a channel, work at that stored time. DTLS datagrams reach
 * the connection only after start_dtls has settled a role. Closing goes in stages through state_,
 * session_.closing and dtls_close_sent_, so repeated calls do not repeat finished steps.
 */
#include "media/rtc/rtc.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/overload.hpp"
#include "media/common/log.hpp"
#include "media/rtp/header.hpp"
#include "media/rtc/stats.hpp"

namespace pelago {

namespace {

// Ticks of 100 ns from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kUnixEpochTicks = 116'444'736'000'000'000;

IoError invalid_data(std::string text) {
    return IoError(std::move(text), std::make_error_code(std::errc::invalid_argument));
}

// Gives only the length for everything but STUN, so media and DTLS payloads stay out of the log.
// The visitor has no catch-all, so a new alternative in ReceivedDatagram does not compile until it
// gets a case here.
std::string contents_text(const ReceivedDatagram& d) {
    return std::visit(halvern::base::Overload{
                          [](const datagram::Stun& s) { return fmt::format("Stun({})", s.message.describe()); },
                          [](const datagram::Dtls& b) { return fmt::format("Dtls(len: {})", b.bytes.size()); },
                          [](const datagram::Rtp& b) { return fmt::format("Rtp(len: {})", b.bytes.size()); },
                          [](const datagram::Rtcp& b) { return fmt::format("Rtcp(len: {})", b.bytes.size()); },
                      },
                      d);
}

}  // namespace

std::string to_string(const Receive& r) {
    return fmt::format("Receive {{ proto: {}, source: {}, destination: {}, contents: {} }}", ice::to_debug(r.proto),
                       r.source.to_string(), r.destination.to_string(), contents_text(r.contents));
}

std::string to_string(const Transmit& t) {
    return fmt::format("Transmit {{ proto: {}, source: {}, destination: {}, len: {} }}", ice::to_debug(t.proto),
                       t.source.to_string(), t.destination.to_string(), t.contents.size());
}

std::expected<Receive, RtcError> new_receive(Protocol proto, SocketAddr source, SocketAddr destination,
                                             std::span<const std::uint8_t> bytes) {
    const std::size_t n = bytes.size();
    if (n == 0) return std::unexpected(RtcError::io(invalid_data("Empty datagram")));
    const std::uint8_t b0 = bytes[0];
    // Starts out as DTLS, so the DTLS branch below can return it untouched; the other branches
    // replace the contents.
    Receive r{proto, source, destination, datagram::Dtls{bytes}};
    // A STUN header alone takes 20 bytes. A shorter datagram that starts with 0 or 1 matches no
    // later range either and ends as "Unknown datagram", without reaching the parser.
    if (b0 < 2 && n >= 20) {
        auto message = ice::parse_stun(bytes);
        if (!message) return std::unexpected(RtcError::net(NetError::stun(message.error())));
        r.contents = datagram::Stun{*message};
        return r;
    }
    if (b0 >= 20 && b0 <= 63) return r;
    // First bytes 128 to 191 have the top two bits 10, which is RTP version 2; RTCP uses the same
    // version bits, so the second byte must tell the two apart. The length test also makes reading
    // bytes[1] valid.
    if (b0 >= 128 && b0 <= 191 && n >= 3) {
        // Masking drops RTP's marker bit, which in RTCP is the top bit of the packet type. An RTCP
        // sender report, type 200, becomes 72 and falls in 64 to 95; an RTP packet with marker and
        // payload type 111 has 239 here, becomes 111 and stays RTP. RTP payload types 64 to 95
        // therefore cannot be used on this transport.
        const std::uint8_t pt = bytes[1] & 0x7f;
        if (pt >= 64 && pt <= 95) {
            r.contents = datagram::Rtcp{bytes};
        } else {
            r.contents = datagram::Rtp{bytes};
        }
        return r;
    }
    return std::unexpected(RtcError::io(invalid_data("Unknown datagram")));
}

std::int64_t to_wallclock_ticks(const BeginningOfTime& base, Instant t) {
    const auto since_unix = to_system_time(base, t).time_since_epoch();
    // One tick is 100 ns, hence the division, which drops any remainder. One second after the Unix
    // epoch is 1,000,000,000 ns, which adds 10,000,000 ticks to the constant.
    return kUnixEpochTicks + std::chrono::duration_cast<std::chrono::nanoseconds>(since_unix).count() / 100;
}

// --- Channel ---------------------------------------------------------------

std::expected<bool, RtcError> Channel::write(std::span<const std::uint8_t> message) {
    return rtc_->write_channel(stream_, message);
}

std::size_t Channel::buffered_amount() const { return rtc_->find_channel(stream_); }

// --- Construction ------------------------------------------------------------

std::expected<Rtc, RtcError> Rtc::make(const RtcConfig& config, const halvern::base::Clock& clock,
                                       halvern::base::RandomSource& random) {
    const Instant now = clock.now();
    auto provider = config.crypto_provider ? config.crypto_provider
                                           : std::make_shared<const dtls::CryptoProvider>(random, clock);
    // Works on a copy, since the configuration is const and may build further sessions; a
    // certificate generated below is not written back to it.
    std::optional<dtls::DtlsCert> cert = config.dtls_cert;
    if (!cert) {
        auto made = provider->generate_certificate();
        if (!made) {
            return std::unexpected(RtcError::io(IoError(
                "No DTLS certificate provided and the crypto provider cannot generate one. Either provide a "
                "certificate via RtcConfig::set_dtls_cert or use a crypto provider that supports certificate "
                "generation.")));
        }
        cert = std::move(*made);
    }
    dtls::DtlsConfig dtls_config;
    dtls_config.log_session = config.log_session;
    // Needs the certificate and provider still in place, so this comes before both are moved into
    // the constructor.
    auto conn = provider->new_dtls(*cert, now, dtls_config);
    if (!conn) return std::unexpected(RtcError::io(IoError("DTLS to init without problem")));
    auto sctp = SctpTransport::make(random, config.sctp_max_buffered, config.log_session);
    if (!sctp) return std::unexpected(sctp.error());
    Rtc rtc(config, now, random, std::move(provider), std::move(*cert), std::move(*conn), std::move(*sctp));
    // Set here because the constructor is handed an instant but no clock.
    rtc.time_base_ = beginning_of_time(clock);
    return rtc;
}

namespace {

ice::IceAgentConfig ice_config(const RtcConfig& c) {
    ice::IceAgentConfig ic;
    ic.ice_lite = c.ice_lite;
    ic.retransmits = c.ice_max_retransmits;
    ic.initial_rto = c.ice_initial_rto;
    ic.max_rto = c.ice_max_rto;
    ic.log_session = c.log_session;
    return ic;
}

std::uint64_t random_u64(halvern::base::RandomSource& random) {
    std::array<std::uint8_t, 8> b{};
    if (!random.fill(b)) return 0;
    std::uint64_t v = 0;
    // Joins the bytes with the first as the most significant: six zero bytes followed by 1 and 2
    // give 258.
    for (auto x : b) v = (v << 8) | x;
    return v;
}

}  // namespace

// Members are initialized in the order the class declares them, not in the order of this list.
// local_fingerprint_ reads cert_, so cert_ must stay declared before it. provider_ is declared
// before dtls_ and so is destroyed after it.
Rtc::Rtc(const RtcConfig& config, Instant now, halvern::base::RandomSource& random,
         std::shared_ptr<const dtls::CryptoProvider> provider, dtls::DtlsCert cert, dtls::DtlsConnection conn,
         SctpTransport sctp)
    : config_(config),
      random_(&random),
      provider_(std::move(provider)),
      current_time_(now),
      ice_(ice_config(config), random),
      cert_(std::move(cert)),
      local_fingerprint_{std::string(dtls::kSha256), cert_.fingerprint().bytes},
      dtls_(std::move(conn)),
      fingerprint_verification_(config.fingerprint_verification),
      sctp_(std::move(sctp)) {
    // The shift clears the top two bits, so the id is at most 2^62 - 1 and also fits a signed
    // 64-bit integer.
    session_.id = random_u64(random) >> 2;
    session_.extensions = config.extensions;
    session_.codec_config = config.codec_config;
    session_.rtp_mode = config.rtp_mode;
    if (config.raw_packet_mirror) session_.raw_packets.emplace();
    // Seeded before the probe stream is made further down, which draws on this generator.
    session_.random = halvern::base::SeededRandom(random_u64(random));
    session_.send_settings.log_session = config.log_session;
    session_.send_settings.media_path_off = config.rtp_mode;
    session_.rx.settings.log_session = config.log_session;
    // Estimator slot, bandwidth estimator and leaky-bucket pacer are set up together from one
    // start bitrate; without it the session keeps its default pacer.
    if (config.bwe_start_bitrate) {
        session_.estimator = EstimatorSlot{};
        session_.estimator->start_bitrate = *config.bwe_start_bitrate;
        session_.bwe.emplace(*config.bwe_start_bitrate, &session_send_target, config.log_session);
        session_.pacer = pacer::Pacer(pacer::LeakyBucketPacer(*config.bwe_start_bitrate));
    }
    session_.probe.stream =
        streams::new_stream_tx(0, std::nullopt, probe_mid(), std::nullopt, {}, session_.random);
    if (config.stats_interval) stats_ = Stats{*config.stats_interval, std::nullopt, {}};
    session_.stats = config.stats_interval.has_value();
    session_.rtx_cache_audio = config.rtx_cache_audio;
    session_.red_distances = config.red_distances;
    session_.rtx_cache_video = config.rtx_cache_video;
    // The certificate and connection are the session's own now; the
    // configuration's copies are not kept.
    config_.dtls_cert.reset();
    config_.crypto_provider.reset();
}

Rtc::Rtc(Rtc&&) noexcept = default;
Rtc& Rtc::operator=(Rtc&&) noexcept = default;
Rtc::~Rtc() = default;

// --- Input -------------------------------------------------------------------

bool Rtc::dtls_source_known(Protocol proto, const SocketAddr& source) const {
    if (send_address_ && send_address_->proto == proto && send_address_->destination == source) return true;
    for (const auto& p : ice_.pairs()) {
        if (p.remote == source) return true;
    }
    return false;
}

// Input to a closed session is accepted and ignored. A datagram is handled first and the timers
// run after it at its arrival time, so they see its effects; a DTLS failure returns early and
// skips them.
std::expected<void, RtcError> Rtc::handle_input(const Input& input) {
    if (state_ == RtcState::Closed) return {};
    if (const auto* t = std::get_if<Timeout>(&input)) return handle_rtc_timeout(t->at);
    const auto& [now, r] = std::get<Received>(input);
    PELAGO_TRACE(kRtcTarget, config_.log_session, fmt::format("IN {}", to_string(r)));
    if (const auto* stun = std::get_if<datagram::Stun>(&r.contents)) {
        ice_.handle_packet(now, ice::StunPacket{r.proto, r.source, r.destination, stun->message});
    } else if (const auto* d = std::get_if<datagram::Dtls>(&r.contents)) {
        if (!dtls_source_known(r.proto, r.source)) {
            PELAGO_DEBUG(kRtcTarget, config_.log_session,
                         fmt::format("Drop DTLS datagram from unknown source: {}", r.source.to_string()));
        } else {
            // Counted before the bytes are processed, so a datagram ignored or rejected further on
            // still counts. STUN and DTLS from unknown sources are left out of the total.
            peer_bytes_rx_ += d->bytes.size();
            // Tests whether a role has been settled, not which one: the optional holds false for a
            // server, and that still passes.
            if (!dtls_client_) {
                PELAGO_DEBUG("pelago::sctp", config_.log_session, "Ignoring DTLS datagram prior to DTLS start");
            } else if (auto ok = dtls_.handle_receive(now, d->bytes); !ok) {
                return std::unexpected(RtcError::dtls(dtls::DtlsError::from_impl(ok.error())));
            }
        }
    } else if (const auto* rtp = std::get_if<datagram::Rtp>(&r.contents)) {
        peer_bytes_rx_ += rtp->bytes.size();
        if (auto header = parse_rtp_header(rtp->bytes, session_.extensions)) {
            handle_rtp(session_, now, *header, rtp->bytes, time_base_);
        } else {
            PELAGO_TRACE("pelago::session", config_.log_session, "Failed to parse RTP header");
        }
    } else if (const auto* rtcp = std::get_if<datagram::Rtcp>(&r.contents)) {
        peer_bytes_rx_ += rtcp->bytes.size();
        handle_rtcp(session_, now, rtcp->bytes, time_base_);
    }
    return handle_rtc_timeout(now);
}

// Runs ICE first, then SCTP and its channels, then media, and statistics last, so that a report
// reflects this step. A media session error returns before the statistics.
std::expected<void, RtcError> Rtc::handle_rtc_timeout(Instant now) {
    if (time_base_pending_) {
        (void)to_system_time(time_base_, now);
        time_base_pending_ = false;
    }
    // Keeps current_time_ from going backwards. An instant earlier than the last one runs no
    // timers, while an equal one still does.
    if (now < current_time_) return {};
    current_time_ = now;
    ice_.handle_timeout(now);
    // Before start_sctp there is no association to time, so the channels are skipped too.
    if (sctp_.state() != SctpTransportState::Uninited) {
        sctp_.handle_timeout(now);
        channels_.handle_timeout(sctp_);
    }
    if (auto ok = handle_session_timeout(session_, now, time_base_); !ok) return ok;
    produce_stats(now);
    return {};
}

void Rtc::produce_stats(Instant now) {
    if (!stats_) return;
    if (!stats_->last) {
        stats_->last = now;
        return;
    }
    if (now < *stats_->last + stats_->interval) return;
    stats_->last = now;
    MediaStats m = media_stats(session_, now);
    // Refers into m, so every peer field must be filled in before m.peer is moved out below.
    PeerStats& s = m.peer;
    s.peer_bytes_rx = peer_bytes_rx_;
    s.peer_bytes_tx = peer_bytes_tx_;
    if (send_address_) {
        CandidatePairStats p;
        p.protocol = send_address_->proto;
        p.local.addr = send_address_->source;
        p.remote.addr = send_address_->destination;
        // The addresses come from the send address, but round-trip figures exist only for a
        // nominated pair; without one they keep their defaults.
        if (ice_.nominated_pair()) {
            if (const auto* t = ice_.nominated_pair_timings()) {
                p.current_round_trip_time = t->current_round_trip_time();
                p.total_round_trip_time = t->total_round_trip_time;
                p.responses_received = t->responses_received;
            }
        }
        s.selected_candidate_pair = p;
    }
    // The peer's record goes first, then the streams' records.
    stats_->events.emplace_back(std::move(m.peer));
    for (auto& i : m.ingress) stats_->events.emplace_back(std::move(i));
    for (auto& e : m.egress) stats_->events.emplace_back(std::move(e));
}

void Rtc::set_desired_bitrate(double bps) {
    session_.desired_bitrate = bps;
    update_pacer_rates();
}

// --- ICE -----------------------------------------------------------------------

std::optional<ice::Candidate> Rtc::add_local_candidate(ice::Candidate c) { return ice_.add_local_candidate(std::move(c)); }

ice::RemoteCandidateOutcome Rtc::add_remote_candidate(ice::Candidate c) {
    return ice_.add_remote_candidate(current_time_, std::move(c));
}

bool Rtc::invalidate_remote_candidate(const ice::Candidate& c) {
    return ice_.invalidate_remote_candidate(current_time_, c);
}

void Rtc::ice_restart() { ice_.restart(); }

void Rtc::end_of_remote_candidates() { ice_.end_of_remote_candidates(); }

// --- DTLS and SCTP start ---------------------------------------------------------

std::expected<void, RtcError> Rtc::start_dtls(bool client) {
    // The role is settled once: a later call succeeds without effect, even if it asks for the
    // other role.
    if (dtls_client_) return {};
    if (auto ok = dtls_.start(client ? dtls::DtlsRole::Client : dtls::DtlsRole::Server, current_time_); !ok) {
        return std::unexpected(RtcError::dtls(dtls::DtlsError::from_impl(ok.error())));
    }
    // Set only after a successful start, so a failed one leaves the role open and handle_input
    // goes on ignoring DTLS. It is already set if the empty receive below fails.
    dtls_client_ = client;
    // An empty datagram makes a client send its first flight.
    if (auto ok = dtls_.handle_receive(current_time_, {}); !ok) {
        return std::unexpected(RtcError::dtls(dtls::DtlsError::from_impl(ok.error())));
    }
    return {};
}

std::expected<void, RtcError> Rtc::start_sctp(bool client, std::optional<SnapChunks> snap,
                                              std::optional<std::uint32_t> peer_max_message_size) {
    return sctp_.start(current_time_, client, std::move(snap), peer_max_message_size);
}

// --- Channels ---------------------------------------------------------------------

std::optional<Channel> Rtc::get_channel(ChannelId id) {
    if (state_ != RtcState::Open) return std::nullopt;
    auto stream = channels_.stream_of_channel(id);
    if (!stream) return std::nullopt;
    if (sctp_.state() != SctpTransportState::Established) return std::nullopt;
    const auto* e = sctp_.stream(*stream);
    if (!e || e->state != SctpStreamState::Open) return std::nullopt;
    return Channel(*this, *stream);
}

// Static because the handle carries its own session pointer. An empty handle, or a stream without
// a settled configuration, gives no result.
std::optional<std::pair<bool, Reliability>> Rtc::channel_reliability(const std::optional<Channel>& c) {
    if (!c) return std::nullopt;
    const auto* e = c->rtc_->sctp_.stream(c->stream_);
    if (!e || !e->config) return std::nullopt;
    return std::pair{e->config->ordered, e->config->reliability};
}

std::size_t Rtc::find_channel(StreamId stream) const { return sctp_.buffered_amount(stream); }

// Uses the time of the last input, as the caller passes none.
std::expected<bool, RtcError> Rtc::write_channel(StreamId stream, std::span<const std::uint8_t> message) {
    return sctp_.write_text(current_time_, stream, message);
}

// Closes the channel rather than returning its stream. An id with no stream is ignored, and the
// request is marked on the stream entry before the transport is asked to close it.
void Rtc::channel_stream(ChannelId id) {
    auto stream = channels_.stream_of_channel(id);
    if (!stream) return;
    auto* e = sctp_.stream(*stream);
    if (!e) return;
    e->close_requested = true;
    (void)sctp_.close_channel(*stream);
}

// --- Close ----------------------------------------------------------------------

void Rtc::say_goodbye() {
    if (session_.closing) return;
    session_.closing = true;
    clear_feedback_queues(session_);
    for (auto& [ssrc, s] : session_.streams_tx) close_stream_tx(s);
    queue_goodbyes(session_);
}

// Can be called again: an association already shutting down or closed, or none at all, counts as
// success.
std::expected<void, RtcError> Rtc::end_association() {
    auto* a = sctp_.association();
    if (!a) return {};
    using S = sctp::Association::State;
    switch (a->state()) {
        case S::Established:
            if (auto ok = a->shutdown(current_time_); !ok) {
                return std::unexpected(RtcError::sctp(SctpError::proto(ok.error())));
            }
            break;
        case S::CookieWait:
        case S::CookieEchoed:
            // A graceful shutdown is refused while the handshake runs;
            // waiting for it would keep a closed peer's session open. End
            // the association outright.
            sctp_.abort("session closed during SCTP set-up");
            break;
        default: break;  // shutting down, or closed, already
    }
    return {};
}

// state_ stays Open while the association shuts down. A second call then finds the goodbyes queued
// and the shutdown under way, and changes nothing.
std::expected<void, RtcError> Rtc::close() {
    if (state_ != RtcState::Open) return {};
    say_goodbye();
    const auto* a = sctp_.association();
    if (!a || a->state() == sctp::Association::State::Closed) return close_step();
    // The close alert waits for the association's end (the output step's
    // close step follows it): sent now, it would leave the SHUTDOWN no DTLS
    // to travel in.
    return end_association();
}

// Also works in the Closing state, where a live association is still aborted. After an abort it
// returns without the close step, since the alert has to follow the association's end.
void Rtc::close_now() {
    if (state_ == RtcState::Closed) return;
    auto* a = sctp_.association();
    if (a && a->state() != sctp::Association::State::Closed) {
        sctp_.abort("the session ended");
        return;
    }
    if (state_ == RtcState::Open) (void)close_step();
}

// Leaves the state at Closing, not Closed. If ending the association fails, the state stays Open
// and the next call starts over, with the goodbyes already queued.
std::expected<void, RtcError> Rtc::close_step() {
    if (state_ == RtcState::Closed) return {};
    if (state_ == RtcState::Open) {
        say_goodbye();
        if (auto ended = end_association(); !ended) return ended;
        state_ = RtcState::Closing;
    }
    if (!dtls_close_sent_) {
        if (auto ok = dtls_.close(); !ok) return std::unexpected(RtcError::dtls(dtls::DtlsError::from_impl(ok.error())));
        // Marked only on success, so after a failed DTLS close the next call skips the Open block
        // and tries the alert again.
        dtls_close_sent_ = true;
    }
    return {};
}

}  // namespace pelago
