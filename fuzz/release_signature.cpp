// The minisign signature reader and the release check over any signature
// text: nothing but a refusal comes of bytes that no key signed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/updater/fetch/minisign.hpp"
#include "app/src/updater/fetch/signature.hpp"
#include "base/base64.hpp"
#include "fuzz/quiet_log.hpp"

namespace {

// A minisign public key file (key id 0102030405060708, an arbitrary point).
const std::string& key_text() {
    static const std::string text = [] {
        std::string raw = "Ed";
        for (int i = 1; i <= 8; ++i) raw += static_cast<char>(i);
        for (int i = 0; i < 32; ++i) raw += static_cast<char>(0x40 + i);
        return halvern::base::base64_encode("untrusted comment: minisign public key 0807060504030201\n" +
                                            halvern::base::base64_encode(raw) + "\n");
    }();
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvern::fuzz::quiet_log();
    namespace fetch = halvern::app::updater::fetch;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)fetch::decode_minisign_signature(text);
    std::vector<std::uint8_t> bytes = {1, 2, 3};
    auto verified = fetch::verify_update_signature(bytes, halvern::base::base64_encode(text), key_text(), "1.4.0",
                                                   std::string(64, '0'), 3);
    if (verified) std::abort();
    if (verified.error().find_first_of("\r\n") != std::string::npos) std::abort();
    return 0;
}
