#pragma once
// The session's one SCTP association, carried as DTLS application data
// (RFC 8261), with the per-stream records of its data channels. The
// association never sees addresses: the endpoint knows the peer under a
// fixed placeholder.
//
// The session drives it from its own steps: `start` once the DTLS roles are
// known (in-band, RFC 8831, or out of band with both SNAP INIT chunks);
// `handle_input` with every piece of application data DTLS decrypted;
// `handle_timeout` from the timer step; `poll` from the output step, one
// `SctpTransportEvent` a call until it gives none. Datagrams to send always
// come before channel events, and a stream with a lower id is served before
// a higher one. A poll that found nothing is not repeated until something
// could have changed (input, a due timer, a write, a record or the
// association handed out for change): the output step asks on every pass.
//
// What the peer sends cannot grow it past the association's 1,024 streams:
// stream records are made only for streams the association knows, and a
// hostile DCEP message or payload identifier closes its stream.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/random.hpp"
#include "media/common/time.hpp"
#include "media/rtc/channel/dcep.hpp"
#include "media/rtc/error.hpp"
#include "media/sctp/association.hpp"
#include "media/sctp/config.hpp"
#include "media/sctp/endpoint.hpp"

namespace pelago {

using StreamId = std::uint16_t;

enum class SctpTransportState : std::uint8_t { Uninited, AwaitRemoteAssociation, AwaitAssociationEstablished, Established };
enum class SctpStreamState : std::uint8_t { AwaitOpen, AwaitConfig, AwaitDcepAck, Open, Closed };

[[nodiscard]] std::string_view to_debug(SctpTransportState s);
[[nodiscard]] std::string_view to_debug(SctpStreamState s);

struct SctpStreamRecord {
    std::optional<ChannelConfig> config;
    StreamId id = 0;
    bool close_requested = false;
    SctpStreamState state = SctpStreamState::AwaitConfig;
};

namespace sctp_event {
// SCTP packets to write into DTLS, in order.
struct Transmit {
    std::vector<std::vector<std::uint8_t>> packets;
};
struct Open {
    StreamId id = 0;
    std::string label;
};
struct Close {
    StreamId id = 0;
    bool reset_pending = false;
};
struct StreamResetComplete {
    StreamId id = 0;
};
struct Data {
    StreamId id = 0;
    bool binary = false;
    std::vector<std::uint8_t> data;
};
struct BufferedAmountLow {
    StreamId id = 0;
};
struct AssociationLost {};
}  // namespace sctp_event

using SctpTransportEvent = std::variant<sctp_event::Transmit, sctp_event::Open, sctp_event::Close,
                                        sctp_event::StreamResetComplete, sctp_event::Data, sctp_event::BufferedAmountLow,
                                        sctp_event::AssociationLost>;

[[nodiscard]] std::string to_string(const SctpTransportEvent& event);

// Both INIT chunks of an out-of-band start.
struct SnapChunks {
    std::vector<std::uint8_t> local;
    std::vector<std::uint8_t> remote;
};

class SctpTransport {
public:
    // The largest SCTP packet: one in a DTLS record (13 bytes of header, and
    // up to 64 of explicit IV, MAC or tag and padding for any cipher suite
    // DTLS 1.2 negotiates) fits the 1,200-byte DTLS datagram.
    static constexpr std::size_t kMtu = 1200 - 80;

    // `max_buffered` is the ceiling on bytes held for all streams together
    // (`write_channel` refuses what would not fit under it). `random` must
    // outlive the transport.
    [[nodiscard]] static std::expected<SctpTransport, RtcError> make(halvern::base::RandomSource& random,
                                                                     std::size_t max_buffered,
                                                                     std::string log_session);

    [[nodiscard]] SctpTransportState state() const { return state_; }
    [[nodiscard]] bool is_client() const { return client_; }
    [[nodiscard]] std::uint32_t max_message_size() const { return max_message_size_; }

    // Starts the association once; a later call changes nothing.
    [[nodiscard]] std::expected<void, RtcError> start(Instant now, bool client, std::optional<SnapChunks> snap,
                                                      std::optional<std::uint32_t> peer_max_message_size);

