#pragma once
// The launch's seams with the neighbours' tasks as this program runs them:
// the clipboard sync over the session's peer queue and the quality control
// task with its messages carried to the peer.

#include <memory>

#include "base/runtime/blocking_pool.hpp"
#include "clipboard/service.hpp"
#include "core/session/cursor_report/cursor_report.hpp"
#include "core/session/game_input/focus_watch.hpp"
#include "core/session/session/launch.hpp"

namespace halvern::core::session {

struct ProgramNeighbours {
    // None: the process made no clipboard service.
    std::shared_ptr<halvern::clipboard::ClipboardService> clipboard;
    base::rt::BlockingPool* pool = nullptr;
    base::rt::Timers* timers = nullptr;
};

// Fills the clipboard and control seams of `seams`.
void add_program_neighbours(LaunchSeams& seams, ProgramNeighbours neighbours);

// The input backend's parts the session's watches read; each may be absent
// (that task is not started).
struct InputNeighbours {
    std::shared_ptr<cursor_report::CursorReadout> cursor;
    std::shared_ptr<game_input::GameFocusSource> focus;
    base::rt::Timers* timers = nullptr;
};

// Fills the cursor-report and game-focus seams of `seams`.
void add_input_neighbours(LaunchSeams& seams, InputNeighbours neighbours);

}  // namespace halvern::core::session
