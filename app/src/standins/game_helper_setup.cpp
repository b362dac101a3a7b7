#include "app/src/standins/game_helper_setup.hpp"

#include <fmt/format.h>

namespace halvern::app::game_helper {

namespace {

// "C:\…" or "\\server\…" as the Windows paths are written, or a path from
// the root here.
bool absolute(std::string_view text) {
    if (text.size() >= 3 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':' &&
        (text[2] == '\\' || text[2] == '/')) {
        return true;
    }
    return text.starts_with("\\\\") || text.starts_with("/");
}

bool usable(std::string_view text) {
    if (text.empty() || text.size() > 32'767) return false;
    for (unsigned char c : text) {
        if (c < 0x20 || c == '"' || c == '<' || c == '>' || c == '|' || c == '*' || c == '?') return false;
    }
    return true;
}

}  // namespace

bool is_valid_sid(std::string_view text) {
    if (!text.starts_with("S-1-") || text.size() < 5 || text.size() > 184) return false;
    std::string_view rest = text.substr(4);
    std::size_t at = 0;
    while (true) {
        std::size_t dash = rest.find('-', at);
        std::string_view part = rest.substr(at, dash == std::string_view::npos ? std::string_view::npos : dash - at);
        if (part.empty()) return false;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
        }
        if (dash == std::string_view::npos) return true;
        at = dash + 1;
    }
}

std::expected<void, std::string> check_absolute_path(std::string_view text, std::string_view label) {
    if (!usable(text)) return std::unexpected(fmt::format("{}: not a usable path", label));
    if (!absolute(text)) return std::unexpected(fmt::format("{}: not an absolute path", label));
    return {};
}

std::expected<void, std::string> check_launch_exe(std::string_view text) {
    if (auto r = check_absolute_path(text, "the launch exe"); !r) return r;
    std::string lower;
    for (char c : text.substr(text.size() >= 4 ? text.size() - 4 : 0)) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower != ".exe") return std::unexpected(std::string("the launch exe: not an .exe file"));
    return {};
}

std::expected<void, std::string> check_window_class(std::string_view text) {
    if (text.empty() || text.size() > 256) return std::unexpected(std::string("the window class: not a usable class"));
    for (unsigned char c : text) {
        if (c < 0x20) return std::unexpected(std::string("the window class: not a usable class"));
    }
    return {};
}

std::expected<TaskLanguage, std::string> parse_task_language(std::string_view text) {
    if (text == "ru") return TaskLanguage::Ru;
    if (text == "en") return TaskLanguage::En;
    return std::unexpected(fmt::format("the task language {} is not ru or en", text));
}

std::uint8_t run_game_helper_setup_action(const SetupAction&) { return 1; }

}  // namespace halvern::app::game_helper
