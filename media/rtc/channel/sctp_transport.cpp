/*
 * Runs one SCTP association for data channels and turns what happens in it into events that poll
 * hands out one at a time. start opens the association itself, or leaves the transport waiting
 * until handle_input routes the peer's first packet through the endpoint and takes over the
 * association that comes back. Incoming bytes only change the association's state; packets,
 * channel events and messages come out later, through poll. The steps share three things: now_,
 * the clock poll works with; quiet_, which lets poll return at once; and streams_, kept sorted by
 * id because lookups are binary searches. After driving the association, its endpoint events must
 * be passed on to the endpoint, which drain_endpoint_events does.
 */
#include "media/rtc/channel/sctp_transport.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/overload.hpp"
#include "media/common/log.hpp"
#include "media/sctp/snap.hpp"

namespace pelago {

namespace {

constexpr std::string_view kSctpTarget = "pelago::sctp";

// The largest datagram the endpoint or the association writes.
constexpr std::size_t kPacketBuffer = 1500;

}  // namespace

// The switch has no default, so a compiler that checks enum switches can point out a state added
// without a name. The return after it covers a value outside the enum.
std::string_view to_debug(SctpTransportState s) {
    switch (s) {
        case SctpTransportState::Uninited: return "Uninited";
        case SctpTransportState::AwaitRemoteAssociation: return "AwaitRemoteAssociation";
        case SctpTransportState::AwaitAssociationEstablished: return "AwaitAssociationEstablished";
        case SctpTransportState::Established: return "Established";
    }
    return "Uninited";
}

std::string_view to_debug(SctpStreamState s) {
    switch (s) {
        case SctpStreamState::AwaitOpen: return "AwaitOpen";
        case SctpStreamState::AwaitConfig: return "AwaitConfig";
        case SctpStreamState::AwaitDcepAck: return "AwaitDcepAck";
        case SctpStreamState::Open: return "Open";
        case SctpStreamState::Closed: return "Closed";
    }
    return "Closed";
}

// The visitor needs a lambda for each alternative of the variant, so a new event type does not
// compile until it gets one here. Doubled braces are literal braces to fmt: a Transmit with two
// packets prints as "Transmit { packets: 2 }". Message contents stay out of the log, since Data
// prints its length only.
std::string to_string(const SctpTransportEvent& event) {
    using namespace sctp_event;
    return std::visit(
        halvern::base::Overload{
            [](const Transmit& t) { return fmt::format("Transmit {{ packets: {} }}", t.packets.size()); },
            [](const Open& o) { return fmt::format("Open {{ id: {}, label: \"{}\" }}", o.id, o.label); },
            [](const Close& c) { return fmt::format("Close {{ id: {}, reset_pending: {} }}", c.id, c.reset_pending); },
            [](const StreamResetComplete& r) { return fmt::format("StreamResetComplete {{ id: {} }}", r.id); },
            [](const Data& d) {
                return fmt::format("Data {{ id: {}, binary: {}, data: len {} }}", d.id, d.binary, d.data.size());
            },
            [](const BufferedAmountLow& b) { return fmt::format("BufferedAmountLow {{ id: {} }}", b.id); },
            [](const AssociationLost&) { return std::string("AssociationLost"); },
        },
        event);
}

// The endpoint's config gets a copy of log_session, so the string is still whole when it is moved
// into the transport at the end. An endpoint that cannot be made comes back as an Sctp error and
// no transport exists.
std::expected<SctpTransport, RtcError> SctpTransport::make(halvern::base::RandomSource& random,
                                                           std::size_t max_buffered, std::string log_session) {
    sctp::TransportConfig server;
    server.mtu = kMtu;
    server.log_session = log_session;
    auto endpoint = sctp::Endpoint::make(std::move(server), random);
    if (!endpoint) return std::unexpected(RtcError::sctp(SctpError::proto(endpoint.error())));
    return SctpTransport(std::move(*endpoint), random, max_buffered, std::move(log_session));
}

SctpTransport::SctpTransport(sctp::Endpoint endpoint, halvern::base::RandomSource& random, std::size_t max_buffered,
                             std::string log_session)
    : endpoint_(std::move(endpoint)), random_(&random), max_buffered_(max_buffered), log_session_(std::move(log_session)) {}

// Both make_local_snap_chunk and start build their config here, from the fields as they are at
// that moment. A change to max_message_size_ therefore has to come before the call to have an
// effect.
sctp::TransportConfig SctpTransport::transport_config() const {
    sctp::TransportConfig c;
    c.mtu = kMtu;
    c.max_message_size = max_message_size_;
    c.log_session = log_session_;
    return c;
}

void SctpTransport::set_state(SctpTransportState s) {
    if (s == state_) return;
    PELAGO_DEBUG(kSctpTarget, log_session_, fmt::format("{} => {}", to_debug(state_), to_debug(s)));
    state_ = s;
}

// Chooses between three starts. In band as the server, it makes no association and waits for
// handle_input to receive one. In band as the client, it connects and waits for the Connected
// event. With SNAP chunks, either role connects and counts as Established at once. A failed start
// leaves state_ at Uninited, so poll and handle_timeout go on doing nothing.
std::expected<void, RtcError> SctpTransport::start(Instant now, bool client, std::optional<SnapChunks> snap,
                                                   std::optional<std::uint32_t> peer_max_message_size) {
    if (state_ != SctpTransportState::Uninited) return {};
    client_ = client;
    now_ = now;
    // Must precede transport_config(), which copies the limit into the config. Without a value
    // from the peer the default of 65,536 stays.
    if (peer_max_message_size) max_message_size_ = *peer_max_message_size;
    auto config = transport_config();
    if (!snap) {
        if (!client) {
            set_state(SctpTransportState::AwaitRemoteAssociation);
            return {};
        }
        PELAGO_DEBUG(kSctpTarget, log_session_, "New local association (out-of-band: false)");
    } else {
        // An empty chunk is refused before anything is connected; the optional being set does not
        // prove that its two vectors hold data.
        if (snap->local.empty() || snap->remote.empty()) {
            return std::unexpected(
                RtcError::sctp(SctpError::proto_text("SNAP requires both local and remote INIT chunks")));
        }
        PELAGO_DEBUG(kSctpTarget, log_session_,
                     fmt::format("New {} association (out-of-band: true)", client ? "local" : "server"));
        config.snap_local_init = std::move(snap->local);
        config.snap_remote_init = std::move(snap->remote);
    }
    auto made = endpoint_.connect(config, kPeer, now);
    if (!made) return std::unexpected(RtcError::sctp(SctpError::proto(made.error())));
    association_ = std::move(made->association);
    handle_ = made->handle;
    // snap is still set here although its two vectors were moved from: moving out of the contents
    // does not empty the optional. It therefore still tells the out-of-band start from the in-band
    // one.
    set_state(snap ? SctpTransportState::Established : SctpTransportState::AwaitAssociationEstablished);
    return {};
}

// Once a chunk exists, later calls keep it and return true, so the value already given to the peer
// does not change. On failure both chunks are dropped, the remote one too, which makes snap_params
// return nothing.
bool SctpTransport::make_local_snap_chunk() {
    if (snap_local_) return true;
    auto chunk = sctp::build_snap_init(transport_config(), *random_);
    if (!chunk || !sctp::check_snap_init(*chunk)) {
        snap_local_.reset();
        snap_remote_.reset();
        return false;
    }
    snap_local_ = std::move(*chunk);
    return true;
}

// Returns copies, so the stored chunks survive a start that moves the returned ones into its
// config.
std::optional<SnapChunks> SctpTransport::snap_params() const {
    if (!snap_local_ || !snap_remote_) return std::nullopt;
    return SnapChunks{*snap_local_, *snap_remote_};
}

std::string SctpTransport::sctp_init_value(std::span<const std::uint8_t> chunk) {
    return halvern::base::base64_encode(chunk);
}

// Passes what the association has to tell the endpoint, under the handle the endpoint knows it by.
// It runs after input, after timers, after packets are collected and after each association event.
// write_text, close_channel and abort do not call it; what they cause is picked up by the next
// poll.
void SctpTransport::drain_endpoint_events() {
    if (!association_) return;
    while (auto e = association_->poll_endpoint_event()) endpoint_.handle_event(handle_, *e);
}

// Routes one datagram through the endpoint, which can answer with a new association, with a packet
// for an existing one, or with nothing to route. Nothing is returned to the caller: clearing
// quiet_ makes the next poll look for the results.
void SctpTransport::handle_input(Instant now, std::span<const std::uint8_t> bytes) {
    PELAGO_TRACE(kSctpTarget, log_session_, fmt::format("Handle input: {}", bytes.size()));
    // Keeps the clock from running backwards when a caller passes an earlier time; poll has no
    // time argument and uses now_ when it collects packets.
    now_ = std::max(now_, now);
    quiet_ = false;
    auto routed = endpoint_.handle_datagram(now, kPeer, bytes);
    if (routed) {
        if (auto* fresh = std::get_if<sctp::Endpoint::NewAssociation>(&*routed)) {
            // Just one association is kept. When one exists already, the endpoint is told to
            // forget the new handle and the current association is left as it is.
            if (!association_) {
                PELAGO_DEBUG(kSctpTarget, log_session_, "New remote association");
                association_ = std::move(fresh->association);
                handle_ = fresh->handle;
                set_state(SctpTransportState::AwaitAssociationEstablished);
            } else {
                endpoint_.forget(fresh->handle);
            }
        } else if (auto* packet = std::get_if<sctp::Endpoint::ForAssociation>(&*routed)) {
            // The handle check drops a packet routed to any association other than the one held
            // here.
            if (association_ && packet->handle == handle_) association_->handle_packet(now, std::move(packet->packet));
        }
    }
    std::array<std::uint8_t, kPacketBuffer> buffer;  // written before it is read: not cleared
    // Replies the endpoint writes itself belong to no association, so they are collected here and
    // wait in endpoint_replies_ for poll. Only the first reply->size bytes of the buffer are
    // copied; the rest is uninitialized or left from an earlier reply.
    while (auto reply = endpoint_.poll_transmit(now, buffer)) {
        endpoint_replies_.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(reply->size));
    }
    drain_endpoint_events();
}

