#pragma once
// Transport settings of one association. The defaults are RFC 9260's
// protocol parameters (section 16) where it names one, and sizes that fit a
// WebRTC data channel over DTLS otherwise.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/common/time.hpp"

namespace pelago::sctp {

using namespace std::chrono_literals;

struct TransportConfig {
    // The largest message this side sends: the peer's a=max-message-size.
    // A write of a longer message is refused.
    std::uint32_t max_message_size = 65'536;
    // The largest message this side reassembles; a longer one aborts the
    // association (the peer broke the limit it was given).
    std::uint32_t max_receive_message_size = 262'144;
    // Streams asked for in each direction (the peer may grant fewer).
    std::uint16_t outbound_streams = 1024;
    std::uint16_t inbound_streams = 1024;
    // The receive buffer: the a_rwnd advertised and the cap on the bytes
    // held for reassembly and for the reader.
    std::uint32_t receive_window = 1'048'576;
    // The cap on bytes queued for sending over all streams (acknowledged
    // bytes leave it). A write that would pass it is refused whole.
    std::size_t send_buffer = 4 * 1'048'576;
    // The largest SCTP packet: what one DTLS record carries.
    std::size_t mtu = 1200;

    std::uint16_t local_port = 5000;
    std::uint16_t remote_port = 5000;

    Duration rto_initial = 1s;
    Duration rto_min = 1s;
    Duration rto_max = 60s;
    int max_init_retransmits = 8;
    int association_max_retransmits = 10;
    int path_max_retransmits = 5;
    Duration heartbeat_interval = 30s;
    Duration delayed_ack = 200ms;
    Duration cookie_lifetime = 60s;
    int max_burst = 4;

    // What a stream's low threshold is until set: the buffered-amount-low
    // event fires when a stream's buffered amount falls from above it to it
    // or below.
    std::size_t default_buffered_amount_low_threshold = 0;

    // The session this association belongs to, carried by every log line
    // as the field "session"; empty: no such field.
    std::string log_session;

    // SNAP (out-of-band INIT exchange): both INIT chunks as `snap_init`
    // builds and checks them. With both, the association starts
    // established.
    std::optional<std::vector<std::uint8_t>> snap_local_init;
    std::optional<std::vector<std::uint8_t>> snap_remote_init;
};

}  // namespace pelago::sctp
