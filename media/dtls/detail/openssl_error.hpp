#pragma once

#include <string>
#include <string_view>

namespace pelago::dtls::detail {

// `what`, then the OpenSSL errors queued on this thread (oldest first),
// joined by ": ". Empties the queue.
[[nodiscard]] std::string take_openssl_errors(std::string_view what);

}  // namespace pelago::dtls::detail
