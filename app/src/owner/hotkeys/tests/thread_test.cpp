// The hotkey thread on the scripted desk: its registration passes, the
// capture lift and its one timer, the presses and their toasts, and the
// hand-offs before it runs and after it ended.

#include <gtest/gtest.h>

#include "app/src/owner/hotkeys/tests/hotkey_rig.hpp"
#include "app/src/owner/hotkeys/view.hpp"
#include "base/log/capture_sink.hpp"

namespace halvern::app::hotkeys {
namespace {

using testing::Rig;
using Kind = platform::hotkeys::QueueMessage::Kind;
namespace oh = core::owner_hotkeys;
using Registered = std::map<std::uint32_t, std::pair<std::uint32_t, std::uint16_t>>;

TEST(HotkeyThread, TheFirstPassRegistersWhatTheHandleHoldsAndHandsTheListOn) {
    log::ScopedCapture logs;
    Rig rig;
    // Stored before the thread ran: the first pass picks it up.
    apply_hotkeys(*rig.hotkeys->thread, BindingPair{oh::KeyCombo{"KeyK", true, true}, oh::default_hotkey(HotkeyAction::Pause)},
                  Capture::Unchanged, "set", false);
    EXPECT_EQ(logs->count("hotkeys: the thread has not started; it applies this as it starts"), 1u);
    rig.start();
    EXPECT_EQ(rig.registered(), (Registered{{1, {0x4003, 0x4B}}, {2, {0x4006, 0x72}}}));
    const auto held = rig.held();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].vk, 0x4B);
    EXPECT_EQ(held[0].modifiers, 3);
    EXPECT_EQ(held[1].action, 1);
    EXPECT_EQ(logs->find(kWinTarget, "hotkeys: listening (window open, hidden or in the tray)").size(), 1u);
    EXPECT_NE(rig.hotkeys->thread->thread_id.load(), 0u);

    // Its end unregisters and empties the list; the id stays, so a later
    // hand-off fails to post.
    const auto id = rig.hotkeys->thread->thread_id.load();
    rig.stop();
    EXPECT_TRUE(rig.registered().empty());
    EXPECT_TRUE(rig.held().empty());
    EXPECT_EQ(rig.hotkeys->thread->thread_id.load(), id);
    apply_hotkeys(*rig.hotkeys->thread, std::nullopt, Capture::Unchanged, "set", true);
    EXPECT_EQ(logs->containing("hotkeys: the change was not handed to the hotkey thread: ").size(), 1u);
}

TEST(HotkeyThread, AHandOffThatIsNotConfirmedIsWaitedForHalfASecondAtMost) {
    // A thread that takes the post and never runs the pass.
    struct Deaf final : platform::hotkeys::PostTarget {
        void post(platform::hotkeys::PostKind) override {}
    };
    auto deaf = std::make_shared<Deaf>();
    const auto id = platform::hotkeys::file_post_target(deaf);
    log::ScopedCapture logs;
    Rig rig;
    rig.hotkeys->thread->thread_id = id;
    const auto began = std::chrono::steady_clock::now();
    apply_hotkeys(*rig.hotkeys->thread, std::nullopt, Capture::On, "capture", true);
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500));
    auto warned = logs->find(kTarget,
                             "hotkeys: the hotkey thread did not confirm the change (timed out); the answer says the "
                             "last known registration");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field_text("wait_ms"), "500");
    EXPECT_EQ(warned[0].field_text("why"), "capture");
    // What was handed stays for the next pass.
    {
        std::lock_guard lock(rig.hotkeys->thread->pending_mutex);
        EXPECT_TRUE(rig.hotkeys->thread->pending.capture);
    }
    // Without a wait the caller returns at once and nothing is said.
    apply_hotkeys(*rig.hotkeys->thread, std::nullopt, Capture::Off, "window hidden during a capture", false);
    EXPECT_EQ(logs->containing("did not confirm").size(), 1u);
    platform::hotkeys::unfile_post_target(id);
}

