#pragma once
// Which rights the helper's task runs with: read from the launch exe's
// application manifest and its compatibility layers, so a game that asks for
// administrator rights still gets them when the helper starts it.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "game-helper/record/record.hpp"

namespace halvern::game_helper {

enum class ExecutionLevel { AsInvoker, HighestAvailable, RequireAdministrator };

// "asInvoker", "highestAvailable", "requireAdministrator".
[[nodiscard]] std::string_view execution_level_text(ExecutionLevel level);

// Manifest bytes as text: FF FE starts UTF-16 LE (an odd last byte dropped),
// EF BB BF starts UTF-8, anything else is UTF-8; bad sequences become U+FFFD.
[[nodiscard]] std::string decode_manifest_text(std::string_view bytes);

// The requested level, none when the manifest names no
// requestedExecutionLevel (comments cut), or why the element is unusable.
[[nodiscard]] std::expected<std::optional<ExecutionLevel>, std::string> parse_execution_level(std::string_view text);

// What reading the manifest gave: a level, no level, or the failure text.
using ManifestOutcome = std::variant<ExecutionLevel, std::monostate, std::string>;
// One compatibility layer value as found, with the place it was read from
// ("the owner's settings", "the machine's settings").
struct LayerValue {
    std::string place;
    std::string value;
};

struct RunLevelChoice {
    RunLevel level = RunLevel::Lua;
    std::string why;
};

// A RUNASADMIN layer wins; else the manifest's highestAvailable or
// requireAdministrator give `highest`, everything else `lua`.
[[nodiscard]] RunLevelChoice run_level_from_exe(const ManifestOutcome& manifest, const std::vector<LayerValue>& layers);

}  // namespace halvern::game_helper
