// A viewer's click on «Разрешить» on a real desktop: Xvfb, the request
// window of the GTK shell with a page whose «Разрешить» calls allow_pair and
// respond_pair through the commands' own dispatcher. A guest session's input
// goes the session's way (its input path, the own-window guard over the real
// desktop reader, the input backend over XTest): the pointer gets there, the
// press is held back and nothing reaches either command; so for an owner's
// session whose offer no confirmed owner key signed. The owner's own
// click on the same spot (xdotool, through the X server) does.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "app/src/ground/testing/bus_peers.hpp"
#include "app/src/ground/testing/gtk_child.hpp"
#include "app/src/owner/commands/tests/command_fixture.hpp"
#include "core/session/own_windows/guard.hpp"
#include "core/session/session/input_path.hpp"
#include "core/session/session/tests/xtest_input.hpp"
#include "core/session/session/window_reader.hpp"

namespace halvern::app::commands {
namespace {

namespace shell = platform::shell;
using namespace std::chrono_literals;

enum ClickVerdict : int {
    kClickPassed = app::testing::kChildPassed,
    kClickNoShell = app::testing::kChildNoShell,
    kClickNoInjection = 10,
    kClickNoWindow,
    kClickNotShown,
    kClickNoPage,
    kClickNoReader,
    kClickMoveNotApplied,
    kClickPointerNotThere,
    kClickGuestPressNotHeld,
    kClickNoXdotool,
    kClickOwnerNotReached,
    kClickWrongCalls,
    kClickWrongCommand,
};

constexpr int kPairWidth = 380;
constexpr int kPairHeight = 240;

// «Разрешить» fills the window; a click calls allow_pair, then respond_pair,
// as the request window's page does. A right-button press only says it came
// (the owner's last press, after which every earlier click has had its
// calls). The page says it is laid out once it has drawn two frames.
constexpr const char* kAllowPage = R"(<html><body style="margin:0">
<button id="allow" style="width:100vw;height:100vh;border:0;background:#bff23a;font-size:40px">Разрешить</button>
<script>
const post = (id, command, args) =>
  window.webkit.messageHandlers.halvern.postMessage(id + "\n" + command + "\n" + JSON.stringify(args));
let next = 1;
const allow = document.getElementById("allow");
allow.addEventListener("click", () => {
  post(next++, "allow_pair", {requestId: "r1"});
  post(next++, "respond_pair", {requestId: "r1", accept: true, role: "guest"});
});
allow.addEventListener("mousedown", (e) => { if (e.button === 2) post(next++, "page_last_press", {}); });
document.addEventListener("contextmenu", (e) => e.preventDefault());
requestAnimationFrame(() => requestAnimationFrame(() => post(0, "page_ready", {})));
</script></body></html>)";

// Turns the shell's loop until `done` holds; 20 s at most.
bool turn_until(shell::App& app, const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        app.turn_for_tests();
        if (done()) return true;
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(1ms);
    }
}

// The session's role byte in this run (set before the child forks).
std::uint8_t g_role = 1;

std::vector<std::uint8_t> wire_bytes(std::string_view text) { return {text.begin(), text.end()}; }