TEST(HotkeyThread, ARefusedOrUnmappedCombinationIsInUseUntilAPassRegistersIt) {
    log::ScopedCapture logs;
    Rig rig;
    rig.desk->held_elsewhere.insert({2, 0x72});  // another program holds Ctrl+F3
    rig.start();
    EXPECT_EQ(rig.registered(), (Registered{{2, {0x4006, 0x72}}}));
    auto refused = logs->containing("hotkeys: Windows refused the combination (");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].target, kWinTarget);
    EXPECT_EQ(refused[0].field_text("hresult"), "-2147023487");  // 0x80070581
    // Held back exactly what the owner holds.
    ASSERT_EQ(rig.held().size(), 1u);
    EXPECT_EQ(rig.held()[0].action, 1);
    EXPECT_EQ(hotkey_view(*rig.hotkeys, {}),
              R"({"end_session":{"label":"Ctrl+F3","is_default":true,"state":"in_use"},)"
              R"("pause":{"label":"Ctrl+Shift+F3","is_default":true,"state":"ok"}})");

    // Released elsewhere: the retry registers it.
    {
        std::lock_guard lock(rig.desk->mutex);
        rig.desk->held_elsewhere.clear();
    }
    rig.apply(std::nullopt, Capture::Unchanged, "retry in use");
    EXPECT_EQ(rig.registered().size(), 2u);
    EXPECT_EQ(logs->count("hotkeys: applied by the hotkey thread"), 1u);
    EXPECT_NE(hotkey_view(*rig.hotkeys, {}).find(R"("state":"ok"},"pause")"), std::string::npos);

    // A key the layout in front does not map is not registered.
    rig.keys->erase("F3");
    rig.apply(std::nullopt, Capture::Unchanged, "window");
    EXPECT_TRUE(rig.registered().empty());
    EXPECT_EQ(logs->count("hotkeys: the combination's key has no virtual key; not registered"), 2u);
    EXPECT_EQ(hotkey_view(*rig.hotkeys, {}).find(R"("state":"ok")"), std::string::npos);
}

