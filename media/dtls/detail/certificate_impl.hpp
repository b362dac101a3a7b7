#pragma once

#include <cstdint>
#include <vector>

#include "media/dtls/certificate.hpp"
#include "media/dtls/detail/openssl_ptr.hpp"

namespace pelago::dtls {

struct DtlsCert::Impl {
    detail::X509Ptr cert;
    detail::EvpPkeyPtr key;
    std::vector<std::uint8_t> der;
    Fingerprint fingerprint;
    // The context every connection of this certificate is made from.
    detail::SslCtxPtr ctx;
};

}  // namespace pelago::dtls
