/*
 * Builds one message by popping this thread's OpenSSL errors until `ERR_get_error` returns 0, so
 * none lingers to mislead a later call.
 */
#include "media/dtls/detail/openssl_error.hpp"

#include <openssl/err.h>

namespace pelago::dtls::detail {

std::string take_openssl_errors(std::string_view what) {
    std::string out(what);
    while (unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        out += ": ";
        out += buf;
    }
    return out;
}

}  // namespace pelago::dtls::detail
