#pragma once

#include "media/dtls/crypto_provider.hpp"
#include "media/dtls/detail/openssl_ptr.hpp"

namespace pelago::dtls {

// What connections share with their provider; each connection keeps it
// alive as long as its BIOs use the method.
struct CryptoProvider::State {
    detail::BioMethodPtr bio_method;
};

}  // namespace pelago::dtls
