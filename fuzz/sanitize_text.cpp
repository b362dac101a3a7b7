// Texts from outside the PC: what comes out is valid UTF-8 without
// controls, line breaks or invisible format characters, and cleaning it
// again changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/state/text/sanitize.hpp"
#include "fuzz/quiet_log.hpp"
#include "i18n/unicode_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvern::fuzz::quiet_log();
    using namespace halvern::core::text;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string clean = sanitize_text(text);
    if (!halvern::i18n::is_valid_utf8(clean)) std::abort();
    for (std::size_t pos = 0; pos < clean.size();) {
        char32_t c = halvern::i18n::next_code_point(clean, pos);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x200B && c <= 0x200F) ||
            (c >= 0x202A && c <= 0x202E) || c == 0xFEFF) {
            std::abort();
        }
    }
    if (sanitize_text(clean) != clean) std::abort();
    auto name = sanitize_name(text);
    if (name && name->empty()) std::abort();
    auto user = sanitize_username(text);
    if (user && (user->empty() || user->front() == '@')) std::abort();
    return 0;
}
