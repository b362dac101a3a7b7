// The injector against a private X server with a window manager: the game's
// window of this process and a window of a child process over it. The focus
// request brings the game back, an activation click lands once at its pixel
// in the game's window, the system combinations never reach the game while
// Alt+F4 does, and the keyboard queries read the layout in use.

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/log/capture_sink.hpp"
#include "input/lib/backend.hpp"
#include "input/lib/session_ports.hpp"
#include "input/lib/tests/x11_desk.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/xvfb.hpp"

namespace halvern::input {
namespace {

namespace in = protocol::input;
using std::chrono::milliseconds;

// X keysyms the test looks for.
constexpr std::uint64_t kXkTab = 0xff09, kXkEscape = 0xff1b, kXkF4 = 0xffc1, kXkAltL = 0xffe9, kXkSuperL = 0xffeb,
                        kXkControlL = 0xffe3, kXkA = 0x61;

// The X11 window layer, with requests to the front refused when asked.
class RefusingWindows final : public platform::InputWindows {
public:
    explicit RefusingWindows(platform::InputWindows& real) : real_(real) {}
    bool refuse = false;
    std::optional<platform::WindowId> foreground_window() override { return real_.foreground_window(); }
    bool set_foreground_window(platform::WindowId w) override { return refuse ? false : real_.set_foreground_window(w); }
    std::optional<platform::WindowAtPoint> window_from_point(std::int32_t x, std::int32_t y) override {
        return real_.window_from_point(x, y);
    }
    bool no_activate(platform::WindowId w) override { return real_.no_activate(w); }
    platform::ScreenSize primary_screen() override { return real_.primary_screen(); }
    base::Result<bool> mouse_keys_on() override { return real_.mouse_keys_on(); }
    std::uint8_t buttons_down() override { return real_.buttons_down(); }
    std::optional<std::string> window_class(platform::WindowId w) override { return real_.window_class(w); }
    bool is_child(platform::WindowId parent, platform::WindowId w) override { return real_.is_child(parent, w); }
    platform::CaptureWindowRead capture_window(platform::WindowId game) override { return real_.capture_window(game); }

private:
    platform::InputWindows& real_;
};

// The real process reads, every process (the agent too) taken as not
// elevated: the tests run as root, and the agent's own elevation is read
// once per process, so that every test binary's order sees the same.
class NotElevated final : public platform::ProcessQuery {
public:
    explicit NotElevated(std::unique_ptr<platform::ProcessQuery> real) : real_(std::move(real)) {}
    std::uint32_t window_process_id(platform::WindowId w) override { return real_->window_process_id(w); }
    base::Result<std::uint64_t> open_process(std::uint32_t pid) override { return real_->open_process(pid); }
    base::Result<std::string> image_path(std::uint64_t p) override { return real_->image_path(p); }
    base::Result<bool> elevated(std::uint64_t) override { return false; }
    base::Result<bool> own_elevated() override { return false; }
    std::optional<std::string> close(std::uint64_t p) override { return real_->close(p); }

private:
    std::unique_ptr<platform::ProcessQuery> real_;
};

class X11Injector : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = platform::Xvfb::start().release();
        if (server_) box_ = testing::Openbox::start(server_->display(), dir_.path()).release();
    }
    static void TearDownTestSuite() {
        delete box_;
        box_ = nullptr;
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!server_ || !box_) GTEST_SKIP() << "Xvfb or openbox is not available";
        const std::string& display = server_->display();
        auto system = platform::open_xtest_injection(display);
        ASSERT_TRUE(system) << system.error().display();
        system_ = std::move(*system);
        auto cursor = platform::open_x11_cursor(display);
        ASSERT_TRUE(cursor) << cursor.error().display();
        cursor_ = std::move(*cursor);
        auto windows = platform::open_x11_windows(display);
        ASSERT_TRUE(windows) << windows.error().display();
        windows_ = std::move(*windows);
        processes_ = std::make_unique<NotElevated>(platform::linux_process_query(*windows_));
        auto input_windows = platform::open_x11_input_windows(display);
        ASSERT_TRUE(input_windows) << input_windows.error().display();
        input_windows_ = std::move(*input_windows);
        refusing_ = std::make_unique<RefusingWindows>(*input_windows_);
        InputBackend::Parts parts;
        parts.system = system_.get();
        parts.cursor = cursor_.get();
        parts.processes = processes_.get();
        parts.windows = refusing_.get();
        parts.clock = &clock_;
        parts.repeat_thread = [](std::string, std::function<void()>) -> base::Result<void> { return {}; };
        backend_ = std::make_shared<InputBackend>(std::move(parts));
        backend_->backend_session_start();

