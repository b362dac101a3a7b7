#pragma once
// A certificate authority made in the test, and a server certificate it
// signs, in PEM form.

#include <string>
#include <vector>

namespace halvern::transport::signaling::testing {

struct TestPki {
    std::string ca_pem;
    std::string cert_pem;
    std::string key_pem;
};

// A fresh CA, and a certificate for `names` ("DNS:localhost", "IP:127.0.0.1")
// signed by it.
[[nodiscard]] TestPki make_test_pki(const std::vector<std::string>& names);

}  // namespace halvern::transport::signaling::testing
