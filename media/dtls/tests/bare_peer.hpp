#pragma once
// A bare OpenSSL DTLS endpoint on stream memory BIOs: a peer outside our
// code, for the benchmark's baseline and for tests that need OpenSSL
// calls our connection does not offer (renegotiation).

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <span>
#include <vector>

#include "media/dtls/detail/openssl_ptr.hpp"

namespace pelago::dtls::testing {

struct BarePeer {
    explicit BarePeer(SSL_CTX* ctx) : ssl(SSL_new(ctx)) {
        in = BIO_new(BIO_s_mem());
        out = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(in, -1);
        SSL_set_bio(ssl.get(), in, out);  // the SSL owns both
        SSL_set_mtu(ssl.get(), 1200);
        SSL_set_tlsext_use_srtp(ssl.get(), "SRTP_AEAD_AES_128_GCM:SRTP_AEAD_AES_256_GCM:SRTP_AES128_CM_SHA1_80");
    }

    // What OpenSSL wrote since the last call, as one chunk.
    std::vector<std::uint8_t> take_output() {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BIO_ctrl_pending(out)));
        if (!bytes.empty()) BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
        return bytes;
    }
    void give(std::span<const std::uint8_t> bytes) { BIO_write(in, bytes.data(), static_cast<int>(bytes.size())); }

    detail::SslPtr ssl;
    BIO* in = nullptr;
    BIO* out = nullptr;
};

}  // namespace pelago::dtls::testing
