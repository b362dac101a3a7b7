// Telegram init data over any bytes, checked against a real key: nothing
// unsigned is ever accepted, and what is refused names one reason.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/admission/viewer_keys/telegram/attestation.hpp"
#include "fuzz/quiet_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvern::fuzz::quiet_log();
    namespace vk = halvern::core::viewer_keys;
    static const halvern::platform::TelegramKeys keys = [] {
        auto k = halvern::platform::telegram_build_keys();
        k.bot_id = 1;
        return k;
    }();
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto user = vk::check_telegram_attestation(text, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", keys);
    // No input made here carries Telegram's signature.
    if (user) std::abort();
    if (user.error().text().empty()) std::abort();
    (void)vk::percent_decode(text);
    (void)vk::parse_telegram_user(text);
    return 0;
}
