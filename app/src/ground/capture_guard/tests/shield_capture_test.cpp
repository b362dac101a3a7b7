// The shield on the GTK shell's main window under a private X server: while
// it is on, the monitor capture shows the window black; once it is off, the
// window is in the video again.

#include <gtest/gtest.h>

#include <thread>

#include "app/src/ground/capture_guard/capture_guard.hpp"
#include "app/src/ground/testing/gtk_child.hpp"
#include "capture/wgc/monitor_capturer.hpp"
#include "encode/scale.hpp"
#include "platform/capture_exclusions.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::app::capture_guard {
namespace {

namespace shell = platform::shell;

// Exit codes of the child, each a step that failed.
enum Verdict : int {
    kPassed = testing::kChildPassed,
    kNoWebKit = testing::kChildNoShell,
    kNoWindow = 10,
    kNotBlacked,
    kNoRect,
    kNoFrame,
    kNotBlack,
    kStillBlack
};

// The pixel at the middle of `rect` in a fresh capture of the screen.
std::optional<std::array<std::uint8_t, 4>> captured_middle(const std::string& display, const platform::ScreenRect& rect) {
    capture::MonitorCaptureDeps deps;
    deps.scalers = encode::box_filter_scalers();
    deps.display = display;
    capture::OptionNotes notes;
    deps.notes = &notes;
    auto controls = std::make_shared<capture::PipelineControls>();
    controls->rung_frame_rate = 30;
    controls->rung_height_bound = 4096;
    capture::MonitorCapturer capturer(deps);
    auto [tx, rx] = capture::capture_channel();
    if (!capturer.start(tx, controls)) return std::nullopt;
    auto frame = rx.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    capturer.stop();
    if (!frame) return std::nullopt;
    std::uint32_t x = static_cast<std::uint32_t>(rect.x) + rect.width / 2;
    std::uint32_t y = static_cast<std::uint32_t>(rect.y) + rect.height / 2;
    const std::uint8_t* p = frame->data.data() + (static_cast<std::size_t>(y) * frame->width + x) * 4;
    return std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]};
}

int run_child(const std::string& display) {
    auto guard = std::make_shared<CaptureGuard>();
    guard->read_windows_build = []() -> std::expected<std::uint32_t, std::string> {
        return std::unexpected(std::string("not Windows"));
    };
    shell::Builder builder;
    builder.manage(guard);
    shell::Context context;
    context.background = {0xff, 0xff, 0xff, 0xff};
    shell::WindowConfig main;
    main.label = "main";
    main.width = 300;
    main.height = 200;
    main.html = "<html><body style='background:#ffffff'></body></html>";
    context.windows.push_back(main);
    auto app = builder.build(std::move(context));
    if (!app) return kNoWebKit;
    record_main_thread();
    app->open_for_tests();
    shell::Window* window = app->handle().get_window("main");
    if (!window) return kNoWindow;
    // The window is mapped by the server, not by us: wait for it (bounded).
    for (int i = 0; i < 250 && !window->geometry(); ++i) {
        app->turn_for_tests();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    app->turn_for_tests();
    set_pairing_shield(*guard, &app->handle(), true, "the pairing panel asks for a code");
    if (guard->state != ShieldState::blacked) return kNotBlacked;
    auto rects = platform::process_capture_exclusions().snapshot();
    if (rects.size() != 1 || rects[0].width == 0) return kNoRect;
    auto shielded = captured_middle(display, rects[0]);
    if (!shielded) return kNoFrame;
    if (*shielded != std::array<std::uint8_t, 4>{0, 0, 0, 0xff}) return kNotBlack;
    set_pairing_shield(*guard, &app->handle(), false, "the window's status");
    if (!platform::process_capture_exclusions().snapshot().empty()) return kStillBlack;
    auto shown = captured_middle(display, rects[0]);
    if (!shown) return kNoFrame;
    if (*shown == std::array<std::uint8_t, 4>{0, 0, 0, 0xff}) return kStillBlack;
    return kPassed;
}

TEST(ShieldCapture, TheShieldedMainWindowIsBlackInTheCapturedFrame) {
    const auto run = testing::run_gtk_child("800x600x24", run_child);
    if (run.skip) GTEST_SKIP() << *run.skip;
    EXPECT_EQ(run.code, kPassed);
}

}  // namespace
}  // namespace halvern::app::capture_guard
