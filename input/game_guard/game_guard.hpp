#pragma once
// The game-only mode's guard: while a session plays only the game, the
// viewer's input may reach only the game's window. The guard keeps the game
// window's look (desktop, focused, unfocused with its armed mark, not
// shown), holds input back while the game does not have the front, releases
// what is held when input stops going where it went, blocks the system
// combinations that would take the front away, drops presses landing on
// another program's window over the game, asks for the game to come back
// and turns a press into one activation click when another window keeps the
// front. One per backend, shared by every session, under the guard lock; it
// also holds the key log.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/time.hpp"
#include "capture/capturer/game_status.hpp"
#include "input/cursor_sync/cursor_sync.hpp"
#include "input/game_guard/key_log.hpp"
#include "input/line_gate/line_gate.hpp"
#include "platform/input_windows.hpp"
#include "platform/process_query.hpp"
#include "protocol/input_message.hpp"

namespace halvern::input {

// The game's window as game-only mode sees it: not shown with its state, or
// shown with its client rectangle, window and process. None (the optional
// left empty) means game-only mode is off.
struct GameNotShown {
    capture::GameWindowState state = capture::GameWindowState::absent;
    friend bool operator==(const GameNotShown&, const GameNotShown&) = default;
};
struct GameShown {
    capture::ScreenRect client;
    platform::WindowId window = 0;
    std::uint32_t pid = 0;
    friend bool operator==(const GameShown&, const GameShown&) = default;
};
using GameTarget = std::variant<GameNotShown, GameShown>;

enum class Look : std::uint8_t { desktop = 0, focused = 1, unfocused = 2, not_shown = 3 };

struct GameLook {
    Look look = Look::desktop;
    bool armed = false;  // unfocused only
    capture::GameWindowState state = capture::GameWindowState::absent;  // not_shown only
    friend bool operator==(const GameLook&, const GameLook&) = default;
};

// "desktop", "focused", "armed" / "unfocused", "not_shown"; "-" for none.
[[nodiscard]] std::string_view look_name(const std::optional<GameLook>& look);

struct LookUpdate {
    GameLook look;
    std::uint32_t game_pid = 0;
    platform::WindowId game_window = 0;
    std::optional<platform::WindowId> foreground;
    bool released = false;
};

// The click the guard leaves for the dispatcher.
struct ActivationClick {
    std::int32_t screen_width = 0, screen_height = 0;
    platform::WindowId game = 0;
    std::int32_t px = 0, py = 0;
    std::uint8_t button = 0;
    platform::WindowId window = 0, top_level = 0;
    std::uint32_t window_pid = 0, top_level_pid = 0;
};

// What becomes of one event: held back, passed as it is, or passed as game
// text (a Text marked for the game, typed by the driver).
enum class Verdict : std::uint8_t { held_back, pass, pass_as_game_text };

// What the guard reads of the rest of the backend while it decides.
struct GuardEnv {
    platform::InputWindows& windows;
    platform::ProcessQuery& processes;
    // Where a mouse press would land now; none when unreadable.
    std::function<std::optional<std::pair<std::int32_t, std::int32_t>>()> landing_point;
    // Distinct mouse buttons held on either injection path.
    std::function<std::uint32_t()> count_held_buttons;
    // The foreground program and elevations; none when unreadable.
    std::function<std::optional<ForegroundFacts>()> foreground_elevation;
    bool device_open = false;
};

struct HeldSummary {
    std::uint32_t keys = 0, mods = 0;
    std::string ours;  // "-" when none
    std::uint32_t other = 0;
};

class GameGuard {
public:
    static constexpr std::size_t kBook = 64;
    static constexpr base::Duration kFocusEvery = std::chrono::seconds(2);
    static constexpr base::Duration kClickEvery = std::chrono::seconds(1);
    static constexpr base::Duration kOwnMoveAge = std::chrono::milliseconds(40);

    struct Account {
        std::optional<base::Instant> start;
        std::uint32_t moves_dropped = 0, presses_dropped = 0, presses_off_game = 0, keys_dropped = 0,
                      keys_blocked = 0, other_dropped = 0, focus_attempts = 0, focus_won = 0, activations = 0,
                      activations_refused = 0, releases = 0;
    };

