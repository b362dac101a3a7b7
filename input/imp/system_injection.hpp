#pragma once
// The system injection: the viewer's input through the system's own
// injection (SendInput; XTest here). The path whenever no FakerInput
// device is open, the device router's fallback and the typing worker's
// replay. It never fails its caller: refusals are logged (at most one
// warning per 10 s), and a planned move that could not be sent is reported
// to the cursor sync.
//
// Keys go by their set-1 scan code (Pause and the media keys by Virtual-Key
// code), text as Unicode records in one call, so no other input can come
// between its characters. Where a long text takes seconds to type (XTest
// types a key a character), the end of the input it belongs to
// (`platform::InjectionStop`) stops it at its next character; what was not
// typed is said.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "base/time.hpp"
#include "input/imp/pointer_planner.hpp"
#include "input/keys/keys.hpp"
#include "input/line_gate/line_gate.hpp"
#include "input/repeat/repeat.hpp"
#include "platform/system_input.hpp"
#include "protocol/input_message.hpp"

namespace halvern::input {

// Buttons (the viewer's numbering) and keys pressed through this path and
// not yet released.
struct SystemHeldInput {
    std::mutex mutex;
    std::set<std::uint8_t> buttons;
    std::set<VirtualKey> keys;
};

// The fraction of a pixel that camera moves have not sent yet.
struct RelativeCarry {
    std::mutex mutex;
    double x = 0;
    double y = 0;
};

// "left", "middle", "right" or "other".
[[nodiscard]] std::string_view button_name(std::uint8_t button);
void log_mouse_button(std::uint8_t button, bool down, bool changed, std::string_view source);

// The `src` field of key lines.
[[nodiscard]] std::string_view key_origin_text(protocol::KeyOrigin origin);

class SystemInjection {
public:
    // `planner` may be null until the cursor sync is there: then moves go
    // the camera way and absolute positions by the plain move.
    SystemInjection(platform::InputInjection& system, const base::Clock& clock,
                    std::shared_ptr<SystemHeldInput> held, std::shared_ptr<RelativeCarry> carry,
                    std::shared_ptr<KeyRepeat> repeat, PointerPlanner* planner);

    void sendinput_apply(const protocol::InputMessage& message);

    // One call of the system's injection; true when every record went in.
    bool send_inputs(std::span<const platform::InputRecord> records);
    // The same, answering how many records went in (a shortfall warned as above).
    platform::SendOutcome send_counted(std::span<const platform::InputRecord> records);
    void system_key(std::uint16_t vk, bool extended, bool down);
    void system_button(std::uint8_t button, bool down);
    void system_relative_move(double dx_frac, double dy_frac);

    // Releases everything this path holds and resets the cursor sync's
    // tracking; stops the key auto-repeat.
    void release_held_input();

    // The key auto-repeat's press: the key once more when it is still held,
    // ordered against its release by the held-input lock.
    bool press_if_held(std::uint16_t vk, bool extended);

    // Whether the system repeats held keys by itself (the emulated repeat
    // then does not arm).
    [[nodiscard]] bool system_repeats_keys() const { return system_.repeats_held_keys(); }

    [[nodiscard]] const std::shared_ptr<SystemHeldInput>& held() const { return held_; }
    [[nodiscard]] const std::shared_ptr<RelativeCarry>& carry() const { return carry_; }

private:
    void inject_system_event(const protocol::InputMessage& message);
    void absolute_position(const protocol::input::Move& m, base::Instant now);
    void relative(const protocol::input::Rel& r, base::Instant now);
    void wheel(const protocol::input::Wheel& w);
    void key(const protocol::input::Key& k, base::Instant now);
    void text(const std::string& utf8);
    bool plain_absolute(double x, double y);
    bool pixel_centre(std::int32_t px, std::int32_t py, std::int32_t w, std::int32_t h);
    void unmapped_key(const protocol::input::Key& k, base::Instant now);

    platform::InputInjection& system_;
    const base::Clock& clock_;
    std::shared_ptr<SystemHeldInput> held_;
    std::shared_ptr<RelativeCarry> carry_;
    std::shared_ptr<KeyRepeat> repeat_;
    PointerPlanner* planner_;

    std::mutex refusal_mutex_;
    std::uint64_t refused_ = 0;
    std::optional<base::Instant> last_warning_;

    std::mutex unmapped_mutex_;
    std::string last_unmapped_;
    EventLineGate unmapped_gate_;

    std::mutex notice_mutex_;
    bool scan_code_said_ = false;
    std::optional<std::uint16_t> vk_only_said_;
};

}  // namespace halvern::input