// erase_if keeps the order of the remaining records, so the binary searches still work. Pointers
// and references to records obtained earlier are invalid afterwards.
void SctpTransport::remove_closed() {
    std::erase_if(streams_, [](const SctpStreamRecord& e) { return e.state == SctpStreamState::Closed; });
}

// Closed records are dropped even when there is no association. The deadline is read before the
// association runs its timers, because running them may change it. If it is not due, quiet_ stays
// as it was, so a timer step alone does not cause another full poll.
void SctpTransport::handle_timeout(Instant now) {
    if (state_ == SctpTransportState::Uninited) return;
    now_ = std::max(now_, now);
    remove_closed();
    if (!association_) return;
    // Without a due timer the association changes nothing here.
    if (auto due = association_->poll_timeout(); due && *due <= now_) quiet_ = false;
    association_->handle_timeout(now);
    drain_endpoint_events();
}

// Replaces whatever was pushed back before instead of adding to it. This fits a caller that pushes
// back the rest of the Transmit it has just polled, because poll empties pushed_back_ before it
// gives out newer packets.
void SctpTransport::push_back_transmit(std::vector<std::vector<std::uint8_t>> packets) {
    PELAGO_TRACE(kSctpTarget, log_session_, fmt::format("Push back transmit: {}", packets.size()));
    pushed_back_ = std::move(packets);
    quiet_ = false;
}

