#include "game-helper/record/run_level.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::game_helper {

namespace {

std::string without_comments(std::string_view text) {
    std::string kept;
    while (true) {
        auto open = text.find("<!--");
        if (open == std::string_view::npos) {
            kept.append(text);
            return kept;
        }
        kept.append(text.substr(0, open));
        // From the opening itself: "<!-->" closes at once.
        auto close = text.find("-->", open);
        if (close == std::string_view::npos) return kept;
        text = text.substr(close + 3);
    }
}

bool has_runasadmin(std::string_view value) {
    std::size_t pos = 0;
    std::string piece;
    auto flush = [&] {
        bool hit = i18n::ascii_lower(piece) == "runasadmin";
        piece.clear();
        return hit;
    };
    while (pos < value.size()) {
        std::size_t start = pos;
        char32_t c = base::next_code_point(value, pos);
        if (i18n::is_unicode_whitespace(c)) {
            if (flush()) return true;
        } else {
            piece.append(value.substr(start, pos - start));
        }
    }
    return flush();
}

}  // namespace

std::string_view execution_level_text(ExecutionLevel level) {
    switch (level) {
        case ExecutionLevel::AsInvoker: return "asInvoker";
        case ExecutionLevel::HighestAvailable: return "highestAvailable";
        case ExecutionLevel::RequireAdministrator: return "requireAdministrator";
    }
    return "asInvoker";
}

std::string decode_manifest_text(std::string_view bytes) {
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
        std::u16string units;
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
            units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                  (static_cast<unsigned char>(bytes[i + 1]) << 8)));
        }
        return base::utf16_to_utf8_lossy(units);
    }
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    return base::utf8_lossy(bytes);
}

std::expected<std::optional<ExecutionLevel>, std::string> parse_execution_level(std::string_view text) {
    std::string lowered = i18n::ascii_lower(without_comments(text));
    std::string_view all = lowered;
    constexpr std::string_view kElement = "requestedexecutionlevel";
    auto at = all.find(kElement);
    if (at == std::string_view::npos) return std::optional<ExecutionLevel>{};
    auto element = all.substr(at + kElement.size());
    element = element.substr(0, element.find('>'));

    std::optional<std::size_t> value_at;
    for (auto pos = element.find("level"); pos != std::string_view::npos; pos = element.find("level", pos + 1)) {
        if (pos == 0 || !base::is_ascii_space(element[pos - 1])) continue;
        auto after = pos + 5;
        while (after < element.size() && base::is_ascii_space(element[after])) ++after;
        if (after < element.size() && element[after] == '=') {
            value_at = after + 1;
            break;
        }
    }
    if (!value_at) return std::unexpected(std::string("the manifest's requestedExecutionLevel has no level"));
    auto pos = *value_at;
    while (pos < element.size() && base::is_ascii_space(element[pos])) ++pos;
    if (pos >= element.size() || (element[pos] != '"' && element[pos] != '\'')) {
        return std::unexpected(std::string("the manifest's execution level is not quoted"));
    }
    char quote = element[pos];
    auto end = element.find(quote, pos + 1);
    if (end == std::string_view::npos) return std::unexpected(std::string("the manifest's execution level is not closed"));
    auto value = base::trim_ascii_space(element.substr(pos + 1, end - pos - 1));
    if (value == "asinvoker") return std::optional(ExecutionLevel::AsInvoker);
    if (value == "highestavailable") return std::optional(ExecutionLevel::HighestAvailable);
    if (value == "requireadministrator") return std::optional(ExecutionLevel::RequireAdministrator);
    return std::unexpected(fmt::format("the manifest asks for an unknown level {}", value));
}

RunLevelChoice run_level_from_exe(const ManifestOutcome& manifest, const std::vector<LayerValue>& layers) {
    std::string part;
    bool asks_rights = false;
    if (const auto* failure = std::get_if<std::string>(&manifest)) {
        part = fmt::format("manifest not read ({})", *failure);
    } else if (const auto* level = std::get_if<ExecutionLevel>(&manifest)) {
        part = fmt::format("manifest {}", execution_level_text(*level));
        asks_rights = *level != ExecutionLevel::AsInvoker;
    } else {
        part = "no execution level in a manifest";
    }
    for (const auto& layer : layers) {
        if (has_runasadmin(layer.value)) {
            return {RunLevel::Highest, fmt::format("{}; compatibility layer {} in {}", part, layer.value, layer.place)};
        }
    }
    return {asks_rights ? RunLevel::Highest : RunLevel::Lua, fmt::format("{}; no RUNASADMIN layer", part)};
}

}  // namespace halvern::game_helper