TEST(HotkeyThread, ACaptureLiftsForOneTimerFromTheFirstLift) {
    log::ScopedCapture logs;
    Rig rig;
    rig.start();
    rig.apply(std::nullopt, Capture::On, "capture");
    rig.apply(std::nullopt, Capture::On, "capture");
    // A change during the capture is stored, and lifted again.
    rig.apply(BindingPair{oh::KeyCombo{"KeyK", true}, std::nullopt}, Capture::Unchanged, "set");
    EXPECT_TRUE(rig.registered().empty());
    EXPECT_TRUE(rig.held().empty());
    std::uint32_t timer = 0;
    {
        std::lock_guard lock(rig.desk->mutex);
        EXPECT_EQ(rig.desk->timers_set, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(60'000)}));
        ASSERT_EQ(rig.desk->timers_running.size(), 1u);
        timer = *rig.desk->timers_running.begin();
    }
    EXPECT_EQ(logs->count("hotkeys: lifted for a capture in Settings"), 3u);

    // A foreign timer changes nothing; the capture's own brings the hotkeys back.
    rig.deliver(Kind::Timer, timer + 7);
    EXPECT_TRUE(rig.registered().empty());
    rig.deliver(Kind::Timer, timer);
    EXPECT_EQ(logs->count("hotkeys: a capture in Settings ran past its limit; the hotkeys are back"), 1u);
    EXPECT_EQ(rig.registered(), (Registered{{1, {0x4002, 0x4B}}}));
    {
        std::lock_guard lock(rig.hotkeys->thread->pending_mutex);
        EXPECT_FALSE(rig.hotkeys->thread->pending.capture);
    }
    {
        std::lock_guard lock(rig.desk->mutex);
        EXPECT_TRUE(rig.desk->timers_running.empty());
    }
    // A tick still queued after the capture ended finds no timer: another message.
    rig.deliver(Kind::Timer, timer);
    EXPECT_EQ(logs->count("hotkeys: another thread message"), 2u);

    // The window hidden during a capture ends it without waiting; with none running it does nothing.
    rig.apply(std::nullopt, Capture::On, "capture");
    end_capture_on_hide(*rig.hotkeys);
    rig.desk->wait_idle();
    EXPECT_EQ(rig.registered().size(), 1u);
    end_capture_on_hide(*rig.hotkeys);
    EXPECT_EQ(logs->count("hotkeys: capture ended by itself: the window was hidden"), 1u);
}

TEST(HotkeyThread, APressSendsItsCommandAndItsToast) {
    struct Row {
        const char* name;
        std::uint32_t id;
        int connected, connecting;
        bool paused;
        const char* outcome;
        const char* command;  // "", "EndSessions", "KillSwitch"
        const char* toast;    // "" for none
    };
    const Row rows[] = {
        {"a connected viewer", 1, 1, 0, false, "EndSessions", "EndSessions", ""},
        {"only a viewer connecting", 1, 0, 1, false, "NothingToEnd", "EndSessions", "No active sessions"},
        {"pause", 2, 1, 0, false, "Pause", "KillSwitch", "Access paused"},
        {"pause while paused", 2, 0, 0, true, "AlreadyPaused", "", "Access already paused"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        log::ScopedCapture logs;
        Rig rig;
        rig.start();
        rig.sessions(row.connected, row.connecting, row.paused);
        rig.deliver(Kind::Hotkey, row.id);
        auto taken = rig.taken();
        if (std::string(row.command).empty()) {
            EXPECT_TRUE(taken.empty());
        } else {
            ASSERT_EQ(taken.size(), 1u);
            EXPECT_EQ(taken[0].step_name(), std::string(row.command) == "EndSessions" ? "end_sessions" : "kill_switch");
        }
        if (std::string(row.toast).empty()) {
            EXPECT_TRUE(rig.toasts.empty());
        } else {
            ASSERT_EQ(rig.toasts.size(), 1u);
            EXPECT_EQ(rig.toasts[0].title, row.toast);
        }
        auto pressed = logs->find(kTarget, "hotkey pressed");
        ASSERT_EQ(pressed.size(), 1u);
        EXPECT_EQ(pressed[0].field_text("outcome"), row.outcome);
    }
}

TEST(HotkeyThread, ToastsSpeakTheStartLanguageAndStrayPressesChangeNothing) {
    log::ScopedCapture logs;
    Rig rig;
    rig.start(i18n::Locale::Ru);
    rig.deliver(Kind::Hotkey, 2);
    ASSERT_EQ(rig.toasts.size(), 1u);
    EXPECT_EQ(rig.toasts[0].title, "Доступ приостановлен");
    EXPECT_EQ(rig.toasts[0].body, "Нажми «Возобновить» в окне Halvern или в трее");
    (void)rig.taken();

    rig.deliver(Kind::Hotkey, 3);
    EXPECT_EQ(logs->count("hotkeys: WM_HOTKEY for no id of ours"), 1u);
    rig.with_agent = false;
    rig.deliver(Kind::Hotkey, 1);
    EXPECT_EQ(logs->count("hotkey: fired, but the agent is not running"), 1u);
    EXPECT_TRUE(rig.taken().empty());
    EXPECT_EQ(rig.toasts.size(), 1u);
}

TEST(HotkeyThread, BothOffRegistersNothingAndAFailedWaitEndsTheThread) {
    log::ScopedCapture logs;
    core::config::HotkeysConfig off{core::config::HotkeySetting::off(), core::config::HotkeySetting::off()};
    Rig rig(off);
    rig.start();
    EXPECT_TRUE(rig.registered().empty());
    EXPECT_EQ(logs->count("hotkeys: viewers' presses of these combinations are held back from now on"), 3u);
    EXPECT_EQ(hotkey_view(*rig.hotkeys, off),
              R"({"end_session":{"label":null,"is_default":false,"state":"off"},)"
              R"("pause":{"label":null,"is_default":false,"state":"off"}})");
    rig.desk->push({Kind::Failure, 0, "broken"});
    rig.thread.join();
    EXPECT_EQ(logs->count("hotkeys: GetMessageW failed (broken); the hotkey thread ends, no hotkeys"), 1u);
}

TEST(HotkeyThread, AQueueThatCannotOpenMeansNoHotkeysThisRun) {
    log::ScopedCapture logs;
    Rig rig;
    start_hotkey_thread(rig.hotkeys, rig.outlets, i18n::Locale::En,
                        [] { return base::Result<std::unique_ptr<platform::hotkeys::HotkeyQueue>>(base::fail("no display")); },
                        [](std::string, std::function<void()> body) -> base::Result<void> {
                            body();
                            return {};
                        });
    EXPECT_EQ(logs->count("hotkeys: the hotkey thread did not start (no display): no hotkeys this run"), 1u);
    EXPECT_EQ(rig.hotkeys->thread->thread_id.load(), 0u);
}

TEST(HotkeyView, LabelsFollowTheLayoutInFront) {
    Rig rig;
    (*rig.keys)["KeyQ"] = 0x41;  // a French layout: the key types A
    (*rig.keys)["Digit7"] = 0x37;
    (*rig.keys)["F24"] = 0x87;
    const std::pair<oh::KeyCombo, const char*> rows[] = {
        {{"KeyQ", true}, "Ctrl+A"},
        {{"Digit7", false, true}, "Alt+7"},
        {{"F24", false, false, true}, "Shift+F24"},
        {{"F3", true, true, true, true}, "Ctrl+Alt+Shift+Win+F3"},
        {{"KeyZ", true}, "Ctrl+Z"},
        {{"Digit0", true}, "Ctrl+0"},
        {{"NumpadAdd", true}, "Ctrl+Num Add"},
        {{"ArrowLeft", true}, "Ctrl+Left"},
        {{"Escape", true}, "Ctrl+Esc"},
        {{"Delete", true}, "Ctrl+Del"},
        {{"Insert", true}, "Ctrl+Ins"},
        {{"PageUp", true}, "Ctrl+PgUp"},
        {{"PageDown", true}, "Ctrl+PgDn"},
        {{"Space", true}, "Ctrl+Space"},
    };
    for (const auto& [combo, label] : rows) EXPECT_EQ(hotkey_label(*rig.hotkeys, combo), label) << combo.code;
}

}  // namespace
}  // namespace halvern::app::hotkeys