std::optional<Instant> SctpTransport::poll_timeout() const {
    if (!association_) return std::nullopt;
    return association_->poll_timeout();
}

// lower_bound finds the first record whose id is not below the wanted one, so the id must still be
// compared. With records 0, 2 and 6, a search for 4 stops at 6 and returns null.
SctpStreamRecord* SctpTransport::find(StreamId id) {
    auto it = std::lower_bound(streams_.begin(), streams_.end(), id,
                               [](const SctpStreamRecord& e, StreamId v) { return e.id < v; });
    return it != streams_.end() && it->id == id ? &*it : nullptr;
}

// Finds the record or inserts it at its sorted place: with records 0, 2 and 6, id 4 goes in before
// 6. state and reason matter for a new record only; an existing one keeps its state, so repeated
// readable or writable events do not set an open stream back. The insertion can move other
// records, so the reference holds only until streams_ next changes.
SctpStreamRecord& SctpTransport::entry(StreamId id, SctpStreamState state, std::string_view reason) {
    auto it = std::lower_bound(streams_.begin(), streams_.end(), id,
                               [](const SctpStreamRecord& e, StreamId v) { return e.id < v; });
    if (it != streams_.end() && it->id == id) return *it;
    PELAGO_DEBUG(kSctpTarget, log_session_, fmt::format("New stream {} ({}): {}", id, to_debug(state), reason));
    return *streams_.insert(it, SctpStreamRecord{std::nullopt, id, false, state});
}