    LookUpdate update_game_look(const std::optional<GameTarget>& target, GuardEnv& env, base::Instant now);
    [[nodiscard]] Verdict guard_game_input(const protocol::InputMessage& event, const LookUpdate& look,
                                           const GameShown* shown, GuardEnv& env, base::Instant now);
    // The account, the key log's sheet, each closed with "second" once a
    // second old.
    void flush_if_second(base::Instant now);
    void flush_guard_account(base::Instant now, std::string_view why);
    void reset_game_guard(std::string_view why, base::Instant now);
    void clear_guard_books();

    [[nodiscard]] KeyLog& key_log() { return key_log_; }
    [[nodiscard]] const KeyLog& key_log() const { return key_log_; }
    [[nodiscard]] bool covered() const { return covered_.has_value(); }
    [[nodiscard]] const Account& account() const { return account_; }
    [[nodiscard]] const KeyBook<bool>& passed_keys() const { return passed_keys_; }
    [[nodiscard]] const KeyBook<bool>& blocked_keys() const { return blocked_keys_; }
    [[nodiscard]] std::optional<GameLook> look() const { return look_; }

    // The dispatcher's part of each event.
    void set_pointer_target(double x, double y) { pointer_target_ = std::pair{x, y}; }
    std::optional<ActivationClick> take_activation_click() { return std::exchange(click_, std::nullopt); }
    void clear_activation_click() { click_.reset(); }
    bool take_alt_f4_passed() { return std::exchange(alt_f4_passed_, false); }
    void clear_alt_f4_passed() { alt_f4_passed_ = false; }

private:
    struct Covered {
        platform::WindowId top_level = 0;
        std::uint32_t pid = 0;
    };

    void start_account(base::Instant now);
    void hold_back(const protocol::InputMessage& event, std::string_view why, base::Instant now);
    void note_book_full(std::string_view which, base::Instant now);
    [[nodiscard]] HeldSummary summarize_held_keys() const;
    void log_text_route(std::string_view route, std::string_view reason, std::string_view foreground);
    Verdict text_route(const protocol::input::Text& text, GuardEnv& env);
    Verdict key_press_focused(const protocol::input::Key& key, base::Instant now);
    void block_key(const protocol::input::Key& key, std::string_view combo, base::Instant now);
    Verdict press_focused(const protocol::input::Down& down, const GameShown& shown,
                                                        GuardEnv& env, base::Instant now);
    void unfocused(const protocol::InputMessage& event, const LookUpdate& look, const GameShown* shown,
                   GuardEnv& env, base::Instant now);
    void activation_click(std::uint8_t button, const GameShown& shown, GuardEnv& env, base::Instant now);
    void log_look_line(const std::optional<GameLook>& old, const LookUpdate& update, const HeldSummary& held,
                       std::uint32_t held_buttons, GuardEnv& env);

    std::optional<platform::WindowId> armed_window_;
    std::optional<ActivationClick> click_;
    std::optional<std::pair<double, double>> pointer_target_;
    std::optional<Covered> covered_;
    KeyLog key_log_;
    std::optional<base::Instant> last_focus_attempt_;
    Account account_;
    EventLineGate gate_;
    std::optional<base::Instant> last_activation_;
    std::optional<std::pair<std::string, std::string>> text_route_;
    std::optional<GameLook> look_;
    std::uint32_t game_pid_ = 0;
    platform::WindowId game_window_ = 0;
    std::optional<platform::WindowId> foreground_;
    // Key codes (the value unused: books kept ordered for their bound).
    KeyBook<bool> passed_keys_;
    KeyBook<bool> blocked_keys_;
    bool alt_f4_passed_ = false;
    bool book_full_said_ = false;
};

// The code as log lines may show it: keys of the page's panels, modifiers,
// F4, Tab and Escape by name; any other key "-".
[[nodiscard]] std::string key_name_for_log(std::string_view code, protocol::KeyOrigin src);

}  // namespace halvern::input