int click_child(const std::string& display) {
    // The session's input side, as a session builds it over XTest.
    auto xtest = core::session::testing::open_xtest_input(display);
    if (!xtest) return kClickNoInjection;
    (*xtest)->ports->backend_session_start();
    base::ManualClock& clock = (*xtest)->clock;

    // The request window with the commands' dispatcher behind its page; every
    // call the page makes is noted first.
    testing::States s;
    std::vector<std::string> calls;
    auto dispatcher = owner_and_build_commands();
    shell::Builder builder;
    builder.manage(s.control);
    builder.manage(s.capture);
    builder.manage(s.prompt);
    builder.manage(s.build);
    builder.call_handler([&](shell::AppHandle& app, shell::CommandCall& call) {
        calls.push_back(call.command);
        if (call.command.starts_with("page_")) {
            call.reply.ok("null");
            return true;
        }
        return dispatcher->dispatch_command(app, call);
    });
    shell::Context context;
    shell::WindowConfig pair;
    pair.label = "pair-request";
    pair.width = kPairWidth;
    pair.height = kPairHeight;
    pair.focused = false;
    pair.resizable = false;
    pair.decorations = false;
    pair.always_on_top = true;
    pair.html = kAllowPage;
    context.windows.push_back(pair);
    auto built = builder.build(std::move(context));
    if (!built) return kClickNoShell;
    shell::App& app = *built;
    app.open_for_tests();
    auto* window = app.handle().get_window("pair-request");
    if (!window) return kClickNoWindow;
    auto handle = window->native_handle();
    if (!handle) return kClickNoWindow;

    // The guard as the set-up hook and a guest's session hold it.
    auto trust = std::make_shared<core::own_windows::TrustWindows>();
    core::own_windows::register_trust_windows(*handle, 0, *trust);
    auto role = std::make_shared<core::own_windows::SessionRoleCell>(g_role);
    auto guard = std::make_shared<core::own_windows::OwnWindowGuard>("s1", role, trust,
                                                                     static_cast<std::uint32_t>(::getpid()), clock);
    auto reader = core::session::open_desktop_window_reader(display);
    if (!reader) return kClickNoReader;
    if (!turn_until(app, [&] { return (*reader)->window_shown(*handle) == std::optional<bool>(true); })) return kClickNotShown;
    if (!turn_until(app, [&] { return calls == std::vector<std::string>{"page_ready"}; })) return kClickNoPage;

    core::session::InputPathParts path_parts;
    path_parts.session = "s1";
    path_parts.input = std::make_shared<core::input_session::InputSession>((*xtest)->ports, std::nullopt, guard, nullptr);
    path_parts.window_reader = *reader;
    path_parts.reference = clock.now();
    core::session::InputPath path(std::move(path_parts), clock.now());

    // The guest points at the middle of «Разрешить»: a move always goes.
    auto at = window->outer_position();
    if (!at) return kClickNoWindow;
    auto screen = (*xtest)->system->screen_size();
    const double px = static_cast<double>(at->first) + kPairWidth / 2.0;
    const double py = static_cast<double>(at->second) + kPairHeight / 2.0;
    const std::string move = fmt::format(R"({{"t":"m","x":{},"y":{}}})", px / screen.width, py / screen.height);
    if (!path.on_message(wire_bytes(move), clock.now()) || path.tallies().applied.moves != 1) return kClickMoveNotApplied;
    if (!turn_until(app, [&] {
            auto under = (*reader)->window_under_press(true);
            return under && under->window == *handle;
        })) {
        return kClickPointerNotThere;
    }
    // The press and its release, as a viewer sends them: the press is held
    // back (a release alone makes no click).
    if (!path.on_message(wire_bytes(R"({"t":"d","b":0})"), clock.now()) ||
        !path.on_message(wire_bytes(R"({"t":"u","b":0})"), clock.now())) {
        return kClickGuestPressNotHeld;
    }
    if (path.tallies().applied.held_back != 1) return kClickGuestPressNotHeld;

    // The owner clicks the same spot, then presses the right button there.
    // The X server takes requests in order and the page handles its input
    // in order: once the right press has come, every click before it has
    // made its calls, the guest's too had it gone through.
    if (::access("/usr/bin/xdotool", X_OK) != 0) return kClickNoXdotool;
    int status = 0;
    app::testing::run_command("/usr/bin/xdotool click 1 click 3", &status);
    if (status != 0) return kClickNoXdotool;
    if (!turn_until(app, [&] { return !calls.empty() && calls.back() == "page_last_press"; })) {
        return kClickOwnerNotReached;
    }
    if (calls != std::vector<std::string>{"page_ready", "allow_pair", "respond_pair", "page_last_press"}) {
        return kClickWrongCalls;
    }
    auto taken = s.taken();
    if (taken.size() != 1) return kClickWrongCommand;
    const auto* answer = std::get_if<core::agent::AgentCommand::RespondToPair>(&taken[0].v);
    if (!answer || answer->request_id != "r1" || !answer->accept) return kClickWrongCommand;
    return kClickPassed;
}

TEST(RequestWindowClicks, AViewersClickOnAllowIsHeldBackAndTheOwnersOwnReachesTheCommands) {
    // A guest's press is held on any window of ours, an owner's whose offer
    // no confirmed owner key signed on the request window.
    for (const auto& [name, role] : {std::pair{"guest", std::uint8_t{1}}, std::pair{"unsigned owner", std::uint8_t{0}}}) {
        SCOPED_TRACE(name);
        g_role = role;
        const auto run = app::testing::run_gtk_child("1024x768x24", click_child);
        if (run.skip) GTEST_SKIP() << *run.skip;
        EXPECT_EQ(run.code, kClickPassed);
    }
}

}  // namespace
}  // namespace halvern::app::commands
