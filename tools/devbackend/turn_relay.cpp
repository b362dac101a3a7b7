#include "tools/devbackend/turn_relay.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <stdexcept>

namespace halvern::devbackend {

nlohmann::json turn_ice_servers(const TurnRelay& relay, std::string_view name, std::int64_t now_unix_s) {
    const std::string user = std::to_string(now_unix_s + relay.lifetime.count()) + ":" + std::string(name);
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int mac_len = 0;
    if (!HMAC(EVP_sha1(), relay.secret.data(), static_cast<int>(relay.secret.size()),
              reinterpret_cast<const unsigned char*>(user.data()), user.size(), mac.data(), &mac_len)) {
        throw std::runtime_error("HMAC-SHA1 failed");
    }
    std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> b64{};
    const int n = EVP_EncodeBlock(b64.data(), mac.data(), static_cast<int>(mac_len));
    return nlohmann::json::array(
        {{{"urls", relay.url}, {"username", user}, {"credential", std::string(reinterpret_cast<char*>(b64.data()), n)}}});
}

}  // namespace halvern::devbackend