    // SNAP: makes this side's INIT chunk (once); false when that failed.
    bool make_local_snap_chunk();
    [[nodiscard]] const std::optional<std::vector<std::uint8_t>>& local_snap_chunk() const { return snap_local_; }
    void set_remote_snap_chunk(std::vector<std::uint8_t> chunk) { snap_remote_ = std::move(chunk); }
    [[nodiscard]] const std::optional<std::vector<std::uint8_t>>& remote_snap_chunk() const { return snap_remote_; }
    // Forgets both chunks: the association starts in band.
    void clear_snap() {
        snap_local_.reset();
        snap_remote_.reset();
    }
    // Both chunks, when both exist.
    [[nodiscard]] std::optional<SnapChunks> snap_params() const;
    // The a=sctp-init value: standard base64 of the local chunk.
    [[nodiscard]] static std::string sctp_init_value(std::span<const std::uint8_t> chunk);

    // One piece of DTLS application data, at `now`.
    void handle_input(Instant now, std::span<const std::uint8_t> bytes);
    // The timer step: drops closed stream records, runs the association's
    // timers.
    void handle_timeout(Instant now);
    [[nodiscard]] std::optional<SctpTransportEvent> poll();
    // The rest of a `Transmit` that DTLS could not take yet; it comes out
    // first at the next poll.
    void push_back_transmit(std::vector<std::vector<std::uint8_t>> packets);
    [[nodiscard]] std::optional<Instant> poll_timeout() const;

    // Streams.
    [[nodiscard]] const std::vector<SctpStreamRecord>& streams() const { return streams_; }
    // The record handed out may be changed: the next poll looks again.
    [[nodiscard]] SctpStreamRecord* stream(StreamId id) {
        quiet_ = false;
        return find(id);
    }
    [[nodiscard]] const SctpStreamRecord* stream(StreamId id) const {
        return const_cast<SctpTransport*>(this)->find(id);
    }
    // Bytes the association still holds for the stream (0 without it).
    [[nodiscard]] std::size_t buffered_amount(StreamId id) const;
    // The ceiling less what all stream records' streams hold.
    [[nodiscard]] std::size_t room() const;
    // Queues one text message (true), or refuses for want of room (false).
    [[nodiscard]] std::expected<bool, RtcError> write_text(Instant now, StreamId id,
                                                           std::span<const std::uint8_t> message);
    // Starts the reset of the stream's outgoing side; whether a reset of it
    // is pending.
    bool close_channel(StreamId id);

    // The association, when one exists (the next poll looks again).
    [[nodiscard]] sctp::Association* association() {
        quiet_ = false;
        return association_.get();
    }
    [[nodiscard]] const sctp::Association* association() const { return association_.get(); }
    // Ends the association at once (ABORT), for a close that cannot wait
    // for the handshake.
    void abort(std::string_view reason);

private:
    SctpTransport(sctp::Endpoint endpoint, halvern::base::RandomSource& random, std::size_t max_buffered,
                  std::string log_session);

    void set_state(SctpTransportState s);
    [[nodiscard]] SctpStreamRecord* find(StreamId id);
    SctpStreamRecord& entry(StreamId id, SctpStreamState state, std::string_view reason);
    void set_stream_state(SctpStreamRecord& e, SctpStreamState s);
    void remove_closed();
    void drain_endpoint_events();
    std::optional<SctpTransportEvent> poll_association_events();
    std::optional<SctpTransportEvent> poll_entry(SctpStreamRecord& e);
    std::optional<SctpTransportEvent> handle_dcep(SctpStreamRecord& e, std::span<const std::uint8_t> message);
    [[nodiscard]] sctp::TransportConfig transport_config() const;

    static constexpr sctp::RemoteAddress kPeer{1};

    SctpTransportState state_ = SctpTransportState::Uninited;
    sctp::Endpoint endpoint_;
    halvern::base::RandomSource* random_;
    std::unique_ptr<sctp::Association> association_;
    sctp::AssociationHandle handle_ = 0;
    bool client_ = false;
    std::uint32_t max_message_size_ = 65'536;
    std::size_t max_buffered_;
    std::string log_session_;
    Instant now_{};
    // The last poll found nothing, and nothing has changed since.
    bool quiet_ = false;
    std::vector<SctpStreamRecord> streams_;
    std::set<StreamId> reset_pending_;
    std::deque<StreamId> reset_complete_;
    std::optional<std::vector<std::vector<std::uint8_t>>> pushed_back_;
    std::vector<std::vector<std::uint8_t>> endpoint_replies_;
    std::optional<std::vector<std::uint8_t>> snap_local_;
    std::optional<std::vector<std::uint8_t>> snap_remote_;
};

}  // namespace pelago
