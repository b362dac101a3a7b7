#pragma once
// The session driver as the program builds it: the real peer set-up, the
// encoder and capturer factories the start-up gives, the process's input
// backend, the neighbours' tasks, and its installation into the
// orchestrator's state (its driver, and the serving loop's calls that
// answer an admitted offer and release every held input).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/src/start/wiring/driver.hpp"
#include "base/runtime/blocking_pool.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/timers.hpp"
#include "clipboard/service.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/session/encode_loop/supervisor.hpp"
#include "core/session/input_reach/input_reach.hpp"
#include "core/session/input_session/hotkeys.hpp"
#include "core/session/input_session/injector.hpp"
#include "core/session/own_windows/guard.hpp"
#include "encode/video_encoder.hpp"
#include "input/lib/session_ports.hpp"

namespace halvern::core::session {

// Where the session's tasks and blocking work run.
struct SessionRuntime {
    base::rt::Executor executor;
    base::rt::Timers* timers = &base::rt::system_timers();
    base::rt::BlockingPool* pool = nullptr;
};

// The media objects every session makes its own of.
struct SessionMedia {
    encode::EncoderFactory make_encoder;
    pipeline::CapturerFactories capturers;
};

// The process's input backend as the sessions use it: the injector, and
// the readouts the cursor reports and the game focus watch take (each may
// be absent: that task is not started).
struct SessionInput {
    input_session::InputBackendHandle injector;
    std::shared_ptr<cursor_report::CursorReadout> cursor;
    std::shared_ptr<game_input::GameFocusSource> focus;
    // The desktop's windows as the own-window guard reads them; absent: no
    // own-window watch, and input is never held back from our windows.
    std::shared_ptr<own_windows::WindowReader> windows;
    // The backend's reach readout; absent: no reach account, and the
    // heartbeat reads the driver unknown.
    std::shared_ptr<input_reach::ReachSource> reach;
};
// The injector and the readouts from the input backend's session ports.
[[nodiscard]] SessionInput session_input(std::shared_ptr<input::SessionPorts> ports);

// The process's one input reach account, over the backend's reach readout
// and the agent's shared status and settings (config.json's highlight).
[[nodiscard]] std::shared_ptr<input_reach::InputReach> make_input_reach(std::shared_ptr<input_reach::ReachSource> source,
                                                                        agent::Agent& agent, const base::Clock& clock);
// The heartbeat's reach update over the account.
[[nodiscard]] std::function<input_reach::ReachState(const std::string&)> reach_update(
    std::shared_ptr<input_reach::InputReach> reach);

// What the program may add; each may be absent.
struct SessionExtras {
    std::shared_ptr<input_session::OwnerHotkeys> owner_hotkeys;
    std::shared_ptr<halvern::clipboard::ClipboardService> clipboard;
    // This program's process id (the own-window guard's); 0: the caller's.
    std::uint32_t own_pid = 0;
    // Told of every session the launch registers (the trusted-devices
    // part's window token); runs on the orchestrator's task.
    AgentHost::SessionBegan session_began;
    // The test link shaper every session's socket goes behind; a normal
    // build leaves it absent.
    std::shared_ptr<transport::shaper::LinkShaper> link_shaper;
    // The game helper's launching flag the heartbeats read; none: never set.
    std::shared_ptr<base::rt::Watch<bool>> helper_launching;
    // The program's calibration switch (`read_calibration_switch`).
    bool calibrate = false;
};

// Builds the driver over `agent` and installs it there (`agent.driver`, the
// session table's driver and the serving loop's `answer_offer` and
// `release_all_input_detached`); the admission is left as it is. The
// driver must outlive the agent's loops.
[[nodiscard]] std::unique_ptr<SessionDriverImpl> make_session_driver(base::rt::Runtime& runtime, agent::Agent& agent,
                                                                     SessionMedia media, SessionInput input,
                                                                     SessionExtras extras = {});
[[nodiscard]] std::unique_ptr<SessionDriverImpl> make_session_driver(SessionRuntime runtime, agent::Agent& agent,
                                                                     SessionMedia media, SessionInput input,
                                                                     SessionExtras extras = {});

// The start's way to a capturer for what the session captures.
[[nodiscard]] base::Result<std::unique_ptr<capture::Capturer>> make_session_capturer(
    const pipeline::CapturerFactories& factories, const game_access::CaptureMode& mode,
    std::shared_ptr<capture::GameStatus> status);

}  // namespace halvern::core::session
