#include "game-helper/windows/texts.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "i18n/unicode_text.hpp"

namespace halvern::game_helper::windows {

std::string hwnd_text(WindowHandle hwnd) { return fmt::format("0x{:x}", hwnd); }

WindowsError windows_error(const platform::SystemError& error) {
    return WindowsError{platform::hresult_of(error.code), platform::windows_error_text(error)};
}

bool is_own_app_exe(std::string_view path, std::string_view suffix) {
    auto name = i18n::ascii_lower(i18n::exe_file_name(path));
    auto lower_suffix = i18n::ascii_lower(suffix);
    return name.size() >= 7 && name.starts_with("halvern") && name.ends_with(lower_suffix);
}

std::string integrity_level_text(std::uint32_t rid) {
    std::string_view name = "other";
    switch (rid) {
        case 0x0000: name = "untrusted"; break;
        case 0x1000: name = "low"; break;
        case 0x2000: name = "medium"; break;
        case 0x2100: name = "medium plus"; break;
        case 0x3000: name = "high"; break;
        case 0x4000: name = "system"; break;
        case 0x5000: name = "protected process"; break;
        default: break;
    }
    return fmt::format("{} (0x{:x})", name, rid);
}

std::string uia_outcome(const std::vector<std::string>& steps) { return fmt::format("{}", fmt::join(steps, "; ")); }

std::string band_debug_text(std::optional<Band> band, bool alternate) {
    if (!band) return "None";
    std::string_view name = *band == Band::Top ? "Top" : "Topmost";
    if (alternate) return fmt::format("Some(\n    {},\n)", name);
    return fmt::format("Some({})", name);
}

}  // namespace halvern::game_helper::windows
