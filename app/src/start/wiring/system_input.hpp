#pragma once
// The process's one input backend as start-up makes it: nothing is opened
// or probed until a session needs input. The first call opens the desktop's
// injection, cursor, window and process readers on the display and builds
// the backend over them; a display that cannot be opened fails every event
// with that reason (and is tried again at the next session's start).

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/src/helper/fakerinput_setup/state/driver_backend.hpp"
#include "base/error.hpp"
#include "core/session/input_session/hotkeys.hpp"
#include "input/lib/injector.hpp"
#include "input/lib/session_ports.hpp"
#include "platform/process_query.hpp"

namespace halvern::app::startup {

class SystemInput final : public input::Injector,
                          public platform::ProcessQuery,
                          public fakerinput_setup::DriverBackend {
public:
    // `display`: empty for $DISPLAY.
    explicit SystemInput(std::string display = {});
    ~SystemInput() override;
    SystemInput(const SystemInput&) = delete;
    SystemInput& operator=(const SystemInput&) = delete;

    // The session side's view of this backend; `self` is this object's
    // owner, which the ports keep alive.
    [[nodiscard]] static std::shared_ptr<input::SessionPorts> ports(const std::shared_ptr<SystemInput>& self);

    // Whether the desktop's parts are open (after the first use).
    [[nodiscard]] bool opened();

    // input::Injector
    base::Result<void> inject(const protocol::InputMessage& event) override;
    void backend_session_start() override;
    void backend_session_end() override;
    void release_all() override;
    bool reads_cursor() override;
    std::optional<core::cursor_report::CursorPoll> poll_cursor_report() override;
    std::optional<core::cursor_report::CursorShapeDescription> capture_cursor_shape(
        const core::cursor_report::CursorPoll& poll) override;
    base::Result<void> apply_input(const protocol::InputMessage& event,
                                   const std::optional<input::GameTarget>& target) override;
    bool classify_key_press(const protocol::InputMessage& event) override;
    input::GameFocus game_window_focus(const std::optional<input::GameTarget>& target) override;
    input::ReachState input_reach_state() override;
    std::optional<input::PressWindow> window_under_press(bool at_press_point) override;
    std::optional<bool> mouse_keys_on() override;

    // fakerinput_setup::DriverBackend: the driver maintenance's two steps
    // on the backend, each opening the desktop's parts at first use.
    void refresh_driver() override;
    void close_device_for_maintenance() override;

    // platform::ProcessQuery
    std::uint32_t window_process_id(platform::WindowId window) override;
    base::Result<std::uint64_t> open_process(std::uint32_t pid) override;
    base::Result<std::string> image_path(std::uint64_t process) override;
    base::Result<bool> elevated(std::uint64_t process) override;
    base::Result<bool> own_elevated() override;
    std::optional<std::string> close(std::uint64_t process) override;

private:
    struct Desk;
    // The opened parts, or why they could not be opened.
    base::Result<Desk*> desk();

    std::string display_;
    std::mutex mutex_;
    std::unique_ptr<Desk> desk_;
};

// The PC's keyboard as the owner-hotkey filter reads it, opened on the
// display at its first read; without one no modifier is down and no code
// names a key.
class SystemHotkeyKeys final : public core::input_session::KeyLookup {
public:
    explicit SystemHotkeyKeys(std::string display = {});
    ~SystemHotkeyKeys() override;
    std::uint8_t held_modifiers() override;
    std::optional<std::uint16_t> virtual_key_of_code(std::string_view code) override;

private:
    struct Keyboard;
    Keyboard* keyboard();

    std::string display_;
    std::mutex mutex_;
    std::unique_ptr<Keyboard> keyboard_;
    bool warned_ = false;
};

}  // namespace halvern::app::startup
