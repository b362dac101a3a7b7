/*
 * Passes datagrams between a session and its DTLS connection and translates the connection's
 * errors for the session. Both functions check is_started() first, but a write is then refused for
 * a later retry, while a received datagram is dropped and counts as success.
 */
#include "media/dtls/glue.hpp"

#include "media/common/log.hpp"

namespace pelago::dtls {

std::expected<void, DtlsError> dtls_write(DtlsConnection& connection, std::span<const std::uint8_t> datagram) {
    if (!connection.is_started()) return std::unexpected(DtlsError::io(would_block_error()));
    auto written = connection.write(datagram);
    if (written) return {};
    // The one refusal turned into an I/O error; for the others is_would_block() is false, so the
    // caller can tell retry from failure.
    if (written.error().kind == DtlsImplError::Kind::WouldBlock) {
        return std::unexpected(DtlsError::io(would_block_error()));
    }
    return std::unexpected(DtlsError::from_impl(written.error()));
}

std::expected<void, DtlsError> ignore_early_dtls(DtlsConnection& connection, Instant now,
                                                 std::span<const std::uint8_t> datagram) {
    if (!connection.is_started()) {
        PELAGO_DEBUG("pelago::dtls", connection.log_session(), "Ignoring DTLS datagram prior to DTLS start");
        return {};
    }
    auto handled = connection.handle_receive(now, datagram);
    if (!handled) return std::unexpected(DtlsError::from_impl(handled.error()));
    return {};
}

}  // namespace pelago::dtls
