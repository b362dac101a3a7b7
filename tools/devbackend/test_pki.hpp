#pragma once
// A certificate authority made in the test, and a server certificate it
// signs, in PEM form.

#include <string>
#include <vector>

namespace halvern::devbackend {

struct TestPki {
    std::string ca_pem;
    std::string cert_pem;
    std::string key_pem;
};

// A fresh CA, and a certificate for `names` ("DNS:localhost", "IP:127.0.0.1")
// signed by it, with `common_name` as its subject's CN. No names: the
// certificate has no subjectAltName at all.
[[nodiscard]] TestPki make_test_pki(const std::vector<std::string>& names,
                                    const std::string& common_name = "halvern test server");

}  // namespace halvern::devbackend
