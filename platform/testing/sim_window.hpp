#pragma once
// A simulated top-level window as tests list them: its handle, its process,
// its class and title; everything else as a plain visible window has it.

#include <cstdint>
#include <string>

#include "platform/windows.hpp"

namespace halvern::platform::testing {

inline SimWindow sim_window(WindowId id, std::uint32_t pid, std::string cls, std::string title) {
    SimWindow w;
    w.id = id;
    w.pid = pid;
    w.cls = std::move(cls);
    w.title = std::move(title);
    return w;
}

}  // namespace halvern::platform::testing