        game_ = std::make_unique<testing::ManagedWindow>(display, 200, 150, 800, 600);
        ASSERT_TRUE(game_->ok());
        ASSERT_TRUE(bring_to_front(game_->id())) << "the game's window did not come to the front";
    }
    void TearDown() override {
        if (backend_) {
            backend_->release_all();
            backend_->backend_session_end();
        }
    }
    // Waits until `window` is in front, asking the manager for it again each
    // second it is not: a manager that just came up may not focus a new
    // window by itself, and a loaded one may take the request before it
    // manages the window, as a request for nothing.
    bool bring_to_front(std::uint64_t window) {
        const auto deadline = std::chrono::steady_clock::now() + testing::kDeskWait;
        while (testing::active_window(server_->display(), window, milliseconds(1000)) != window) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            (void)input_windows_->set_foreground_window(window);
        }
        return true;
    }
    GameShown shown() {
        const auto at = game_->origin();
        return GameShown{{at->first, at->second, at->first + 800, at->second + 600}, game_->id(),
                         static_cast<std::uint32_t>(getpid())};
    }
    void key(const std::string& code, std::uint8_t d) {
        ASSERT_TRUE(backend_->apply_input(in::Key{d, code, std::nullopt, std::nullopt, protocol::KeyOrigin::None}, shown()));
    }
    // The keys the game got, read once `count` have come. The injection's
    // events arrive in the order sent, and each list a test waits for ends
    // with the last press it sent, so a press that must not reach the game
    // would be among the first `count`.
    std::vector<std::uint64_t> keys_at_game(std::size_t count) {
        (void)game_->wait_for(testing::DeskEvent::Key, count);
        std::vector<std::uint64_t> out;
        for (const auto& e : game_->settle()) {
            if (e.kind == testing::DeskEvent::Key) out.push_back(e.keysym);
        }
        return out;
    }

    static inline platform::Xvfb* server_ = nullptr;
    static inline testing::Openbox* box_ = nullptr;
    static inline platform::TempDir dir_{"halvern-openbox"};
    base::ManualClock clock_;
    std::unique_ptr<platform::InputInjection> system_;
    std::unique_ptr<platform::CursorSystem> cursor_;
    std::unique_ptr<platform::WindowSystem> windows_;
    std::unique_ptr<platform::ProcessQuery> processes_;
    std::unique_ptr<platform::InputWindows> input_windows_;
    std::unique_ptr<RefusingWindows> refusing_;
    std::shared_ptr<InputBackend> backend_;
    std::unique_ptr<testing::ManagedWindow> game_;
};

TEST_F(X11Injector, TheFocusRequestBringsTheGameBackAndAClickLandsOnceAtItsPixel) {
    log::ScopedCapture log;
    testing::ChildWindow cover(server_->display(), 250, 200, 300, 200);
    ASSERT_TRUE(cover.ok());
    ASSERT_TRUE(bring_to_front(cover.id()));
    EXPECT_EQ(backend_->game_window_focus(shown()), GameFocus::unfocused);
    // A move while the cover has the front asks for the game, which comes back.
    ASSERT_TRUE(backend_->apply_input(in::Move{0.5, 0.5}, shown()));
    EXPECT_EQ(testing::active_window(server_->display(), game_->id(), testing::kDeskWait), game_->id());
    EXPECT_EQ(backend_->game_window_focus(shown()), GameFocus::focused);

    // The cover takes the front again and the next request is refused: armed,
    // the viewer's press becomes one click at the target's pixel.
    testing::ChildWindow cover2(server_->display(), 250, 200, 300, 200);
    ASSERT_TRUE(bring_to_front(cover2.id()));
    refusing_->refuse = true;
    log->clear();  // a slow manager may have armed the guard once already above
    clock_.advance(milliseconds(2100));  // past the guard's interval between focus requests
    ASSERT_TRUE(backend_->apply_input(in::Move{0.75, 0.5}, shown()));
    ASSERT_EQ(log->count("game input: armed for an activation click: the game was not brought back while this window "
                         "has the front (taken in by the next look)"),
              1U);
    (void)game_->settle();
    game_->clear();
    ASSERT_TRUE(backend_->apply_input(in::Down{0}, shown()));
    ASSERT_EQ(log->count("game input: activation click made"), 1U);
    const GameShown g = shown();
    // A move away from the click's pixel, sent after the click on the
    // injection's own connection: once the pointer shows it, every press
    // the click made has been delivered.
    const int mark_x = g.client.left + 10, mark_y = g.client.top + 10;
    const platform::ScreenSize screen = system_->screen_size();
    auto absolute = [](int px, std::int32_t span) { return static_cast<std::int32_t>((px * 65536LL + span - 1) / span); };
    const platform::InputRecord mark[] = {platform::MouseRecord{
        absolute(mark_x, screen.width), absolute(mark_y, screen.height), 0,
        platform::mouse_flag::kMove | platform::mouse_flag::kAbsolute}};
    ASSERT_EQ(system_->send(mark).inserted, 1U);
    ASSERT_TRUE(testing::pointer_at(server_->display(), mark_x, mark_y));
    std::vector<testing::DeskEvent> buttons;
    for (const auto& e : game_->settle()) {
        if (e.kind == testing::DeskEvent::Button) buttons.push_back(e);
    }
    ASSERT_EQ(buttons.size(), 1U);
    EXPECT_EQ(buttons[0].button, 1U);
    EXPECT_EQ(buttons[0].x, g.client.left + 600);
    EXPECT_EQ(buttons[0].y, g.client.top + 300);
    EXPECT_EQ(cover.presses() + cover2.presses(), 0U);
}

