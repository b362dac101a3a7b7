#pragma once
// The process's input reach account for the session tests, over the
// orchestrator's own status and settings: with a reach readout the test
// sets, or over the real input backend on the simulated desktop (SendInput,
// the cursor, the window in front and its program, and the FakerInput
// device when the driver is installed).

#include <atomic>
#include <memory>

#include "app/src/start/wiring/program.hpp"
#include "base/testing/gate.hpp"
#include "base/time.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "input/lib/backend.hpp"
#include "input/lib/session_ports.hpp"
#include "platform/cursor.hpp"
#include "platform/fakerinput_device.hpp"
#include "platform/input_windows.hpp"
#include "platform/process_query.hpp"
#include "platform/system_input.hpp"

namespace halvern::core::session::testing {

// The backend's reach readout as the test sets it. A shut gate holds every
// read until the test opens it.
struct SetReach final : input_reach::ReachSource {
    SetReach() { gate.shut = false; }
    input_reach::ReachState state;
    base::testing::Gate gate;
    std::atomic<int> reads{0};
    input_reach::ReachState input_reach_state() override {
        ++reads;
        gate.wait();
        return state;
    }
};

// The account over its readout, and the orchestrator's state it keeps its
// flags in (the highlight starts as `highlight` says, as config.json had it).
struct ReachAccount {
    ReachAccount(std::shared_ptr<input_reach::ReachSource> source, const base::Clock& clock, bool highlight = false)
        : state(agent::new_agent(agent::Settings{config_with(highlight), std::nullopt}, nullptr,
                                 agent::InjectedObjects{})),
          reach(make_input_reach(std::move(source), state.agent, clock)) {}

    [[nodiscard]] bool highlight() {
        std::lock_guard lock(state.agent.status->mutex);
        return state.agent.status->status.input_not_reaching;
    }

    agent::NewAgent state;
    std::shared_ptr<input_reach::InputReach> reach;

private:
    static config::Config config_with(bool highlight) {
        config::Config c;
        c.input_not_reaching = highlight;
        return c;
    }
};

// The input backend on the simulated desktop; `admin_in_front` puts an
// elevated program's window in front, which the system path's presses do
// not reach.
struct SimInput {
    static constexpr platform::WindowId kDesk = 0x100, kAdmin = 0x200;
    static constexpr std::uint32_t kDeskPid = 40, kAdminPid = 50;

    explicit SimInput(bool driver) : driver_(driver) {
        processes.windows = {{kDesk, kDeskPid}, {kAdmin, kAdminPid}};
        processes.processes[kDeskPid] = platform::SimProcess{std::string("/usr/bin/desk"), false, std::nullopt};
        processes.processes[kAdminPid] = platform::SimProcess{std::string("/usr/bin/admin"), true, std::nullopt};
        windows.foreground = kDesk;
        cursor.foreground = kDesk;
        input::InputBackend::Parts parts;
        parts.system = &system;
        parts.cursor = &cursor;
        parts.processes = &processes;
        parts.windows = &windows;
        parts.clock = &clock;
        parts.find_fakerinput_device = [this](const input::SharedHandles&) -> input::ProbeOutcome {
            if (!driver_) return input::NoDevice{};
            return std::make_unique<input::FakerInputConnection>(std::make_unique<platform::SimFakerInputDevice>(),
                                                                 desktop, limits);
        };
        parts.repeat_thread = [](std::string, std::function<void()>) -> base::Result<void> { return {}; };
        parts.sleep = [this](base::Duration d) { clock.advance(d); };
        ports = std::make_shared<input::SessionPorts>(std::make_shared<input::InputBackend>(std::move(parts)),
                                                      processes);
    }

    void admin_in_front() {
        windows.foreground = kAdmin;
        cursor.foreground = kAdmin;
    }

    base::ManualClock clock;
    platform::SimInputInjection system;
    platform::SimCursorSystem cursor;
    platform::SimProcessQuery processes;
    platform::SimInputWindows windows;
    platform::SimDesktopSystem desktop;
    input::ReportLimits limits;
    std::shared_ptr<input::SessionPorts> ports;

private:
    bool driver_;
};

}  // namespace halvern::core::session::testing
