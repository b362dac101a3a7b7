#pragma once
// What a DTLS connection hands out, one item per `poll_output` call. Items
// with bytes are written into the caller's buffer and view it; they are
// valid until the buffer is reused.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "media/common/time.hpp"
#include "media/dtls/keying_material.hpp"

namespace pelago::dtls {

// The size of the caller's buffer the session uses; every datagram of a
// connection with an MTU up to it fits.
inline constexpr std::size_t kDtlsOutputBufferSize = 2000;

namespace output {

// A datagram to send to the peer.
struct Datagram {
    std::span<const std::uint8_t> bytes;
};
// Nothing more now; call `handle_timeout` at this instant (`not_happening`
// when no timer runs).
struct Timeout {
    Instant at;
};
// The handshake completed. Reported once.
struct HandshakeComplete {};
// The peer's certificate (DER), for the fingerprint check. Reported once,
// before the keying material and the completion.
struct PeerCertificate {
    std::span<const std::uint8_t> der;
};
// The exported SRTP keying material and its negotiated profile. Reported
// once, after the peer's certificate and before the completion.
struct SrtpKeying {
    KeyingMaterial material;
};
// Application data from the peer (one record).
struct ApplicationData {
    std::span<const std::uint8_t> bytes;
};
// The peer closed the connection (close_notify). Reported once.
struct PeerClosed {};
// The next item (`needed` bytes) did not fit the buffer. It is dropped; a
// peer certificate that does not fit fails the connection, since it then
// cannot be checked.
struct BufferTooSmall {
    std::size_t needed;
    std::size_t available;
};

}  // namespace output

using DtlsOutput = std::variant<output::Datagram, output::Timeout, output::HandshakeComplete,
                                output::PeerCertificate, output::SrtpKeying, output::ApplicationData,
                                output::PeerClosed, output::BufferTooSmall>;

// The item's text form for logs ("Datagram(len: 100)"); bytes show as their
// length, keys not at all.
[[nodiscard]] std::string describe(const DtlsOutput& out);

}  // namespace pelago::dtls
