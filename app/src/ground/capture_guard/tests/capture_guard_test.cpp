// The pairing shield on the headless shell's main window, its affinity
// calls recorded and scripted.

#include "app/src/ground/capture_guard/capture_guard.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/src/owner/commands/tests/command_fixture.hpp"
#include "base/log/capture_sink.hpp"
#include "base/thread.hpp"

namespace halvern::app::capture_guard {
namespace {

namespace shell = platform::shell;

constexpr std::uint32_t kNone = shell::kAffinityNone;
constexpr std::uint32_t kMonitor = shell::kAffinityMonitor;
constexpr std::uint32_t kExclude = shell::kAffinityExcludeFromCapture;
constexpr std::string_view kTarget = "halvern_app_lib::capture_guard";

class Shield : public ::testing::Test {
protected:
    Shield() {
        record_main_thread();
        app.emplace(commands::testing::headless_app(s, true, true));
        main = app->handle().get_window("main");
    }
    ~Shield() override { app->turn_for_tests(); }

    void set(bool want, std::string_view why = "the window's status") {
        set_pairing_shield(*s.capture, &app->handle(), want, why);
    }
    [[nodiscard]] ShieldState state() const { return s.capture->state; }
    [[nodiscard]] std::vector<std::uint32_t> calls() const { return shell::headless_affinity_calls(*main); }

