#pragma once

#include <expected>
#include <string>

#include "media/dtls/detail/openssl_ptr.hpp"

namespace pelago::dtls::detail {

// The DTLS 1.2 context for one certificate and key: both roles, ECDHE
// suites, a verify callback that takes any peer certificate (the SDP
// fingerprint decides), the peer's certificate required, no renegotiation,
// no session reuse. Fails with OpenSSL's reason.
[[nodiscard]] std::expected<SslCtxPtr, std::string> make_ssl_ctx(X509* cert, EVP_PKEY* key);

}  // namespace pelago::dtls::detail
