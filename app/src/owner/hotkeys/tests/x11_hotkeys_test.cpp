// The hotkey thread over real key grabs: Xvfb with openbox (no key
// bindings of its own), presses from xdotool, and a client of ours that
// holds a combination first.

#include <unistd.h>

#include <gtest/gtest.h>

#include "app/src/ground/testing/bus_peers.hpp"
#include "app/src/ground/testing/private_home.hpp"
#include "app/src/owner/hotkeys/tests/hotkey_rig.hpp"
#include "app/src/owner/hotkeys/view.hpp"
#include "base/log/capture_sink.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/xvfb.hpp"

// Last: Xlib's macros (None, Bool …) would break the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace halvern::app::hotkeys {
namespace {

using testing::Rig;

struct Desktop {
    std::unique_ptr<platform::Xvfb> x = platform::Xvfb::start("1280x800x24");
    // openbox keeps its log in its home's cache folder: a home of the test's.
    platform::TempDir home{"halvern-openbox-home"};
    pid_t openbox = -1;
    Desktop() {
        if (x && ::access("/usr/bin/openbox", X_OK) == 0) {
            auto env = app::testing::private_home_env(home.path());
            env["DISPLAY"] = x->display();
            openbox = app::testing::spawn_program({"/usr/bin/openbox", "--sm-disable"}, env);
        }
    }
    ~Desktop() { app::testing::end_program(openbox); }
    [[nodiscard]] bool up() const { return x && openbox > 0 && ::access("/usr/bin/xdotool", X_OK) == 0; }
    void xdotool(const std::string& args) const {
        int status = -1;
        (void)app::testing::run_command("DISPLAY=" + x->display() + " /usr/bin/xdotool " + args, &status);
        ASSERT_EQ(status, 0) << args;
    }
};

struct X11Rig : Rig {
    explicit X11Rig(const std::string& display) {
        opener = [display] { return platform::hotkeys::open_x11_hotkey_queue(display); };
    }
    ~X11Rig() {
        if (thread.joinable()) {
            (void)platform::hotkeys::post_to_thread(hotkeys->thread->thread_id.load(), platform::hotkeys::PostKind::Quit);
            thread.join();
        }
    }
    // Starts the thread and returns once it has run its first pass (a
    // waited hand-off is answered only after the passes before it).
    void start_x11() {
        thread = std::thread([this] {
            if (auto queue = opener()) hotkey_thread(*hotkeys, outlets, i18n::Locale::En, **queue);
        });
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (hotkeys->thread->thread_id.load() == 0 && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::yield();
        }
        apply(std::nullopt, Capture::Unchanged, "window");
    }
    void apply(std::optional<BindingPair> bindings, Capture capture, std::string_view why) {
        apply_hotkeys(*hotkeys->thread, std::move(bindings), capture, why, true);
    }
    // The next command the agent takes, within 10 s.
    std::optional<std::string> next_command() {
        auto c = agent->agent.commands.blocking_recv_for(std::chrono::seconds(10));
        if (!c) return std::nullopt;
        return std::string(c->step_name());
    }
    QueueOpener opener;
};

TEST(X11Hotkeys, PressesFromTheKeyboard) {
    Desktop desktop;
    if (!desktop.up()) GTEST_SKIP() << "no Xvfb, openbox or xdotool here";
    log::ScopedCapture logs;
    X11Rig rig(desktop.x->display());
    rig.start_x11();
    ASSERT_GE(logs->count("hotkeys: registered"), 2u);

    desktop.xdotool("key ctrl+F3");
    EXPECT_EQ(rig.next_command(), "end_sessions");
    desktop.xdotool("key ctrl+shift+F3");
    EXPECT_EQ(rig.next_command(), "kill_switch");

    // Held down: the repeats are one press. Then Num Lock on still fires.
    desktop.xdotool("keydown ctrl keydown F3 keydown F3 keydown F3 keyup F3 keyup ctrl");
    EXPECT_EQ(rig.next_command(), "end_sessions");
    desktop.xdotool("key Num_Lock key ctrl+F3 key Num_Lock");
    EXPECT_EQ(rig.next_command(), "end_sessions");
    // A blocking wait on an empty channel: nothing more came.
    rig.apply(std::nullopt, Capture::Unchanged, "window");
    EXPECT_FALSE(rig.agent->agent.commands.try_recv());
    // No session: "No active sessions" three times, "Access paused" once.
    EXPECT_EQ(rig.toasts.size(), 4u);
}

TEST(X11Hotkeys, ACombinationAnotherClientHoldsIsInUseUntilItLetsGo) {
    Desktop desktop;
    if (!desktop.up()) GTEST_SKIP() << "no Xvfb, openbox or xdotool here";
    log::ScopedCapture logs;
    ::Display* other = XOpenDisplay(desktop.x->display().c_str());
    ASSERT_NE(other, nullptr);
    XGrabKey(other, XKeysymToKeycode(other, XK_F3), ControlMask, DefaultRootWindow(other), False, GrabModeAsync,
             GrabModeAsync);
    XSync(other, False);

    X11Rig rig(desktop.x->display());
    rig.start_x11();
    auto refused = logs->containing("hotkeys: Windows refused the combination (");
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused[0].field_text("hresult"), "-2147023487");
    EXPECT_NE(hotkey_view(*rig.hotkeys, {}).find(R"("label":"Ctrl+F3","is_default":true,"state":"in_use")"),
              std::string::npos);

    XCloseDisplay(other);
    rig.apply(std::nullopt, Capture::Unchanged, "retry in use");
    EXPECT_NE(hotkey_view(*rig.hotkeys, {}).find(R"("label":"Ctrl+F3","is_default":true,"state":"ok")"),
              std::string::npos);
}

}  // namespace
}  // namespace halvern::app::hotkeys
