#pragma once
// The bound game as the settings keep it and the game-window capture looks
// for it: its executable's path, its window class and the name shown.

#include <string>

namespace halvern::capture {

struct GameBinding {
    std::string exe_path;
    std::string window_class;
    std::string display_name;

    friend bool operator==(const GameBinding&, const GameBinding&) = default;
};

// display_name trimmed when it holds text, else the trimmed exe_path after
// its last "\" or "/".
[[nodiscard]] std::string game_label(const GameBinding& game);

}  // namespace halvern::capture
