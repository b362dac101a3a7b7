#pragma once
// Errors of the DTLS layer, from the innermost out:
//
//   DtlsImplError  what the DTLS implementation itself says (an OpenSSL
//                  failure, a refused call, the handshake deadline)
//   CryptoError    DtlsImpl(DtlsImplError) | Io(I/O error) | Other(text)
//   DtlsError      Io(I/O error) | CryptoError(CryptoError)
//
// An I/O error is a `halvern::base::Error` carrying a system error code
// (would-block is `std::errc::operation_would_block`).
//
// Every type has a text form (the one-line message logs show) and a debug
// form (the variant name with its payload in parentheses). A wrapping
// variant adds nothing to the text: the message is the innermost one.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"

namespace pelago::dtls {

using IoError = halvern::base::Error;

// The I/O error that means "cannot take this now, try again later".
[[nodiscard]] IoError would_block_error();
[[nodiscard]] bool is_would_block(const IoError& error);

struct DtlsImplError {
    enum class Kind : std::uint8_t {
        NotStarted,        // the role is not settled yet
        AlreadyStarted,    // `start` called twice
        WouldBlock,        // application data before the handshake completed
        Closed,            // the connection was closed locally
        Failed,            // an earlier failure ended the connection
        Handshake,         // OpenSSL refused the handshake or a record
        HandshakeTimeout,  // our handshake deadline passed
        Write,             // OpenSSL refused application data
        Certificate,       // a certificate could not be made or read
        Setup,             // a connection object could not be made
        Export,            // the SRTP keying material could not be exported
    };

    Kind kind = Kind::Failed;
    std::string message;

    [[nodiscard]] const std::string& text() const { return message; }
    // "Handshake(\"...\")".
    [[nodiscard]] std::string debug() const;
    friend bool operator==(const DtlsImplError&, const DtlsImplError&) = default;
};

[[nodiscard]] std::string_view kind_name(DtlsImplError::Kind kind);

class CryptoError {
public:
    enum class Kind : std::uint8_t { DtlsImpl, Io, Other };

    [[nodiscard]] static CryptoError dtls_impl(DtlsImplError error);
    [[nodiscard]] static CryptoError io(IoError error);
    [[nodiscard]] static CryptoError other(std::string text);

    [[nodiscard]] Kind kind() const { return static_cast<Kind>(value_.index()); }
    [[nodiscard]] std::string text() const;
    [[nodiscard]] std::string debug() const;

    // The cause: the DTLS implementation's error, or the I/O error; null
    // for the other variants.
    [[nodiscard]] const DtlsImplError* dtls_impl_error() const { return std::get_if<DtlsImplError>(&value_); }
    [[nodiscard]] const IoError* io_error() const { return std::get_if<IoError>(&value_); }

    friend bool operator==(const CryptoError&, const CryptoError&) = default;

private:
    explicit CryptoError(std::variant<DtlsImplError, IoError, std::string> value) : value_(std::move(value)) {}
    std::variant<DtlsImplError, IoError, std::string> value_;
};

class DtlsError {
public:
    enum class Kind : std::uint8_t { Io, CryptoError };

    [[nodiscard]] static DtlsError io(IoError error);
    [[nodiscard]] static DtlsError crypto(CryptoError error);
    // `CryptoError` `Other` with the text "DTLS error: {}" around the
    // implementation's message: how the session reports a DTLS failure.
    [[nodiscard]] static DtlsError from_impl(const DtlsImplError& error);

    [[nodiscard]] Kind kind() const { return static_cast<Kind>(value_.index()); }
    [[nodiscard]] std::string text() const;
    [[nodiscard]] std::string debug() const;
    [[nodiscard]] bool is_would_block() const;

    // The cause.
    [[nodiscard]] const IoError* io_error() const { return std::get_if<IoError>(&value_); }
    [[nodiscard]] const CryptoError* crypto_error() const { return std::get_if<CryptoError>(&value_); }

    friend bool operator==(const DtlsError&, const DtlsError&) = default;

private:
    explicit DtlsError(std::variant<IoError, CryptoError> value) : value_(std::move(value)) {}
    std::variant<IoError, CryptoError> value_;
};

// "DTLS error: {}" with the implementation's message.
[[nodiscard]] std::string dtls_error_text(const DtlsImplError& error);

}  // namespace pelago::dtls