    commands::testing::States s;
    std::optional<shell::App> app;
    shell::Window* main = nullptr;
    log::ScopedCapture logs;
};

TEST_F(Shield, PutOnAndTakenOffWithTheLinesOfEachChange) {
    ASSERT_NE(main, nullptr);
    set(true, "the pairing panel asks for a code");
    EXPECT_EQ(state(), ShieldState::excluded);
    set(true);  // on stays on: no second call
    set(false);
    EXPECT_EQ(state(), ShieldState::off);
    EXPECT_EQ(calls(), (std::vector<std::uint32_t>{kExclude, kNone}));
    auto on = logs->containing("pairing shield: the main window is left out of screen capture");
    ASSERT_EQ(on.size(), 1u);
    EXPECT_EQ(on[0].field_text("from"), "-");
    EXPECT_EQ(on[0].field_text("to"), "excluded");
    EXPECT_EQ(on[0].field_text("windows_build"), "none");
    EXPECT_EQ(on[0].field_text("read_back"), "0x11");
    EXPECT_EQ(on[0].field_text("why"), "the pairing panel asks for a code");
    auto off = logs->find(kTarget, "pairing shield: the main window is in the video again");
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(off[0].field_text("from"), "excluded");
    EXPECT_EQ(off[0].field_text("read_back"), "0x0");
}

TEST_F(Shield, AWindowThatShowsBlackIsRecordedBlacked) {
    struct Row {
        const char* name;
        shell::CaptureLook look;
        std::optional<std::uint32_t> build;
        ShieldState want;
    };
    for (const Row& row : {
             Row{"X11 paints it black", shell::CaptureLook::black, std::nullopt, ShieldState::blacked},
             Row{"an older Windows", shell::CaptureLook::left_out, 17763, ShieldState::blacked},
             Row{"the first build that leaves it out", shell::CaptureLook::left_out, 19041, ShieldState::excluded},
         }) {
        SCOPED_TRACE(row.name);
        commands::testing::States states;
        states.capture->read_windows_build = [row]() -> std::expected<std::uint32_t, std::string> {
            if (row.build) return *row.build;
            return std::unexpected(std::string("unknown"));
        };
        auto a = commands::testing::headless_app(states, true, true);
        shell::script_headless_affinity(*a.handle().get_window("main"), {std::nullopt, {}, row.look});
        set_pairing_shield(*states.capture, &a.handle(), true, "why");
        EXPECT_EQ(states.capture->state, row.want);
    }
    EXPECT_EQ(logs->containing("pairing shield: the main window is black in screen capture").size(), 2u);
}

TEST_F(Shield, OffForAWindowNeverShieldedIsOnlyRecorded) {
    set(false);
    EXPECT_EQ(state(), ShieldState::off);
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(logs->containing("pairing shield").empty());
}

TEST_F(Shield, BothAffinitiesRefusedWarnOnceAndAreNotRetriedWhileOnIsWanted) {
    shell::script_headless_affinity(*main, {std::nullopt, {"access denied", "invalid handle"}, {}});
    set(true);
    set(true);
    EXPECT_EQ(state(), ShieldState::failed_on);
    EXPECT_EQ(calls(), (std::vector<std::uint32_t>{kExclude, kMonitor}));
    auto warned = logs->containing("pairing shield not put on");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_EQ(warned[0].message,
              "pairing shield not put on: WDA_EXCLUDEFROMCAPTURE: access denied; WDA_MONITOR: invalid handle; the "
              "pairing code is in the video of whoever is connected");
    // Off needs no call after a failed put-on; the next on tries again.
    set(false);
    EXPECT_EQ(state(), ShieldState::off);
    set(true);
    EXPECT_EQ(state(), ShieldState::excluded);
}

TEST_F(Shield, TheMonitorAffinityIsTheFallbackAndATakeOffFailureStays) {
    shell::script_headless_affinity(*main, {std::nullopt, {"refused", "", "busy"}, {}});
    set(true);
    EXPECT_EQ(state(), ShieldState::blacked);
    EXPECT_EQ(logs->find(log::Level::Debug, "pairing shield: WDA_EXCLUDEFROMCAPTURE refused (refused); trying WDA_MONITOR")
                  .size(),
              1u);
    set(false);
    EXPECT_EQ(state(), ShieldState::failed_off);
    EXPECT_EQ(logs->containing("pairing shield not taken off: WDA_NONE: busy; the main window stays out of the video")
                  .size(),
              1u);
    set(false);  // not retried while off stays wanted
    EXPECT_EQ(calls(), (std::vector<std::uint32_t>{kExclude, kMonitor, kNone}));
}

TEST_F(Shield, ANewMainWindowStartsFromUnknown) {
    set(true);
    shell::script_headless_affinity(*main, {std::uint64_t{0x7777}, {}, {}});
    set(true);
    EXPECT_EQ(s.capture->window, std::uint64_t{0x7777});
    EXPECT_EQ(calls(), (std::vector<std::uint32_t>{kExclude, kExclude}));
}

TEST_F(Shield, AnUnreadableHandleWarnsOncePerChangeToOn) {
    shell::script_headless_affinity(*main, {base::Result<std::uint64_t>(base::fail("no handle")), {}, {}});
    set(true);
    set(true);
    set(false);
    set(true);
    EXPECT_EQ(logs->containing("pairing shield not put on: the main window's handle cannot be read (no handle)").size(),
              2u);
    EXPECT_EQ(logs->containing("pairing shield: the main window's handle unknown: no handle").size(), 2u);
    EXPECT_EQ(state(), ShieldState::unknown);
    EXPECT_TRUE(calls().empty());
}

TEST_F(Shield, RequestsFromAWorkerShareOneLookThatAppliesTheNewestWord) {
    std::thread worker([&] {
        base::set_current_thread_name("halvern-watcher");
        auto post = shell_post(&app->handle());
        post_shield_look(*s.capture, &app->handle(), true, "state watcher", post);
        post_shield_look(*s.capture, &app->handle(), false, "state watcher", post);
        post_shield_look(*s.capture, &app->handle(), true, "state watcher", post);
    });
    worker.join();
    EXPECT_EQ(logs->containing("a look waits on the main thread already; it takes this word").size(), 2u);
    EXPECT_EQ(state(), ShieldState::unknown);
    app->turn_for_tests();
    EXPECT_EQ(state(), ShieldState::excluded);
    EXPECT_EQ(calls(), (std::vector<std::uint32_t>{kExclude}));
    EXPECT_FALSE(s.capture->look_pending.load());
}

TEST_F(Shield, AFailedHandOverIsSaidOnceUntilOneSucceeds) {
    bool refuse = true;
    PostLook post = [&](std::function<void()> work) -> base::Result<void> {
        if (refuse) return base::fail("the event loop has ended");
        return app->handle().run_on_main_thread(std::move(work));
    };
    post_shield_look(*s.capture, &app->handle(), true, "w", post);
    post_shield_look(*s.capture, &app->handle(), true, "w", post);
    EXPECT_EQ(logs->containing("its look not handed to the main thread (the event loop has ended)").size(), 1u);
    refuse = false;
    post_shield_look(*s.capture, &app->handle(), true, "w", post);
    EXPECT_EQ(logs->count("pairing shield: the main thread takes its looks again"), 1u);
    app->turn_for_tests();
    EXPECT_EQ(state(), ShieldState::excluded);
}

TEST_F(Shield, ALookWithoutAGuardOrAMainWindowDoesNothing) {
    commands::testing::States bare;
    auto plain = commands::testing::headless_app(bare);  // no windows
    set_pairing_shield(*bare.capture, &plain.handle(), true, "why");
    EXPECT_EQ(logs->find(log::Level::Trace, "pairing shield: no main window").size(), 1u);
    run_shield_look(nullptr, "why");
    EXPECT_EQ(logs->count("pairing shield: no guard for the main thread's look"), 1u);
}

}  // namespace
}  // namespace halvern::app::capture_guard
