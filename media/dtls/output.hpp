#pragma once
// What a DTLS connection hands out. Datagrams come from `poll_transmit`,
// written into the caller's buffer; everything else comes from
// `poll_event`, one event at a time, owning its bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "media/common/time.hpp"
#include "media/dtls/keying_material.hpp"

namespace pelago::dtls {

// The size of the caller's buffer the session uses; every datagram of a
// connection with an MTU up to it fits.
inline constexpr std::size_t kDtlsOutputBufferSize = 2000;

namespace event {

// The peer's certificate (DER), for the fingerprint check. Reported once,
// before the keying material and the completion.
struct PeerCertificate {
    std::vector<std::uint8_t> der;
};
// The exported SRTP keying material and its negotiated profile. Reported
// once, after the peer's certificate and before the completion.
struct SrtpKeying {
    KeyingMaterial material;
};
// The handshake completed. Reported once.
struct HandshakeComplete {};
// Application data from the peer (one record).
struct ApplicationData {
    std::vector<std::uint8_t> bytes;
};
// The peer closed the connection (close_notify). Reported once.
struct PeerClosed {};

}  // namespace event

using DtlsEvent = std::variant<event::PeerCertificate, event::SrtpKeying, event::HandshakeComplete,
                               event::ApplicationData, event::PeerClosed>;

namespace output {

// The next datagram (`needed` bytes) did not fit the caller's buffer. It is
// dropped.
struct BufferTooSmall {
    std::size_t needed;
    std::size_t available;
};

}  // namespace output

// The event's text form for logs ("ApplicationData(len: 100)"); bytes show
// as their length, keys not at all.
[[nodiscard]] std::string describe(const DtlsEvent& event);
// "BufferTooSmall(needed: 1300, available: 1000)".
[[nodiscard]] std::string describe(const output::BufferTooSmall& refused);

}  // namespace pelago::dtls