void SctpTransport::set_stream_state(SctpStreamRecord& e, SctpStreamState s) {
    if (e.state == s) return;
    PELAGO_DEBUG(kSctpTarget, log_session_, fmt::format("Stream {} -> {}", to_debug(e.state), to_debug(s)));
    e.state = s;
}

// A stream the association cannot report on counts as holding 0 bytes, the same as having no
// association.
std::size_t SctpTransport::buffered_amount(StreamId id) const {
    if (!association_) return 0;
    auto amount = association_->buffered_amount(id);
    return amount ? *amount : 0;
}

std::size_t SctpTransport::room() const {
    if (!association_) return 0;
    std::size_t held = 0;
    for (const auto& e : streams_) held += buffered_amount(e.id);
    // The comparison comes first because the amounts are unsigned: holding 1,200 bytes under a
    // ceiling of 1,000 would otherwise wrap to a huge amount of room instead of 0.
    return held >= max_buffered_ ? 0 : max_buffered_ - held;
}

// Room is checked before anything else. With a ceiling of 1,000 bytes and 900 held, a message of
// 100 bytes goes on to the next checks and one of 101 returns false. A false result means the
// message was not queued and can be tried again once the association has sent more; an error means
// the stream cannot take it in its present state.
std::expected<bool, RtcError> SctpTransport::write_text(Instant now, StreamId id,
                                                        std::span<const std::uint8_t> message) {
    quiet_ = false;
    if (message.size() > room()) return false;
    const auto before_open = RtcError::sctp(SctpError(SctpError::Kind::WriteBeforeEstablished));
    // state_ alone is not enough: an out-of-band start sets it to Established right after
    // connecting, so the association is asked as well.
    if (state_ != SctpTransportState::Established || !association_ || !association_->is_established()) {
        return std::unexpected(before_open);
    }
    const auto* e = stream(id);
    if (!e || e->state != SctpStreamState::Open) return std::unexpected(before_open);
    if (!association_->has_stream(id)) {
        return std::unexpected(RtcError::sctp(SctpError::proto(sctp::SctpError::StreamNotFound)));
    }
    // An SCTP data chunk cannot be empty, so RFC 8831 gives the empty string a payload identifier
    // of its own, by which the receiver recognizes it.
    const auto ppid = message.empty() ? sctp::kPpidStringEmpty : sctp::kPpidString;
    if (auto w = association_->write(now, id, ppid, message); !w) {
        return std::unexpected(RtcError::sctp(SctpError::proto(w.error())));
    }
    return true;
}

