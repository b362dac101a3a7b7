// The association's frame: construction, packet dispatch with the
// verification-tag rules, timers, the owner's stream operations and the
// endings. The handshake, the data path, stream reset and shutdown live in
// association_*.cpp beside this file.
#include "media/sctp/association.hpp"

#include "media/sctp/detail/handshake.hpp"
#include "media/common/log.hpp"

namespace pelago::sctp {

const char* to_string(Association::State state) {
    switch (state) {
        case Association::State::CookieWait: return "COOKIE-WAIT";
        case Association::State::CookieEchoed: return "COOKIE-ECHOED";
        case Association::State::Established: return "ESTABLISHED";
        case Association::State::ShutdownPending: return "SHUTDOWN-PENDING";
        case Association::State::ShutdownSent: return "SHUTDOWN-SENT";
        case Association::State::ShutdownReceived: return "SHUTDOWN-RECEIVED";
        case Association::State::ShutdownAckSent: return "SHUTDOWN-ACK-SENT";
        case Association::State::Closed: return "CLOSED";
    }
    return "?";
}

Association::Association(const TransportConfig& config, Instant now, std::array<std::uint8_t, kCookieSecretSize> secret,
                         std::uint64_t seed)
    : config_(config),
      now_(now),
      secret_(secret),
      random_(seed),
      pool_(config.receive_window + kBurstSpares * config.mtu, config.mtu),
      rto_(config.rto_initial, config.rto_min, config.rto_max),
      send_queue_(config.send_buffer, config.default_buffered_amount_low_threshold, events_),
      reassembly_(config.max_receive_message_size, events_, pool_) {}

Association::~Association() = default;

std::unique_ptr<Association> Association::connect(const TransportConfig& config, Instant now,
                                                  std::array<std::uint8_t, kCookieSecretSize> secret,
                                                  std::uint32_t local_tag, std::uint32_t initial_tsn,
                                                  std::uint64_t seed) {
    std::unique_ptr<Association> a(new Association(config, now, secret, seed));
    a->local_tag_ = local_tag;
    a->local_initial_tsn_ = initial_tsn;
    a->set_state(State::CookieWait);
    PacketBuilder b(a->header(0), config.mtu);
    b.add_chunk(a->make_init());
    a->final_packets_.push_back(std::move(b).finish());
    a->t1_.start(now + a->rto_.rto());
    return a;
}

Association::PeerInit Association::PeerInit::of(const InitChunk& c) {
    return {c.initiate_tag, c.initial_tsn, c.a_rwnd, c.outbound_streams, c.inbound_streams, c.forward_tsn_supported,
            c.supports(ReconfigChunk::kType)};
}

Association::PeerInit Association::PeerInit::of(const CookieContents& c) {
    return {c.peer_tag,    c.peer_initial_tsn, c.peer_a_rwnd, c.peer_outbound_streams, c.peer_inbound_streams,
            c.forward_tsn, c.stream_reset};
}

std::unique_ptr<Association> Association::established(const TransportConfig& config, const InitChunk& local,
                                                      const PeerInit& peer, Instant now,
                                                      std::array<std::uint8_t, kCookieSecretSize> secret,
                                                      std::uint64_t seed) {
    std::unique_ptr<Association> a(new Association(config, now, secret, seed));
    a->local_tag_ = local.initiate_tag;
    a->local_initial_tsn_ = local.initial_tsn;
    a->config_.outbound_streams = local.outbound_streams;
    a->config_.inbound_streams = local.inbound_streams;
    a->config_.receive_window = local.a_rwnd;
    a->start_data_path(peer);
    a->become_established(now);
    return a;
}

std::unique_ptr<Association> Association::accept(const TransportConfig& config, const CookieContents& c, Instant now,
                                                 std::array<std::uint8_t, kCookieSecretSize> secret,
                                                 std::uint64_t seed) {
    InitChunk local = detail::local_init(config, c.local_tag, c.local_initial_tsn);
    local.outbound_streams = c.local_outbound_streams;
    local.inbound_streams = c.local_inbound_streams;
    return established(config, local, PeerInit::of(c), now, secret, seed);
}

std::unique_ptr<Association> Association::from_snap(const TransportConfig& config, const InitChunk& local,
                                                    const InitChunk& remote, Instant now,
                                                    std::array<std::uint8_t, kCookieSecretSize> secret,
                                                    std::uint64_t seed) {
    PeerInit peer = PeerInit::of(remote);
    peer.forward_tsn = peer.forward_tsn && local.forward_tsn_supported;
    peer.reconfig = peer.reconfig && local.supports(ReconfigChunk::kType);
    return established(config, local, peer, now, secret, seed);
}

void Association::start_data_path(const PeerInit& peer) {
    peer_tag_ = peer.tag;
    outbound_streams_ = std::min(config_.outbound_streams, peer.inbound_streams);
    inbound_streams_ = std::min(config_.inbound_streams, peer.outbound_streams);
    forward_tsn_ = peer.forward_tsn;
    reconfig_ = peer.reconfig;
    const Tsn cycle = Tsn{1} << 32;
    rtx_.emplace(cycle + local_initial_tsn_, peer.a_rwnd);
    tracker_.emplace(peer.initial_tsn);
    cc_.emplace(config_.mtu, peer.a_rwnd);
    reset_.next_request_seq = local_initial_tsn_;
    reset_.peer_next_request_seq = peer.initial_tsn;
    last_advertised_rwnd_ = config_.receive_window;
}

void Association::become_established(Instant now) {
    set_state(State::Established);
    t1_.stop();
    cookie_echo_.reset();
    error_count_ = 0;
    burst_budget_ = config_.max_burst;
    heartbeat_.start(now + config_.heartbeat_interval + rto_.rto());
    emit<event::Connected>();
}

void Association::set_state(State s) {
    if (s == state_) return;
    PELAGO_DEBUG("pelago::sctp", config_.log_session, "association state changed",
                 {"from", to_string(state_)}, {"to", to_string(s)});
    state_ = s;
}

CommonHeader Association::header(std::uint32_t tag) const {
    return CommonHeader{config_.local_port, config_.remote_port, tag};
}

InitChunk Association::make_init() const { return detail::local_init(config_, local_tag_, local_initial_tsn_); }

std::uint32_t Association::a_rwnd() const {
    std::size_t held = reassembly_.held_bytes();
    return held >= config_.receive_window ? 0 : static_cast<std::uint32_t>(config_.receive_window - held);
}

// --- Input -----------------------------------------------------------------

void Association::handle_packet(Instant now, Packet packet) {
    now = advance(now);
    if (state_ == State::Closed || packet.chunks.empty()) return;
    ++counters_.packets_received;
    const std::uint32_t tag = packet.header.verification_tag;

    // Verification tag (RFC 9260 section 8.5 and 8.5.1).
    const Chunk& first = packet.chunks.front();
    if (const auto* init = std::get_if<InitChunk>(&first); init && !init->is_ack) {
        // "the Verification Tag ... MUST be set to 0" and INIT "MUST NOT be
        // bundled with any other chunk".
        if (tag != 0 || packet.chunks.size() != 1) return;
        on_init(*init, now);
        return;
    }
    if (const auto* abort = std::get_if<AbortChunk>(&first)) {
        bool ok = abort->tag_reflected ? tag == peer_tag_ : tag == local_tag_;
        if (!ok || (state_ == State::CookieWait && abort->tag_reflected)) return;
        on_abort(*abort);
        return;
    }
    if (const auto* sc = std::get_if<ShutdownCompleteChunk>(&first)) {
        bool ok = sc->tag_reflected ? tag == peer_tag_ : tag == local_tag_;
        if (ok) on_shutdown_complete();
        return;
    }
    if (tag != local_tag_) return;

    // A packet that fills a gap is acknowledged at once as well, so the
    // sender learns of the repair without waiting for a second packet.
    bool immediate = tracker_ && tracker_->has_gaps();
    bool had_data = false;
    for (const auto& chunk : packet.chunks) {
        if (state_ == State::Closed) return;
        bool go_on = true;
        if (const auto* c = std::get_if<DataChunk>(&chunk)) {
            had_data = true;
            go_on = on_data(*c, now, immediate);
        } else if (const auto* c = std::get_if<SackChunk>(&chunk)) {
            go_on = on_sack(*c, now);
        } else if (const auto* c = std::get_if<InitChunk>(&chunk)) {
            go_on = c->is_ack ? on_init_ack(*c, now) : false;
        } else if (const auto* c = std::get_if<CookieEchoChunk>(&chunk)) {
            go_on = on_cookie_echo(*c, now);
        } else if (std::holds_alternative<CookieAckChunk>(chunk)) {
            go_on = on_cookie_ack(now);
        } else if (const auto* c = std::get_if<HeartbeatChunk>(&chunk)) {
            go_on = c->is_ack ? on_heartbeat_ack(*c, now) : on_heartbeat(*c);
        } else if (const auto* c = std::get_if<AbortChunk>(&chunk)) {
            go_on = on_abort(*c);
        } else if (const auto* c = std::get_if<ErrorChunk>(&chunk)) {
            go_on = on_error(*c, now);
        } else if (const auto* c = std::get_if<ShutdownChunk>(&chunk)) {
            go_on = on_shutdown(*c, now);
        } else if (std::holds_alternative<ShutdownAckChunk>(chunk)) {
            go_on = on_shutdown_ack(now);
        } else if (std::holds_alternative<ShutdownCompleteChunk>(chunk)) {
            go_on = on_shutdown_complete();
        } else if (const auto* c = std::get_if<ForwardTsnChunk>(&chunk)) {
            go_on = on_forward_tsn(*c, now);
        } else if (const auto* c = std::get_if<ReconfigChunk>(&chunk)) {
            go_on = on_reconfig(*c, now);
        } else if (const auto* c = std::get_if<UnknownChunk>(&chunk)) {
            go_on = on_unknown(*c);
        }
        if (!go_on) break;
    }
    if (had_data && state_ != State::Closed) after_data_received(now, immediate);
}

bool Association::on_unknown(const UnknownChunk& c) {
    // The two high bits of the type (RFC 9260 section 3.2).
    if ((c.type & 0x40) && control_.size() < kMaxQueuedControl) {
        control_.push_back(ErrorChunk{{ErrorCause::of(CauseCode::UnrecognizedChunkType, c.raw())}});
    }
    return (c.type & 0x80) != 0;
}

bool Association::on_abort(const AbortChunk& c) {
    std::string detail = describe(c.causes);
    PELAGO_DEBUG("pelago::sctp", config_.log_session, "association aborted by the peer", {"causes", detail});
    close(LostReason::AbortedByPeer, std::move(detail));
    return false;
}

bool Association::on_error(const ErrorChunk& c, Instant now) {
    for (const auto& cause : c.causes) {
        if (cause.code == static_cast<std::uint16_t>(CauseCode::StaleCookie) && state_ == State::CookieEchoed) {
            // Start over with a fresh INIT (RFC 9260 section 5.2.6).
            set_state(State::CookieWait);
            cookie_echo_.reset();
            PacketBuilder b(header(0), config_.mtu);
            b.add_chunk(make_init());
            final_packets_.push_back(std::move(b).finish());
            t1_.start(now + rto_.rto());
            return false;
        }
    }
    PELAGO_DEBUG("pelago::sctp", config_.log_session, "the peer reported an error", {"causes", describe(c.causes)});
    return true;
}

bool Association::on_heartbeat(const HeartbeatChunk& c) {
    // "The receiver ... MUST respond with a HEARTBEAT ACK ... copying the
    // Heartbeat Information TLV ... untouched".
    heartbeat_ack_ = HeartbeatChunk{true, c.info};
    return true;
}

bool Association::on_heartbeat_ack(const HeartbeatChunk& c, Instant now) {
    if (c.info.size() != 16 || !heartbeat_sent_) return true;
    be::Reader r(c.info);
    std::uint64_t nonce = std::uint64_t{r.u32()} << 32;
    nonce |= r.u32();
    if (nonce != heartbeat_sent_->first) return true;
    rto_.measure(now - heartbeat_sent_->second);
    heartbeat_sent_.reset();
    error_count_ = 0;
    path_errors_ = 0;
    return true;
}

// --- Timers ----------------------------------------------------------------

std::optional<Instant> Association::poll_timeout() const {
    if (state_ == State::Closed) return std::nullopt;
    std::optional<Instant> t;
    detail::earliest(t, t1_);
    detail::earliest(t, t2_);
    detail::earliest(t, t3_);
    detail::earliest(t, heartbeat_);
    detail::earliest(t, delayed_ack_);
    detail::earliest(t, reconfig_timer_);
    if (shutdown_guard_ && (!t || *shutdown_guard_ < *t)) t = shutdown_guard_;
    return t;
}

void Association::handle_timeout(Instant now) {
    now = advance(now);
    if (state_ == State::Closed) return;
    if (t1_.due(now)) on_t1_expired(now);
    if (state_ != State::Closed && t3_.due(now)) on_t3_expired(now);
    if (state_ != State::Closed && t2_.due(now)) on_t2_expired(now);
    if (state_ != State::Closed && heartbeat_.due(now)) on_heartbeat_timer(now);
    if (state_ != State::Closed && reconfig_timer_.due(now)) on_reconfig_timer(now);
    if (state_ != State::Closed && delayed_ack_.due(now)) {
        delayed_ack_.stop();
        sack_now_ = true;
    }
    if (state_ != State::Closed && shutdown_guard_ && *shutdown_guard_ <= now) {
        // T5-shutdown-guard: the peer never finished the shutdown.
        abort_with(ErrorCause::text(CauseCode::UserInitiatedAbort, "shutdown guard expired"),
                   LostReason::TooManyRetransmissions, "shutdown guard expired");
    }
}

bool Association::count_error(Instant now, const char* what) {
    (void)now;
    ++error_count_;
    ++path_errors_;
    if (path_errors_ == config_.path_max_retransmits + 1) {
        PELAGO_DEBUG("pelago::sctp", config_.log_session, "path failure: the peer's address is inactive",
                     {"what", what}, {"errors", path_errors_});
    }
    if (error_count_ > config_.association_max_retransmits) {
        PELAGO_DEBUG("pelago::sctp", config_.log_session, "association failure: too many retransmissions",
                     {"what", what}, {"errors", error_count_});
        abort_with(ErrorCause::text(CauseCode::UserInitiatedAbort, "too many retransmissions"),
                   LostReason::TooManyRetransmissions, what);
        return true;
    }
    return false;
}

void Association::on_heartbeat_timer(Instant now) {
    if (heartbeat_sent_) {
        // The last heartbeat went unanswered.
        heartbeat_sent_.reset();
        rto_.back_off();
        if (count_error(now, "heartbeat")) return;
    }
    if (state_ != State::Established && state_ != State::ShutdownPending && state_ != State::ShutdownReceived) {
        heartbeat_.stop();
        return;
    }
    // Only an idle path is probed; data in flight shows reachability itself.
    if (rtx_ && rtx_->empty()) {
        if (!send_queue_.has_data() && reassembly_.held_fragments() == 0) {
            pool_.release();
            reassembly_.release_spares();
        }
        std::uint64_t nonce = random_.next_u64();
        HeartbeatChunk hb;
        be::Appender w(hb.info);
        w.u32(static_cast<std::uint32_t>(nonce >> 32));
        w.u32(static_cast<std::uint32_t>(nonce));
        auto ns = static_cast<std::uint64_t>(now.time_since_epoch().count());
        w.u32(static_cast<std::uint32_t>(ns >> 32));
        w.u32(static_cast<std::uint32_t>(ns));
        control_.push_back(std::move(hb));
        heartbeat_sent_ = {nonce, now};
        heartbeat_.start(now + rto_.rto());
        return;
    }
    heartbeat_.start(now + config_.heartbeat_interval + rto_.rto());
}

// --- Events ----------------------------------------------------------------

std::optional<Event> Association::poll_event() {
    if (events_.empty()) return std::nullopt;
    Event e = std::move(events_.front());
    events_.pop_front();
    return e;
}

std::optional<EndpointEvent> Association::poll_endpoint_event() {
    if (endpoint_events_.empty()) return std::nullopt;
    EndpointEvent e = endpoint_events_.front();
    endpoint_events_.pop_front();
    return e;
}

// --- Streams ---------------------------------------------------------------

bool Association::has_stream(StreamId id) const { return send_queue_.has_stream(id) || reassembly_.has_stream(id); }

std::expected<void, SctpError> Association::open_stream(StreamId id) {
    if (state_ == State::Closed) return std::unexpected(SctpError::Closed);
    if (state_ != State::CookieWait && state_ != State::CookieEchoed && id >= outbound_streams_) {
        return std::unexpected(SctpError::InvalidStream);
    }
    bool fresh = !send_queue_.has_stream(id);
    send_queue_.open(id);
    reassembly_.open(id);
    if (fresh) emit<event::StreamWritable>(id);
    return {};
}

std::expected<void, SctpError> Association::write(Instant now, StreamId id, std::uint32_t ppid,
                                                  std::span<const std::uint8_t> data) {
    now = advance(now);
    if (state_ == State::Closed) return std::unexpected(SctpError::Closed);
    if (state_ != State::Established) return std::unexpected(SctpError::NotEstablished);
    if (id >= outbound_streams_) return std::unexpected(SctpError::InvalidStream);
    if (data.size() > config_.max_message_size) return std::unexpected(SctpError::MessageTooLarge);
    // SCTP has no empty user data: an empty WebRTC message travels as one
    // zero byte under its "empty" identifier (RFC 8831 section 6.6).
    static constexpr std::uint8_t kEmptyBody[1] = {0};
    if (data.empty()) {
        if (ppid != kPpidStringEmpty && ppid != kPpidBinaryEmpty) return std::unexpected(SctpError::EmptyMessage);
        data = kEmptyBody;
    }
    if (!send_queue_.has_stream(id)) {
        send_queue_.open(id);
        reassembly_.open(id);
    }
    auto pushed = send_queue_.push(id, ppid, data, now);
    if (pushed && rtx_->flight_size() == 0) burst_budget_ = config_.max_burst;
    return pushed;
}

std::expected<std::optional<Message>, SctpError> Association::read(StreamId id) {
    if (!has_stream(id)) return std::unexpected(SctpError::StreamNotFound);
    auto m = reassembly_.read(id);
    // A window that had shrunk below a packet opens again: tell the peer.
    if (m && last_advertised_rwnd_ < config_.mtu && a_rwnd() >= config_.receive_window / 2) sack_now_ = true;
    return m;
}

std::expected<void, SctpError> Association::set_reliability(StreamId id, bool unordered, Reliability reliability) {
    if (!has_stream(id)) return std::unexpected(SctpError::StreamNotFound);
    send_queue_.set_reliability(id, unordered, reliability);
    return {};
}

std::expected<std::pair<bool, Reliability>, SctpError> Association::reliability(StreamId id) const {
    auto r = send_queue_.reliability(id);
    if (!r) return std::unexpected(SctpError::StreamNotFound);
    return *r;
}

std::expected<std::size_t, SctpError> Association::buffered_amount(StreamId id) const {
    if (!has_stream(id)) return std::unexpected(SctpError::StreamNotFound);
    return send_queue_.buffered_amount(id);
}

std::size_t Association::total_buffered_amount() const { return send_queue_.total_buffered(); }

std::expected<void, SctpError> Association::set_buffered_amount_low_threshold(StreamId id, std::size_t bytes) {
    if (!has_stream(id)) return std::unexpected(SctpError::StreamNotFound);
    send_queue_.set_low_threshold(id, bytes);
    return {};
}

std::expected<std::size_t, SctpError> Association::buffered_amount_low_threshold(StreamId id) const {
    if (!has_stream(id)) return std::unexpected(SctpError::StreamNotFound);
    return send_queue_.low_threshold(id);
}

std::expected<AckProgress, SctpError> Association::ack_progress(StreamId id) const {
    if (!has_stream(id)) return std::unexpected(SctpError::StreamNotFound);
    return send_queue_.ack_progress(id);
}

AssociationStats Association::stats() const {
    AssociationStats s = counters_;
    s.rto = rto_.rto();
    if (rto_.has_measurement()) s.srtt = rto_.srtt();
    if (cc_) {
        s.cwnd = cc_->cwnd();
        s.ssthresh = cc_->ssthresh();
    }
    if (rtx_) {
        s.peer_rwnd = rtx_->peer_rwnd();
        s.flight_size = rtx_->flight_size();
    }
    s.receive_held_bytes = reassembly_.held_bytes();
    s.spare_buffer_bytes = pool_.spare_bytes();
    s.abandoned_messages = send_queue_.abandoned_messages();
    return s;
}

// --- Endings ---------------------------------------------------------------

void Association::abort(std::string_view reason) {
    if (state_ == State::Closed) return;
    abort_with(ErrorCause::text(CauseCode::UserInitiatedAbort, reason), LostReason::LocalAbort, std::string(reason));
}

void Association::abort_with(ErrorCause cause, LostReason reason, std::string detail) {
    if (state_ == State::Closed) return;
    // Before the peer's tag is known, ABORT reflects our own ("T" bit).
    bool know_peer = state_ != State::CookieWait;
    PacketBuilder b(header(know_peer ? peer_tag_ : local_tag_), config_.mtu);
    b.add_chunk(AbortChunk{!know_peer, {std::move(cause)}});
    final_packets_.push_back(std::move(b).finish());
    close(reason, std::move(detail));
}

void Association::abort_message_too_large() {
    abort_with(ErrorCause::text(CauseCode::ProtocolViolation, "message larger than the maximum message size"),
               LostReason::ProtocolViolation, "the peer sent a message larger than the maximum message size");
}

void Association::close(LostReason reason, std::string detail) {
    if (state_ == State::Closed) return;
    set_state(State::Closed);
    t1_.stop();
    t2_.stop();
    t3_.stop();
    heartbeat_.stop();
    delayed_ack_.stop();
    reconfig_timer_.stop();
    shutdown_guard_.reset();
    control_.clear();
    cookie_echo_.reset();
    send_queue_.clear();
    // After a graceful shutdown every message the peer sent has arrived:
    // what the owner has not read yet stays readable.
    if (reason != LostReason::ShutdownComplete) reassembly_.clear();
    if (rtx_) rtx_->clear();
    reset_ = StreamReset{};
    events_.emplace_back(std::in_place_type<event::AssociationLost>, reason, std::move(detail));
    endpoint_events_.push_back(EndpointEvent{EndpointEvent::Kind::Drained});
}

}  // namespace pelago::sctp
