/*
 * Serves input injection, cursor reads and process queries from one X11 desktop that is opened at
 * first use. Operations that need it call desk(), which opens the parts under mutex_ or returns
 * those already open, and then forward to the backend or the process query. desk_ is set only when
 * everything required has opened, so a failed attempt leaves nothing behind and the next call
 * tries afresh. Calls that only let go of something check opened() first and never open a display
 * for it. The owner hotkeys read the keyboard through a class of their own, with its own lock and
 * its own lazy opening.
 */
#include "app/src/start/wiring/system_input.hpp"

#include <fmt/format.h>

#include "app/src/helper/fakerinput_setup/system_driver.hpp"
#include "base/log/log.hpp"
#include "base/time.hpp"
#include "input/lib/backend.hpp"
#include "platform/cursor.hpp"
#include "platform/cursor_shape.hpp"
#include "platform/input_windows.hpp"
#include "platform/keyboard_layouts.hpp"
#include "platform/keyboard_repeat.hpp"
#include "platform/keyboard_state.hpp"
#include "platform/secure_desktop.hpp"
#include "platform/system_input.hpp"
#include "platform/windows.hpp"

namespace halvern::app::startup {

namespace {
constexpr std::string_view kInputTarget = "halvern_input";
}

// Owns the opened parts as one unit. The parts not marked "none" are required: no Desk is
// published without them. Members are destroyed in reverse order, so the backend goes first, while
// the plain pointers it was given still lead to live objects.
struct SystemInput::Desk {
    std::unique_ptr<platform::InputInjection> injection;
    std::unique_ptr<platform::CursorSystem> cursor;
    std::unique_ptr<platform::WindowSystem> windows;
    // Built over *windows, so it must stay declared below it and be destroyed before it.
    std::unique_ptr<platform::ProcessQuery> processes;
    std::unique_ptr<platform::InputWindows> input_windows;
    std::unique_ptr<platform::CursorShapeSystem> shapes;  // none: shapes are not described
    std::unique_ptr<platform::LayoutHost> layouts;        // none: game text goes by Unicode
    std::unique_ptr<platform::KeyboardRepeat> repeat;     // none: read as unreadable settings
    // Declared last: it refers to every part above.
    std::unique_ptr<input::InputBackend> backend;
};

SystemInput::SystemInput(std::string display) : display_(std::move(display)) {}

// Defined here rather than in the header because deleting desk_ needs the complete Desk type,
// which only this file has.
SystemInput::~SystemInput() = default;

std::shared_ptr<input::SessionPorts> SystemInput::ports(const std::shared_ptr<SystemInput>& self) {
    // The ports hold the backend; the process query they read is the same
    // object, which the backend's reference keeps alive.
    return std::make_shared<input::SessionPorts>(self, *self);
}

// Once true this stays true, as desk_ is set in desk() and reset nowhere. A caller may therefore
// check here, let the lock go and then call desk(): it gets the existing parts and opens none. The
// mutex is not recursive, so this must not be called from inside desk().
bool SystemInput::opened() {
    std::lock_guard lock(mutex_);
    return desk_ != nullptr;
}

// The lock covers opening, not the use of the result: callers work through the returned pointer
// after it is released. That holds because desk_ is never replaced while this object lives. Two
// threads arriving first together do not open twice; the second waits and gets the first one's
// parts.
base::Result<SystemInput::Desk*> SystemInput::desk() {
    std::lock_guard lock(mutex_);
    if (desk_) return desk_.get();
    // Built in a local, so an early return closes what was opened so far. If the windows cannot be
    // opened, the injection and cursor are dropped, desk_ stays null and the next call starts
    // again from the injection.
    auto desk = std::make_unique<Desk>();
    auto injection = platform::open_xtest_injection(display_);
    if (!injection) return base::fail(injection.error().context("input injection"));
    desk->injection = std::move(*injection);
    auto cursor = platform::open_x11_cursor(display_);
    if (!cursor) return base::fail(cursor.error().context("cursor"));
    desk->cursor = std::move(*cursor);
    auto windows = platform::open_x11_windows(display_);
    if (!windows) return base::fail(windows.error().context("windows"));
    desk->windows = std::move(*windows);
    desk->processes = platform::linux_process_query(*desk->windows);
    auto input_windows = platform::open_x11_input_windows(display_);
    if (!input_windows) return base::fail(input_windows.error().context("input windows"));
    desk->input_windows = std::move(*input_windows);
    // From here on the parts are optional: a failure is logged, the member stays null and the
    // opening goes on.
    if (auto shapes = platform::open_x11_cursor_shapes(display_)) {
        desk->shapes = std::move(*shapes);
    } else {
        HLOG_WARN(kInputTarget, fmt::format("input: cursor shapes are not described ({})", shapes.error().display()));
    }
    if (auto layouts = platform::open_x11_layouts(display_)) {
        desk->layouts = std::move(*layouts);
    } else {
        HLOG_WARN(kInputTarget, fmt::format("input: the keyboard layouts are not read ({}); game text is typed by Unicode",
                                       layouts.error().display()));
    }
    if (auto repeat = platform::open_x11_keyboard_repeat(display_)) {
        desk->repeat = std::move(*repeat);
    } else {
        HLOG_WARN(kInputTarget, fmt::format("input: the keyboard's repeat settings are not read ({})",
                                       repeat.error().display()));
    }
    // The backend gets plain pointers to objects the Desk owns. Those objects live on the heap, so
    // moving the Desk into desk_ below does not shift them. Shapes, layouts and keyboard_repeat
    // are null if their opening failed.
    input::InputBackend::Parts parts;
    parts.system = desk->injection.get();
    parts.cursor = desk->cursor.get();
    parts.processes = desk->processes.get();
    parts.windows = desk->input_windows.get();
    parts.shapes = desk->shapes.get();
    parts.layouts = desk->layouts.get();
    parts.keyboard_repeat = desk->repeat.get();
    parts.clock = &base::system_clock();
    parts.desktop = &platform::linux_desktop_system();
    parts.repeat_thread = base::detached_thread_starter();
    // The driver's device as Windows Installer's state shows it.
    parts.hid = fakerinput_setup::program_installer()->hid_devices();
    desk->backend = std::make_unique<input::InputBackend>(std::move(parts));
    // An empty display is logged as $DISPLAY. A layout count of 0 can mean that the layouts could
    // not be opened as well as that none were listed.
    HLOG_INFO(kInputTarget, "input: the desktop's injection is open",
              {"display", display_.empty() ? std::string("$DISPLAY") : display_},
              {"layouts", desk->layouts ? desk->layouts->list_layouts().size() : std::size_t{0}});
    // Published last, so opened() and later calls never see a half-built Desk. The local is null
    // after the move, hence the return through desk_.
    desk_ = std::move(desk);
    return desk_.get();
}

// Each operation opens the parts at its first use; one that cannot reach
// them answers as a backend without a desktop would.

base::Result<void> SystemInput::inject(const protocol::InputMessage& event) {
    auto d = desk();
    if (!d) return base::fail(d.error());
    // The first arrow works on the pointer inside the result: *d is the Desk pointer, valid only
    // after the check above.
    return (*d)->backend->inject(event);
}

void SystemInput::backend_session_start() {
    auto d = desk();
    // This call returns nothing, so the log is the only place the reason shows. The backend is not
    // told of the start in that case.
    if (!d) {
        HLOG_WARN(kInputTarget, fmt::format("input: no desktop to inject into ({}); this session's input is dropped",
                                       d.error().display()));
        return;
    }
    (*d)->backend->backend_session_start();
}

void SystemInput::backend_session_end() {
    // If nothing was opened, no backend heard of a start, and ending the session must not open a
    // display.
    if (!opened()) return;
    if (auto d = desk()) (*d)->backend->backend_session_end();
}

void SystemInput::release_all() {
    // Nothing was ever pressed through parts that were never opened.
    if (!opened()) return;
    if (auto d = desk()) (*d)->backend->release_all();
}

// Answers without opening the desktop, so it is true even when the display cannot be reached;
// poll_cursor_report then yields nullopt.
bool SystemInput::reads_cursor() { return true; }

std::optional<core::cursor_report::CursorPoll> SystemInput::poll_cursor_report() {
    auto d = desk();
    return d ? (*d)->backend->poll_cursor_report() : std::nullopt;
}

std::optional<core::cursor_report::CursorShapeDescription> SystemInput::capture_cursor_shape(
    const core::cursor_report::CursorPoll& poll) {
    auto d = desk();
    return d ? (*d)->backend->capture_cursor_shape(poll) : std::nullopt;
}

base::Result<void> SystemInput::apply_input(const protocol::InputMessage& event,
                                            const std::optional<input::GameTarget>& target) {
    auto d = desk();
    if (!d) return base::fail(d.error());
    return (*d)->backend->apply_input(event, target);
}

bool SystemInput::classify_key_press(const protocol::InputMessage& event) {
    auto d = desk();
    // The fallback is true here, unlike the empty, zero or unknown answers the other reads give
    // without a desktop.
    return d ? (*d)->backend->classify_key_press(event) : true;
}

input::GameFocus SystemInput::game_window_focus(const std::optional<input::GameTarget>& target) {
    auto d = desk();
    // Without a desktop the focus is unknown, which claims neither that the game has it nor that
    // it lacks it.
    return d ? (*d)->backend->game_window_focus(target) : input::GameFocus::unknown;
}

input::ReachState SystemInput::input_reach_state() {
    auto d = desk();
    return d ? (*d)->backend->input_reach_state() : input::ReachState{};
}

std::optional<input::PressWindow> SystemInput::window_under_press(bool at_press_point) {
    auto d = desk();
    return d ? (*d)->backend->window_under_press(at_press_point) : std::nullopt;
}

std::optional<bool> SystemInput::mouse_keys_on() {
    auto d = desk();
    // Nullopt keeps "could not be read" apart from false, which says mouse keys are off.
    return d ? (*d)->backend->mouse_keys_on() : std::nullopt;
}

void SystemInput::refresh_driver() {
    // Opens the desktop if need be, unlike close_device_for_maintenance, which has nothing to do
    // when no parts are open.
    auto d = desk();
    if (!d) {
        HLOG_WARN(kInputTarget, fmt::format("input: no desktop for the driver refresh ({})", d.error().display()));
        return;
    }
    (*d)->backend->refresh_driver();
}

void SystemInput::close_device_for_maintenance() {
    // Parts never opened hold no device.
    if (!opened()) return;
    if (auto d = desk()) (*d)->backend->close_device_for_maintenance();
}

// This and the process calls below go to the process query, not to the backend. The backend holds
// that query directly, so its own lookups do not come back through desk() and its lock. Without a
// desktop the process id is 0.
std::uint32_t SystemInput::window_process_id(platform::WindowId window) {
    auto d = desk();
    return d ? (*d)->processes->window_process_id(window) : 0;
}

base::Result<std::uint64_t> SystemInput::open_process(std::uint32_t pid) {
    auto d = desk();
    if (!d) return base::fail(d.error());
    // The number returned is the process value that image_path, elevated and close take.
    return (*d)->processes->open_process(pid);
}

base::Result<std::string> SystemInput::image_path(std::uint64_t process) {
    auto d = desk();
    if (!d) return base::fail(d.error());
    return (*d)->processes->image_path(process);
}

base::Result<bool> SystemInput::elevated(std::uint64_t process) {
    auto d = desk();
    if (!d) return base::fail(d.error());
    return (*d)->processes->elevated(process);
}

base::Result<bool> SystemInput::own_elevated() {
    auto d = desk();
    if (!d) return base::fail(d.error());
    return (*d)->processes->own_elevated();
}

std::optional<std::string> SystemInput::close(std::uint64_t process) {
    auto d = desk();
    // The optional carries an error text, so a missing desktop must give its reason; nullopt would
    // read as a close without error.
    if (!d) return d.error().display();
    return (*d)->processes->close(process);
}

// keys is built over *state, so state has to be declared first and thereby destroyed last.
struct SystemHotkeyKeys::Keyboard {
    std::unique_ptr<platform::KeyboardState> state;
    std::unique_ptr<input::HotkeyKeys> keys;
};

SystemHotkeyKeys::SystemHotkeyKeys(std::string display) : display_(std::move(display)) {}

SystemHotkeyKeys::~SystemHotkeyKeys() = default;

// Takes no lock itself: the caller must hold mutex_, as both public reads do. A failed opening is
// not remembered, so each later read tries again until one succeeds, and from then on the same
// keyboard is returned.
SystemHotkeyKeys::Keyboard* SystemHotkeyKeys::keyboard() {
    if (keyboard_) return keyboard_.get();
    auto state = platform::open_x11_keyboard_state(display_);
    if (!state) {
        // Since every read retries, the warning is given once per object; otherwise a PC without a
        // readable keyboard would log it at each read.
        if (!warned_) {
            warned_ = true;
            HLOG_WARN("halvern_app_lib::hotkeys",
                      fmt::format("owner hotkeys: the PC's keyboard cannot be read ({}); viewers' presses are not held "
                                  "back until it can",
                                  state.error().display()));
        }
        return nullptr;
    }
    auto keyboard = std::make_unique<Keyboard>();
    keyboard->state = std::move(*state);
    keyboard->keys = std::make_unique<input::HotkeyKeys>(*keyboard->state);
    keyboard_ = std::move(keyboard);
    return keyboard_.get();
}

std::uint8_t SystemHotkeyKeys::held_modifiers() {
    // Held until the read is done, not just for the opening, so reads through keys never overlap.
    // SystemInput differs: its forwarded calls run outside its lock.
    std::lock_guard lock(mutex_);
    auto* k = keyboard();
    return k ? k->keys->held_modifiers() : 0;
}

std::optional<std::uint16_t> SystemHotkeyKeys::virtual_key_of_code(std::string_view code) {
    std::lock_guard lock(mutex_);
    auto* k = keyboard();
    return k ? k->keys->virtual_key_of_code(code) : std::nullopt;
}

}  // namespace halvern::app::startup
