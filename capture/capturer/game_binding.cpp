#include "capture/capturer/game_binding.hpp"

#include "i18n/unicode_text.hpp"

namespace halvern::capture {

std::string game_label(const GameBinding& game) {
    auto name = i18n::trim_unicode(game.display_name);
    if (!name.empty()) return std::string(name);
    auto exe = i18n::trim_unicode(game.exe_path);
    auto cut = exe.find_last_of("\\/");
    return std::string(cut == std::string_view::npos ? exe : exe.substr(cut + 1));
}

}  // namespace halvern::capture
