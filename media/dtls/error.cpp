/*
 * Builds the layer's errors and renders them as text and as a debug form. The static factories are
 * the way in, since the variant constructors are private, and each moves its payload into the
 * variant. Rendering then walks inward: DtlsError hands over to CryptoError, which hands over to
 * DtlsImplError or the I/O error, and the debug form adds one variant name per layer on the way.
 * Would-block travels as an ordinary I/O error recognised by its code, not by its message.
 */
#include "media/dtls/error.hpp"

#include <system_error>

namespace pelago::dtls {

namespace {

// A text as a debug form shows it: in double quotes, with quotes and
// backslashes escaped.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // The backslash goes in before the character it escapes, so the text a"b comes out as
        // "a\"b" and the closing quote stays unambiguous.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string io_debug(const IoError& error) { return "Io(" + quoted(error.display()) + ")"; }

}  // namespace

IoError would_block_error() {
    return IoError("DTLS cannot take data now", std::make_error_code(std::errc::operation_would_block));
}

bool is_would_block(const IoError& error) { return error.code() == std::errc::operation_would_block; }

std::string_view kind_name(DtlsImplError::Kind kind) {
    switch (kind) {
        case DtlsImplError::Kind::NotStarted: return "NotStarted";
        case DtlsImplError::Kind::AlreadyStarted: return "AlreadyStarted";
        case DtlsImplError::Kind::WouldBlock: return "WouldBlock";
        case DtlsImplError::Kind::Closed: return "Closed";
        case DtlsImplError::Kind::Failed: return "Failed";
        case DtlsImplError::Kind::Handshake: return "Handshake";
        case DtlsImplError::Kind::HandshakeTimeout: return "HandshakeTimeout";
        case DtlsImplError::Kind::Write: return "Write";
        case DtlsImplError::Kind::Certificate: return "Certificate";
        case DtlsImplError::Kind::Setup: return "Setup";
        case DtlsImplError::Kind::Export: return "Export";
    }
    return "Failed";
}

std::string DtlsImplError::debug() const { return std::string(kind_name(kind)) + "(" + quoted(message) + ")"; }

CryptoError CryptoError::dtls_impl(DtlsImplError error) { return CryptoError(std::move(error)); }
CryptoError CryptoError::io(IoError error) { return CryptoError(std::move(error)); }
CryptoError CryptoError::other(std::string text) { return CryptoError(std::move(text)); }

std::string CryptoError::text() const {
    // kind() is the variant's index cast to Kind, so the enumerators must keep the order of the
    // variant's alternatives. If the two orders drift apart, std::get throws
    // std::bad_variant_access here.
    switch (kind()) {
        case Kind::DtlsImpl: return std::get<DtlsImplError>(value_).text();
        case Kind::Io: return std::get<IoError>(value_).display();
        case Kind::Other: return std::get<std::string>(value_);
    }
    return {};
}

std::string CryptoError::debug() const {
    switch (kind()) {
        case Kind::DtlsImpl: return "DtlsImpl(" + std::get<DtlsImplError>(value_).debug() + ")";
        case Kind::Io: return io_debug(std::get<IoError>(value_));
        case Kind::Other: return "Other(" + quoted(std::get<std::string>(value_)) + ")";
    }
    return {};
}

DtlsError DtlsError::io(IoError error) { return DtlsError(std::move(error)); }
DtlsError DtlsError::crypto(CryptoError error) { return DtlsError(std::move(error)); }
// Flattens the error to text: the result holds CryptoError Other, so its dtls_impl_error() is null
// and the original kind can no longer be read. A caller that needs the kind must look at it before
// this call. With message "gone", debug() gives CryptoError(Other("DTLS error: gone")).
DtlsError DtlsError::from_impl(const DtlsImplError& error) {
    return crypto(CryptoError::other(dtls_error_text(error)));
}

std::string DtlsError::text() const {
    if (const auto* io = io_error()) return io->display();
    return std::get<CryptoError>(value_).text();
}

std::string DtlsError::debug() const {
    if (const auto* io = io_error()) return io_debug(*io);
    return "CryptoError(" + std::get<CryptoError>(value_).debug() + ")";
}

bool DtlsError::is_would_block() const {
    const auto* io = io_error();
    return io != nullptr && dtls::is_would_block(*io);
}

std::string dtls_error_text(const DtlsImplError& error) { return "DTLS error: " + error.text(); }

}  // namespace pelago::dtls
