#pragma once
// The process's one input backend: the four shared handles of the system
// side (held input, the camera carry, the key auto-repeat, the cursor
// sync), the session count and the device slot. The first live session
// probes for the FakerInput device and opens it; later sessions join
// whatever is active; the device closes when the last session ends.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "base/error.hpp"
#include "base/time.hpp"
#include "input/cursor_sync/cursor_sync.hpp"
#include "input/fakerinput/channel.hpp"
#include "input/imp/system_injection.hpp"
#include "input/repeat/repeat.hpp"

namespace halvern::input {

// An open FakerInput connection: the device's state behind the backend
// lock, the condition its typing worker waits on, and the worker's slot.
struct FakerInputConnection {
    FakerInputConnection(std::unique_ptr<platform::FakerInputDevice> io, platform::DesktopSystem& desktop,
                         ReportLimits& limits)
        : io(std::move(io)), state(*this->io, desktop, limits) {}

    std::unique_ptr<platform::FakerInputDevice> io;
    std::mutex backend;
    HidBackendState state;
    std::condition_variable changed;
    std::uint64_t change_counter = 0;
    bool worker_running = false;
    bool worker_panicked = false;
    std::thread worker;
};

// Releases every key and button on the device, then wakes its waiters.
void release_all_and_signal(FakerInputConnection& connection, const base::Clock& clock);
// On a connection taken out of the slot: releases, joins the worker, frees.
void close_fakerinput_device(std::unique_ptr<FakerInputConnection> connection, const base::Clock& clock);

struct NoDevice {};
using ProbeOutcome = std::variant<base::Error, NoDevice, std::unique_ptr<FakerInputConnection>>;

// The shared handles as the probe hands them to a new connection.
struct SharedHandles {
    std::shared_ptr<SystemHeldInput> held;
    std::shared_ptr<RelativeCarry> carry;
    std::shared_ptr<KeyRepeat> repeat;
    std::shared_ptr<CursorSync> cursor_sync;
};

class InputBackend {
public:
    struct Parts {
        platform::InputInjection* system = nullptr;
        platform::CursorSystem* cursor = nullptr;
        platform::ProcessQuery* processes = nullptr;
        const base::Clock* clock = nullptr;
        std::function<RepeatSettings()> repeat_settings;
        // The device probe: none installed means the driver is not there.
        std::function<ProbeOutcome(const SharedHandles&)> find_fakerinput_device;
        // The game guard's and the reach watch's resets (the guard's owner
        // installs them).
        std::function<void(std::string_view why, base::Instant now)> reset_game_guard;
        std::function<void(std::string_view why, base::Instant now)> reset_input_reach_watch;
        std::function<void()> forget_guard_held;
        base::ThreadStarter repeat_thread;
    };

    explicit InputBackend(Parts parts);
    ~InputBackend();
    InputBackend(const InputBackend&) = delete;
    InputBackend& operator=(const InputBackend&) = delete;

    void backend_session_start();
    void backend_session_end();
    void release_all();
    [[nodiscard]] bool reads_cursor() const { return true; }

    [[nodiscard]] SystemInjection& system() { return *system_; }
    [[nodiscard]] const SharedHandles& handles() const { return handles_; }
    [[nodiscard]] std::uint64_t sessions() const;
    [[nodiscard]] bool device_open() const;
    // Runs `fn` on the open connection under the session lock (tests, the dispatch).
    void with_device(const std::function<void(FakerInputConnection*)>& fn);

private:
    Parts parts_;
    SharedHandles handles_;
    std::unique_ptr<SystemInjection> system_;
    ReportLimits limits_;
    mutable std::mutex session_mutex_;
    std::uint64_t sessions_ = 0;
    std::unique_ptr<FakerInputConnection> device_;
    std::optional<std::string> no_driver_wheel_reason_;
    std::array<bool, 3> notice_marks_{};
};

}  // namespace halvern::input
