#pragma once
// One DTLS 1.2 connection with one peer (DTLS-SRTP, RFC 5764), sans-IO: no
// socket, no thread, no clock. The owner hands it datagrams and instants and
// drains what it has to say.
//
// Driving it (the surface every machine of the stack has):
//
//   auto conn = provider.new_dtls(cert, now);      // not started yet
//   conn->start(DtlsRole::Client, now);            // the role, once known
//   conn->handle_receive(now, {});                 // a client sends its first flight
//   // After every call above and every `write` or `close`:
//   while (auto e = conn->poll_event()) { ... }    // certificate, keys, completion, data, close
//   std::array<std::uint8_t, kDtlsOutputBufferSize> buf;
//   while (auto d = conn->poll_transmit(now, buf); d && *d) send(**d);
//   auto wake = conn->poll_timeout();              // nothing: no timer runs
//   conn->handle_receive(arrival, datagram);       // a datagram from the peer
//   conn->handle_timeout(now);                     // when that instant has come
//   conn->write(sctp_packet);                      // once connected
//   conn->close();                                 // queues close_notify
//
// Events come in this order: the peer's certificate, the keying material
// and the completion, each once and in that order (so that an owner that
// checks the certificate against the SDP fingerprint as it takes it does
// so before anything uses the keys), then application data, then the
// peer's close. The polls never fail the connection (a datagram too big for
// the caller's buffer is reported and dropped); a fault surfaces from the
// next `handle_timeout`.
//
// Timers: while the handshake runs, the timeout is the earlier of OpenSSL's
// retransmission (1 s, doubling up to 60 s) and the handshake deadline of
// `DtlsConfig`. Retransmissions happen in `handle_timeout` once the caller's
// instant reaches them, never earlier. After the handshake no timer runs.
//
// Failures: an OpenSSL failure on a received datagram, or the handshake
// deadline, ends the connection. The call that met it returns the error,
// the next timeout is due at once, and that `handle_timeout` returns the
// error again (so a timer-driven owner closes). Later calls return it too.
// A fatal alert OpenSSL queued for the peer still comes out as a datagram.
//
// Not thread-safe; it may move between threads with its owner.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "media/common/time.hpp"
#include "media/dtls/certificate.hpp"
#include "media/dtls/config.hpp"
#include "media/dtls/error.hpp"
#include "media/dtls/output.hpp"
#include "media/dtls/role.hpp"

namespace pelago::dtls {

class CryptoProvider;

class DtlsConnection {
public:
    DtlsConnection(DtlsConnection&&) noexcept;
    DtlsConnection& operator=(DtlsConnection&&) noexcept;
    ~DtlsConnection();

    // Settles the role and starts the handshake deadline at `now`. Sends
    // nothing: a client's first flight goes out on `handle_receive(now, {})`.
    // Fails when already started.
    [[nodiscard]] std::expected<void, DtlsImplError> start(DtlsRole role, Instant now);
    [[nodiscard]] bool is_started() const;
    [[nodiscard]] std::optional<DtlsRole> role() const;

    // One datagram from the peer, arrived at `now`; an empty one only drives
    // the handshake (a client's first flight). Records that do not
    // authenticate, stray and repeated datagrams are dropped, as DTLS wants.
    // Fails before `start` (NotStarted) and when OpenSSL fails the
    // connection.
    [[nodiscard]] std::expected<void, DtlsImplError> handle_receive(Instant now,
                                                                    std::span<const std::uint8_t> datagram);

    // Runs the timers at `now`: retransmits the last flight when it is due,
    // fails the connection when the handshake deadline has passed. Harmless
    // at any other moment and before `start`.
    [[nodiscard]] std::expected<void, DtlsImplError> handle_timeout(Instant now);

    // The next datagram for the peer, written into `buffer`: a view of what
    // was written, nothing when no datagram waits, or BufferTooSmall (that
    // datagram is dropped). `now` only moves the connection's instant on.
    [[nodiscard]] std::expected<std::optional<std::span<const std::uint8_t>>, output::BufferTooSmall> poll_transmit(
        Instant now, std::span<std::uint8_t> buffer);

    // The next event, or nothing.
    [[nodiscard]] std::optional<DtlsEvent> poll_event();

    // When `handle_timeout` is due next; nothing while no timer runs.
    [[nodiscard]] std::optional<Instant> poll_timeout() const;

    // Application data for the peer: one record, so at most 16,384 bytes.
    // WouldBlock until the handshake completed; Closed after `close`; Failed
    // after a failure.
    [[nodiscard]] std::expected<void, DtlsImplError> write(std::span<const std::uint8_t> data);

    // Queues close_notify. Idempotent. Before the handshake completed there
    // is nothing to close politely: the connection just stops.
    [[nodiscard]] std::expected<void, DtlsImplError> close();

    // The handshake completed (and the connection did not fail since).
    [[nodiscard]] bool is_connected() const;
    // Nothing more will come out: closed locally (or failed) and every
    // datagram drained.
    [[nodiscard]] bool is_closed() const;

    [[nodiscard]] const DtlsCert& local_certificate() const;
    // The session its log lines name (`DtlsConfig::log_session`).
    [[nodiscard]] const std::string& log_session() const;

    class Impl;

private:
    friend class CryptoProvider;
    explicit DtlsConnection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace pelago::dtls
