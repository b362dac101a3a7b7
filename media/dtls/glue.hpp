#pragma once
// The two steps between a session and its DTLS connection on the data
// channel path, in the session's error terms:
//
// - `dtls_write` hands DTLS one SCTP packet. Would-block (an I/O error of
//   kind `operation_would_block`) before the connection is started, while
//   the handshake runs, or whenever it cannot take data: the caller keeps
//   the packet and tries again later. Any other refusal is
//   `CryptoError` `Other` "DTLS error: {}".
// - `ignore_early_dtls` hands DTLS one received datagram, or an empty one
//   that makes a client send its first flight. Before the connection is
//   started the datagram is dropped (DEBUG "Ignoring DTLS datagram prior to
//   DTLS start"). A failure is `CryptoError` `Other` "DTLS error: {}".

#include <cstdint>
#include <expected>
#include <span>

#include "media/common/time.hpp"
#include "media/dtls/connection.hpp"
#include "media/dtls/error.hpp"

namespace pelago::dtls {

[[nodiscard]] std::expected<void, DtlsError> dtls_write(DtlsConnection& connection,
                                                        std::span<const std::uint8_t> datagram);

[[nodiscard]] std::expected<void, DtlsError> ignore_early_dtls(DtlsConnection& connection, Instant now,
                                                               std::span<const std::uint8_t> datagram);

}  // namespace pelago::dtls
