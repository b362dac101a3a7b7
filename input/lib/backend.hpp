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
#include "input/fakerinput/router.hpp"
#include "input/game_guard/game_guard.hpp"
#include "input/imp/system_injection.hpp"
#include "input/lib/injector.hpp"
#include "input/reach/reach.hpp"
#include "input/repeat/repeat.hpp"
#include "platform/cursor_shape.hpp"
#include "platform/hid_devices.hpp"
#include "platform/input_windows.hpp"
#include "platform/keyboard_repeat.hpp"
#include "platform/keyboard_layouts.hpp"

namespace halvern::input {

struct TypingWorkerParts;

// An open FakerInput connection: the device's state behind the backend
// lock, the condition its typing worker waits on, and the worker's slot.
struct FakerInputConnection {
    FakerInputConnection(std::unique_ptr<platform::FakerInputDevice> io, platform::DesktopSystem& desktop,
                         ReportLimits& limits)
        : io(std::move(io)), state(*this->io, desktop, limits) {}
    // Closes the probe's two handles, when it came from a probe.
    ~FakerInputConnection();
    FakerInputConnection(const FakerInputConnection&) = delete;
    FakerInputConnection& operator=(const FakerInputConnection&) = delete;

    platform::HidDevices* hid = nullptr;
    platform::HidHandle control = 0, write_event = 0;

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

// The open device as the backend's slot holds it.
using DeviceHolder = std::unique_ptr<FakerInputConnection>;
struct NoDevice {};
using ProbeOutcome = std::variant<base::Error, NoDevice, DeviceHolder>;

// The shared handles as the probe hands them to a new connection.
struct SharedHandles {
    std::shared_ptr<SystemHeldInput> held;
    std::shared_ptr<RelativeCarry> carry;
    std::shared_ptr<KeyRepeat> repeat;
    std::shared_ptr<CursorSync> cursor_sync;
};

// Probes for the device and, when it is there, opens it: a new connection
// in its initial state around the probe's handles, no typing worker yet.
[[nodiscard]] ProbeOutcome open_fakerinput_device(platform::HidDevices& hid, platform::DesktopSystem& desktop,
                                                  ReportLimits& limits);

// Where queued input (game text and what waits behind it) goes.
struct InputTarget {
    enum class Kind : std::uint8_t { desktop, game_window, nowhere } kind = Kind::desktop;
    platform::WindowId window = 0;
    friend bool operator==(const InputTarget&, const InputTarget&) = default;
};
// "the desktop", "the game's window 0x…", "nowhere (the game's window is not shown)".
[[nodiscard]] std::string input_target_text(const InputTarget& target);

class InputBackend final : public Injector {
public:
    struct Parts {
        platform::InputInjection* system = nullptr;
        platform::CursorSystem* cursor = nullptr;
        platform::ProcessQuery* processes = nullptr;
        platform::InputWindows* windows = nullptr;
        platform::CursorShapeSystem* shapes = nullptr;  // none: no shapes are described
        const base::Clock* clock = nullptr;
        // The PC's keyboard delay and speed, read each time a key is armed
        // for the emulated repeat; none reads as unreadable (Windows'
        // defaults, said once).
        platform::KeyboardRepeat* keyboard_repeat = nullptr;
        // The device probe: none installed means the driver is not there.
        // When none is installed, the probe walks `hid` (no `hid`: the driver is not there).
        std::function<ProbeOutcome(const SharedHandles&)> find_fakerinput_device;
        platform::HidDevices* hid = nullptr;
        platform::DesktopSystem* desktop = nullptr;
        // The keyboard layouts game text is typed in; none: it goes by Unicode.
        platform::LayoutHost* layouts = nullptr;
        base::ThreadStarter repeat_thread;
        // Starts the typing worker's named thread; the real one by default.
        std::function<std::thread(std::string, std::function<void()>)> typing_thread;
        // The activation click's short waits for the cursor; a real sleep by default.
        std::function<void(base::Duration)> sleep;
    };

    explicit InputBackend(Parts parts);
    ~InputBackend() override;
    InputBackend(const InputBackend&) = delete;
    InputBackend& operator=(const InputBackend&) = delete;

