#include "app/src/helper/fakerinput_setup/windows_installer/products.hpp"

#include "base/log/log.hpp"
#include "base/utf8.hpp"

namespace halvern::app::fakerinput_setup::windows_installer {

namespace {
bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
}  // namespace

bool is_product_code(std::string_view text) {
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
    for (std::size_t i = 1; i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? text[i] != '-' : !hex(text[i])) return false;
    }
    return true;
}

std::string_view product_state_meaning(std::int32_t state) {
    switch (state) {
        case -6: return "bad configuration";
        case -2: return "invalid argument";
        case -1: return "unknown (not installed)";
        case 1: return "advertised";
        case 2: return "absent (installed for another user)";
        case 5: return "default (installed)";
        default: return "other";
    }
}

bool product_registered(std::int32_t state) { return state == 1 || state == 5; }

std::optional<std::string> read_product_version(platform::WindowsInstaller& msi, std::string_view code) {
    const std::u16string wide = base::utf8_to_utf16(code);
    std::u16string buffer(64, u'\0');
    std::uint32_t length = 64;
    std::uint32_t r = msi.get_product_info(wide, u"VersionString", buffer, length);
    if (r == platform::msi_result::kSuccess) {
        return base::utf16_to_utf8_lossy(std::u16string_view(buffer).substr(0, std::min<std::uint32_t>(64, length)));
    }
    if (r == platform::msi_result::kMoreData) {
        // Bounded: a value that keeps growing is not read further.
        const std::uint32_t size = std::min<std::uint32_t>(length, 4095) + 1;
        buffer.assign(size, u'\0');
        length = size;
        r = msi.get_product_info(wide, u"VersionString", buffer, length);
        if (r == platform::msi_result::kSuccess) {
            return base::utf16_to_utf8_lossy(std::u16string_view(buffer).substr(0, std::min<std::uint32_t>(size, length)));
        }
        if (r == platform::msi_result::kMoreData) {
            HLOG_WARN(kTarget, "FakerInput: the product's version kept growing between two reads; not reported",
                      {"product", std::string(code)});
            return std::nullopt;
        }
    }
    HLOG_WARN(kTarget, "FakerInput: Windows Installer did not report the product's version",
              {"product", std::string(code)}, {"error", r});
    return std::nullopt;
}

}  // namespace halvern::app::fakerinput_setup::windows_installer
