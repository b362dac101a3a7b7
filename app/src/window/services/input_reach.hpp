#pragma once
// What the state watcher asks of input injection's reach watch: whether a
// viewer's presses are being dropped now (they do not reach an
// administrator's window), and the window's «Управление не доходит»
// highlight turned off.

#include <string_view>

namespace halvern::app::setup::services {

class InputReachSide {
public:
    virtual ~InputReachSide() = default;
    [[nodiscard]] virtual bool presses_dropped() = 0;
    // Clears or sets the highlight and saves it; logged there.
    virtual void set_reach_highlight(bool on, std::string_view reason) = 0;
};

}  // namespace halvern::app::setup::services