    base::Result<void> inject(const protocol::InputMessage& event) override;
    void backend_session_start() override;
    void backend_session_end() override;
    void release_all() override;
    bool reads_cursor() override { return true; }
    std::optional<core::cursor_report::CursorPoll> poll_cursor_report() override;
    std::optional<core::cursor_report::CursorShapeDescription> capture_cursor_shape(
        const core::cursor_report::CursorPoll& poll) override;
    base::Result<void> apply_input(const protocol::InputMessage& event,
                                   const std::optional<GameTarget>& target) override;
    bool classify_key_press(const protocol::InputMessage& event) override;
    GameFocus game_window_focus(const std::optional<GameTarget>& target) override;
    ReachState input_reach_state() override;
    std::optional<PressWindow> window_under_press(bool at_press_point) override;
    std::optional<bool> mouse_keys_on() override;

    // After a driver install: opens the device for the live sessions when
    // none is open; every outcome is logged. Probes outside the slot lock.
    void refresh_driver();
    // Before a removal of the driver: closes the device; live sessions go on
    // through the system injection.
    void close_device_for_maintenance();

    [[nodiscard]] SystemInjection& system() { return *system_; }
    [[nodiscard]] const SharedHandles& handles() const { return handles_; }
    [[nodiscard]] std::uint64_t sessions() const;
    [[nodiscard]] bool device_open() const;
    // Runs `fn` on the open connection under the device-slot lock (tests, the dispatch).
    void with_device(const std::function<void(FakerInputConnection*)>& fn);
    // Runs `fn` on the guard under its lock (tests).
    void with_guard(const std::function<void(GameGuard&)>& fn);

private:
    void clear_slot_marks();
    ProbeOutcome probe();
    void install(DeviceHolder device);
    // The guard's view of the backend, made once; taken under the guard lock.
    GuardEnv& guard_env(bool device_open);
    std::optional<std::pair<std::int32_t, std::int32_t>> landing_point(base::Instant now);
    std::uint32_t count_held_buttons();
    const TypingWorkerParts& typing_parts() const { return *typing_; }
    // After the guard: the press kind, the coordinate space and the device
    // or the system path, with the slot lock held.
    base::Result<void> dispatch_guarded(const protocol::InputMessage& out, const std::optional<GameTarget>& target,
                                        const GameShown* shown, FakerInputConnection* device, base::Instant now,
                                        std::unique_lock<std::mutex>& slot);
    // The cursor sync's coordinate space, set only when it changes.
    void set_coordinate_space(std::optional<CoordinateSpace> space, base::Instant now);
    base::Result<void> device_path(FakerInputConnection& c, const protocol::InputMessage& event,
                                   const InputTarget& target, base::Instant now);
    void game_text_path(FakerInputConnection& c, DeviceRoute& route, const protocol::input::Text& text,
                        base::Instant now);
    void system_path(const protocol::InputMessage& event, const std::optional<GameTarget>& target,
                     std::optional<PressKind> press, base::Instant now, std::unique_lock<std::mutex>& slot);
    void activation_click(const ActivationClick& click, FakerInputConnection* device, base::Instant now);
    std::optional<std::string> driver_click(FakerInputConnection& c, const ActivationClick& click, base::Instant now);
    std::optional<std::string> sendinput_click(const ActivationClick& click, base::Instant now);
    void note_reach(PressKind kind, Landing landing, std::optional<std::string_view> foreground, base::Instant now);

    Parts parts_;
    SharedHandles handles_;
    std::unique_ptr<SystemInjection> system_;
    // The windows the button watch describes; none without the window parts.
    std::unique_ptr<PressWindows> press_windows_;
    // What the typing worker replays through; made once.
    std::unique_ptr<TypingWorkerParts> typing_;
    ReportLimits limits_;
    // The device slot.
    mutable std::mutex session_mutex_;
    std::uint64_t sessions_ = 0;
    std::unique_ptr<FakerInputConnection> device_;
    std::optional<std::string> wheel_reason_;
    // The coordinate space last given to the cursor sync; none before the first.
    std::optional<std::optional<CoordinateSpace>> space_set_;
    bool game_wheel_said_ = false, game_text_said_ = false, position_said_ = false;
    // The guard with the key log.
    std::mutex guard_mutex_;
    GameGuard guard_;
    std::unique_ptr<GuardEnv> guard_env_;
    // The reach watch.
    std::mutex reach_mutex_;
    InputReachWatch reach_;
    // The dispatcher's line gate.
    std::mutex gate_mutex_;
    EventLineGate gate_;
};

}  // namespace halvern::input
