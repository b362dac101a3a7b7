#pragma once
// The desktop's accessibility service the helper focuses the game's window
// through. Made once at the helper's start and used only from its thread;
// what it can do is added by the code that focuses windows.

#include <expected>
#include <memory>
#include <string>

namespace halvern::platform {

class UiAutomation {
public:
    virtual ~UiAutomation() = default;
};

}  // namespace halvern::platform