// The id is recorded only if the association accepts the reset. The result comes from
// reset_pending_, so it is also true when an earlier call or the peer's own close already put the
// id there. The id leaves the set when the reset completes or the association is lost.
bool SctpTransport::close_channel(StreamId id) {
    quiet_ = false;
    if (association_ && association_->has_stream(id) && association_->reset_stream(id)) reset_pending_.insert(id);
    return reset_pending_.contains(id);
}

// Does nothing to an association that is already closed. Clearing quiet_ makes the next poll ask
// the association for packets again.
void SctpTransport::abort(std::string_view reason) {
    quiet_ = false;
    if (association_ && association_->state() != sctp::Association::State::Closed) association_->abort(reason);
}

// Gives at most one event, from the first source that has one: pushed back packets, endpoint
// replies, association packets, association events, completed resets, then streams. Only a pass
// that gets through all of them can set quiet_; the earlier returns leave it false, so polling
// goes on in full during the handshake.
std::optional<SctpTransportEvent> SctpTransport::poll() {
    auto out = [this](SctpTransportEvent e) -> std::optional<SctpTransportEvent> {
        PELAGO_TRACE(kSctpTarget, log_session_, fmt::format("Poll {}", to_string(e)));
        return e;
    };
    if (state_ == SctpTransportState::Uninited || quiet_) return std::nullopt;
    remove_closed();
    if (pushed_back_) {
        auto packets = std::move(*pushed_back_);
        // A moved-from optional is still set, so without the reset the next poll would send the
        // same Transmit again, with unspecified contents.
        pushed_back_.reset();
        return out(sctp_event::Transmit{std::move(packets)});
    }
    if (!endpoint_replies_.empty()) {
        auto packets = std::move(endpoint_replies_);
        // A moved-from vector has unspecified contents; clear makes it empty for certain.
        endpoint_replies_.clear();
        return out(sctp_event::Transmit{std::move(packets)});
    }
    if (!association_) return std::nullopt;
    {
        std::vector<std::vector<std::uint8_t>> packets;
        std::array<std::uint8_t, kPacketBuffer> buffer;  // written before it is read: not cleared
        while (auto n = association_->poll_transmit(now_, buffer)) {
            packets.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        drain_endpoint_events();
        if (!packets.empty()) return out(sctp_event::Transmit{std::move(packets)});
    }
    if (state_ != SctpTransportState::AwaitAssociationEstablished && state_ != SctpTransportState::Established) {
        return std::nullopt;
    }
    if (auto e = poll_association_events()) return out(std::move(*e));
    // Checked again because a Connected event handled just above may have changed the state. In
    // that case streams are served in this same poll.
    if (state_ != SctpTransportState::Established) return std::nullopt;
    if (!reset_complete_.empty()) {
        const auto id = reset_complete_.front();
        reset_complete_.pop_front();
        return out(sctp_event::StreamResetComplete{id});
    }
    // Each poll starts again from the lowest id and takes one message, so a stream with several
    // messages waiting is emptied before a higher one is read. poll_entry changes the record but
    // neither adds nor removes any, which keeps the index valid.
    for (std::size_t i = 0; i < streams_.size(); ++i) {
        if (streams_[i].state == SctpStreamState::AwaitOpen) continue;
        if (auto e = poll_entry(streams_[i])) return out(std::move(*e));
    }
    // A record whose close was asked for in this pass gives its event at
    // the next one.
    quiet_ = std::none_of(streams_.begin(), streams_.end(), [](const SctpStreamRecord& e) {
        // Closed records have given their Close already, and the loop above skips AwaitOpen ones;
        // counting either would keep quiet_ false with nothing to report.
        return e.close_requested && e.state != SctpStreamState::Closed && e.state != SctpStreamState::AwaitOpen;
    });
    return std::nullopt;
}

// Handles association events in a loop until one must be reported or none is left. Events that
// only change records or sets let the loop continue. AssociationLost and BufferedAmountLow stop
// it, and whatever comes after them stays in the association for the next poll.
std::optional<SctpTransportEvent> SctpTransport::poll_association_events() {
    while (auto ev = association_->poll_event()) {
        std::optional<SctpTransportEvent> result;
        bool stop = false;
        std::visit(halvern::base::Overload{
                       [&](const sctp::event::Connected&) {
                           // From here on the association's own limit replaces the one set at
                           // start.
                           max_message_size_ = association_->max_message_size();
                           set_state(SctpTransportState::Established);
                       },
                       [&](const sctp::event::AssociationLost& l) {
                           PELAGO_DEBUG(kSctpTarget, log_session_,
                                        fmt::format("Association lost, reason: {} {}", sctp::to_string(l.reason),
                                                    l.detail));
                           // No reset can complete any more, so ids still waiting in either
                           // collection give no StreamResetComplete.
                           reset_pending_.clear();
                           reset_complete_.clear();
                           result = sctp_event::AssociationLost{};
                           stop = true;
                       },
                       [&](const sctp::event::StreamReadable& r) { entry(r.id, SctpStreamState::AwaitConfig, "readable/writable"); },
                       [&](const sctp::event::StreamWritable& w) { entry(w.id, SctpStreamState::AwaitConfig, "readable/writable"); },
                       [&](const sctp::event::StreamFinished& f) {
                           // Recorded even when no stream record exists. The Close event that
                           // poll_entry builds later then reports the reset as pending, unless it
                           // completed in between.
                           reset_pending_.insert(f.id);
                           if (auto* e = stream(f.id); e && e->state != SctpStreamState::Closed &&
                                                       e->state != SctpStreamState::AwaitOpen) {
                               PELAGO_DEBUG(kSctpTarget, log_session_, fmt::format("Stream {} finished", f.id));
                               e->close_requested = true;
                           }
                       },
                       [&](const sctp::event::StreamStopped& s) {
                           reset_pending_.insert(s.id);
                           if (auto* e = stream(s.id); e && e->state != SctpStreamState::Closed &&
                                                       e->state != SctpStreamState::AwaitOpen) {
                               PELAGO_DEBUG(kSctpTarget, log_session_, fmt::format("Stream {} finished", s.id));
                               e->close_requested = true;
                           }
                       },
                       [&](const sctp::event::StreamResetComplete& c) {
                           PELAGO_DEBUG(kSctpTarget, log_session_, fmt::format("Stream {} reset complete", c.id));
                           // The id moves from pending to complete. It is queued rather than
                           // returned here, so poll reports it after the remaining association
                           // events are handled.
                           reset_pending_.erase(c.id);
                           reset_complete_.push_back(c.id);
                       },
                       [&](const sctp::event::StreamResetFailed&) {},
                       [&](const sctp::event::BufferedAmountLow& b) {
                           result = sctp_event::BufferedAmountLow{b.id};
                           stop = true;
                       },
                   },
                   *ev);
        // Runs before the stop check, so the endpoint also hears about the event that ends the
        // loop.
        drain_endpoint_events();
        if (stop) return result;
    }
    return std::nullopt;
}

// Serves one stream: gives its Close if one was asked for, otherwise reads at most one message.
// Failures here only set close_requested and return nothing, so the Close follows at the next
// poll.
std::optional<SctpTransportEvent> SctpTransport::poll_entry(SctpStreamRecord& e) {
    if (e.close_requested && e.state != SctpStreamState::Closed) {
        // Closing the state before returning means that a record gives one Close; remove_closed
        // then drops it at the next poll or timer step.
        set_stream_state(e, SctpStreamState::Closed);
        const bool pending = close_channel(e.id);
        return sctp_event::Close{e.id, pending};
    }
    if (e.state == SctpStreamState::Closed) return std::nullopt;
    if (!association_->has_stream(e.id)) {
        PELAGO_DEBUG(kSctpTarget, log_session_,
                     fmt::format("Getting stream {} failed: {}", e.id, sctp::to_string(sctp::SctpError::StreamNotFound)));
        e.close_requested = true;
        return std::nullopt;
    }
    auto read = association_->read(e.id);
    // read has three outcomes: an error closes the stream, an empty optional means that nothing is
    // waiting, and otherwise there is a message.
    if (!read) {
        e.close_requested = true;
        return std::nullopt;
    }
    if (!*read) return std::nullopt;
    auto& message = **read;
    switch (message.ppid) {
        case sctp::kPpidString:
        case sctp::kPpidBinary:
            return sctp_event::Data{e.id, message.ppid == sctp::kPpidBinary, std::move(message.data)};
        case sctp::kPpidStringEmpty:
        // The identifier alone says that the message is empty, so any bytes that came with it are
        // left out of the event.
        case sctp::kPpidBinaryEmpty: return sctp_event::Data{e.id, message.ppid == sctp::kPpidBinaryEmpty, {}};
        case sctp::kPpidDcep: return handle_dcep(e, message.data);
        default:
            // An unknown payload protocol identifier closes the stream.
            e.close_requested = true;
            return std::nullopt;
    }
}

// Completes a channel the peer opens: it parses the open message, sets the reliability, writes the
// acknowledgement and then reports Open. The order matters, because write_text accepts a stream
// only in state Open, which is set after the acknowledgement has been queued.
std::optional<SctpTransportEvent> SctpTransport::handle_dcep(SctpStreamRecord& e,
                                                             std::span<const std::uint8_t> message) {
    // entry creates records in AwaitConfig, so an open message is accepted once; a second one on
    // an open stream closes it.
    if (e.state != SctpStreamState::AwaitConfig) {
        PELAGO_WARN(kSctpTarget, log_session_,
                    fmt::format("Stream {} in wrong state when receiving DCEP: {}", e.id, to_debug(e.state)));
        e.close_requested = true;
        return std::nullopt;
    }
    auto open = parse_dcep_open(message);
    if (!open) {
        PELAGO_WARN(kSctpTarget, log_session_, fmt::format("Failed to read incoming DCEP {}: {}", e.id, open.error().debug()));
        e.close_requested = true;
        return std::nullopt;
    }
    // A config set earlier wins over the one in the message, and the reliability and label used
    // below come from it.
    if (!e.config) {
        e.config = channel_config(*open);
    } else {
        PELAGO_WARN(kSctpTarget, log_session_, fmt::format("Received DcepOpen for configured stream: {}", e.id));
    }
    // The flag is inverted: a config with ordered true passes false here.
    if (auto r = association_->set_reliability(e.id, !e.config->ordered, e.config->reliability.to_sctp()); !r) {
        PELAGO_WARN(kSctpTarget, log_session_,
                    fmt::format("Failed to set reliability params on stream {}: {}", e.id, sctp::to_string(r.error())));
        e.close_requested = true;
        return std::nullopt;
    }
    static constexpr std::array<std::uint8_t, 1> kAck{kDcepAck};
    // Unlike the failures above, this one closes the stream and returns its Close in the same
    // call, not at the next poll.
    if (auto w = association_->write(now_, e.id, sctp::kPpidDcep, kAck); !w) {
        PELAGO_WARN(kSctpTarget, log_session_,
                    fmt::format("Failed to write DCEP ack on stream {}: {}", e.id, sctp::to_string(w.error())));
        e.close_requested = true;
        set_stream_state(e, SctpStreamState::Closed);
        const bool pending = close_channel(e.id);
        return sctp_event::Close{e.id, pending};
    }
    set_stream_state(e, SctpStreamState::Open);
    return sctp_event::Open{e.id, e.config->label};
}

}  // namespace pelago