TEST_F(X11Injector, SystemCombinationsNeverReachTheGameButAltF4Does) {
    key("MetaLeft", 1);
    key("MetaLeft", 0);
    key("AltLeft", 1);
    key("Tab", 1);
    key("Tab", 0);
    key("AltLeft", 0);
    key("ControlLeft", 1);
    key("Escape", 1);
    key("Escape", 0);
    key("ControlLeft", 0);
    key("KeyA", 1);
    key("KeyA", 0);
    const std::vector<std::uint64_t> let_through{kXkAltL, kXkControlL, kXkA};
    EXPECT_EQ(keys_at_game(let_through.size()), let_through);
    game_->clear();
    key("AltLeft", 1);
    key("F4", 1);
    key("F4", 0);
    key("AltLeft", 0);
    const std::vector<std::uint64_t> alt_f4{kXkAltL, kXkF4};
    EXPECT_EQ(keys_at_game(alt_f4.size()), alt_f4);
    for (auto sym : keys_at_game(alt_f4.size())) {
        EXPECT_NE(sym, kXkSuperL);
        EXPECT_NE(sym, kXkTab);
        EXPECT_NE(sym, kXkEscape);
    }
}

// The modifiers the server has down, read again until they are `want`: the
// injection's keys reach the server on a connection of their own.
std::uint8_t modifiers_down_when(SystemKeyboard& keyboard, std::uint8_t want) {
    const auto deadline = std::chrono::steady_clock::now() + testing::kDeskWait;
    std::uint8_t down = keyboard.modifiers_down();
    while (down != want && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(10));
        down = keyboard.modifiers_down();
    }
    return down;
}

TEST_F(X11Injector, TheKeyboardQueriesReadTheLayoutAndTheModifiersDown) {
    auto state = platform::open_x11_keyboard_state(server_->display());
    ASSERT_TRUE(state) << state.error().display();
    SystemKeyboard keyboard(**state);
    ASSERT_TRUE(testing::setxkbmap(server_->display(), {"-layout", "fr"}));
    EXPECT_EQ(keyboard.virtual_key_for_code("KeyQ"), std::optional<std::uint16_t>{'A'});
    EXPECT_EQ(keyboard.virtual_key_for_code("Digit1"), std::optional<std::uint16_t>{'1'});
    ASSERT_TRUE(testing::setxkbmap(server_->display(), {"-layout", "us"}));
    EXPECT_EQ(keyboard.virtual_key_for_code("KeyQ"), std::optional<std::uint16_t>{'Q'});
    EXPECT_EQ(keyboard.modifiers_down(), 0);
    // Held through the system path (no game target).
    ASSERT_TRUE(backend_->inject(in::Key{1, "AltLeft", std::nullopt, std::nullopt, protocol::KeyOrigin::None}));
    ASSERT_TRUE(backend_->inject(in::Key{1, "ShiftRight", std::nullopt, std::nullopt, protocol::KeyOrigin::None}));
    EXPECT_EQ(modifiers_down_when(keyboard, 5), 5);
    backend_->release_all();
    EXPECT_EQ(modifiers_down_when(keyboard, 0), 0);
    EXPECT_EQ(backend_->mouse_keys_on(), false);
}

}  // namespace
}  // namespace halvern::input
