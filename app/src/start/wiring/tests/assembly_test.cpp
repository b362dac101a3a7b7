#include <gtest/gtest.h>

#include <cstdlib>

#include "app/src/start/startup/access_cache.hpp"
#include "app/src/start/wiring/assembly.hpp"
#include "base/log/capture_sink.hpp"
#include "core/state/config/data_dir.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::app::startup {
namespace {

TEST(Assembly, TimerPolicy) {
    struct Case {
        std::optional<std::string> value;
        bool raise;
        std::uint32_t period;
        std::string source;
        bool warned;
    };
    const Case cases[] = {
        {std::nullopt, true, 1, "default", false},
        {"   ", true, 1, "default", false},
        {" Off ", false, 1, "HALVERN_TIMER_RESOLUTION=Off", false},
        {"system", false, 1, "HALVERN_TIMER_RESOLUTION=system", false},
        {"4ms", true, 4, "HALVERN_TIMER_RESOLUTION=4ms", false},
        {"+15", true, 15, "HALVERN_TIMER_RESOLUTION=+15", false},
        {"16", true, 1, "HALVERN_TIMER_RESOLUTION=16", true},
        {"fast", true, 1, "HALVERN_TIMER_RESOLUTION=fast", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        platform::FakeEnvironment env;
        if (c.value) env.set("HALVERN_TIMER_RESOLUTION", *c.value);
        auto p = read_timer_policy(env);
        EXPECT_EQ(p.raise, c.raise);
        EXPECT_EQ(p.period_ms, c.period);
        EXPECT_EQ(p.source, c.source);
        EXPECT_EQ(p.warning.has_value(), c.warned);
    }
    EXPECT_EQ(*read_timer_policy(platform::FakeEnvironment{{"HALVERN_TIMER_RESOLUTION", "16"}}).warning,
              "HALVERN_TIMER_RESOLUTION=16 is not off or a period of 1-15 ms; using 1 ms");
}

TEST(Assembly, TheCalibrationSwitchIsExactlyOne) {
    EXPECT_FALSE(read_calibration_switch(platform::FakeEnvironment{}));
    for (const char* value : {"1", "true", "yes", "0", "01", "11", "1 ", " 1", ""}) {
        EXPECT_EQ(read_calibration_switch(platform::FakeEnvironment{{"HALVERN_CALIBRATE", value}}),
                  std::string_view(value) == "1")
            << '"' << value << '"';
    }
}

TEST(Assembly, TimerStepOptsOutOnlyWhenRaising) {
    log::ScopedCapture logs;
    platform::SimProcessSetup setup;
    timer_resolution_step(TimerPolicy{false, 1, "HALVERN_TIMER_RESOLUTION=off", {}}, setup);
    EXPECT_EQ(setup.throttling_calls, 0);
    setup.throttling_error = "Access is denied. (os error 5)";
    timer_resolution_step(TimerPolicy{}, setup);
    EXPECT_EQ(setup.throttling_calls, 1);
    auto raised = logs->containing("timer resolution: raised to period_ms");
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].field_text("hidden_window_throttling"), "error: Access is denied. (os error 5)");
    EXPECT_EQ(logs->containing("timer resolution: could not opt out of Windows 11's throttling").size(), 1u);
}

// The orchestrator's parts in their order, the hotkeys and the hello.
TEST(Assembly, TheOrchestratorsPartsInOrder) {
    platform::TempDir appdata;
    ::setenv("APPDATA", appdata.path().c_str(), 1);
    core::config::Config config;
    config.device_id = "3f2c1d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
    config.server_url = "wss://api.halvern.app/ws/agent";
    config.hotkeys.end_session = core::config::HotkeySetting::set("Ctrl+Nope+F3");
    config.hotkeys.pause = core::config::HotkeySetting::off();
    std::array<std::uint8_t, 32> seed{};
    auto identity = std::make_shared<const core::identity::DeviceIdentity>(*core::identity::DeviceIdentity::from_seed(seed));
    core::build_info::BuildInfo build;
    build.version = "1.4.2";
    build.test_signing_key = true;
    auto entry = std::make_shared<core::entry::ServerEntry>("wss://elsewhere.example/ws/agent", std::nullopt, nullptr,
                                                            base::system_clock());
    desktop::AccessCache access;
    access.cached = std::vector<desktop::CachedBinding>{};

    // A process in session 0 starts no watch.
    platform::SimDesktopSystem desktop;
    desktop.session = 0u;
    log::ScopedCapture logs;
    AssemblyInputs inputs;
    inputs.config = &config;
    inputs.data_dir = core::paths::data_dir();
    inputs.identity = identity;
    inputs.build = &build;
    inputs.entry = entry;
    inputs.access = &access;
    const auto inputs_backend = std::make_shared<SystemInput>();
    inputs.backend = inputs_backend;
    inputs.desktop = &desktop;
    inputs.start_thread = [](std::string, std::function<void()>) -> base::Result<void> { return {}; };
    inputs.router = std::make_shared<log_route::RouterShared>(log_route::RouterSettings{});
    inputs.calibrate = true;
    auto assembled = assemble_orchestrator(std::move(inputs));
    const auto& agent = *assembled.agent;
    EXPECT_EQ(agent.entry, entry);
    EXPECT_TRUE(agent.link.calibration) << "the connections' notice takes the program's switch";
    ASSERT_TRUE(agent.last_bindings);  // an empty list is a list
    EXPECT_TRUE(agent.last_bindings->empty());
    EXPECT_EQ(agent.link.user_agent, "Halvern/1.4.2 (dev; test-key)");
    EXPECT_EQ(agent.link.watcher, nullptr);
    EXPECT_EQ(logs->containing("secure desktop watch not started: this process runs in Windows' session 0").size(), 1u);
    EXPECT_TRUE(assembled.journal);
    EXPECT_EQ(agent.journal, assembled.journal);
    EXPECT_TRUE(agent.session_log);
    // The agent's handle keeps the whole assembly alive.
    EXPECT_EQ(assembled.agent.get(), &assembled.parts->agent);
    // A first run's viewer keys: an empty, healthy list in observe mode.
    EXPECT_TRUE(assembled.parts->keys.loaded());
    ASSERT_TRUE(assembled.parts->keys_at_attach);
    EXPECT_TRUE(assembled.parts->keys_at_attach->empty());
    EXPECT_FALSE(assembled.parts->strict);
    EXPECT_EQ(agent.key_store, assembled.parts->key_store.get());
    EXPECT_EQ(agent.mode_seen, core::agent::AdmissionMode::Observe);
    // The trusted devices' first view, of the list just read.
    EXPECT_EQ(assembled.parts->trusted.store, &assembled.parts->keys);
    auto view = assembled.parts->view.slot.subscribe().get();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->rev, 1u);
    EXPECT_FALSE(view->damage);
    EXPECT_FALSE(view->trusted_mode);
    EXPECT_EQ(assembled.hotkeys->thread->pending.end_session,
              (core::owner_hotkeys::KeyCombo{"F3", true, false, false, false}));
    EXPECT_FALSE(assembled.hotkeys->thread->pending.pause);
    // One filter of the owner's hotkeys, the sessions' and the window's.
    EXPECT_EQ(assembled.hotkeys->owner, assembled.parts->hotkey_filter);
    // One input backend, the one the sessions are injected with; nothing of
    // the desktop's input is opened at start.
    EXPECT_EQ(agent.injected->input.get(), static_cast<input::Injector*>(inputs_backend.get()));
    EXPECT_FALSE(assembled.parts->input->opened());

    std::vector<std::string> order;
    for (const auto& r : logs->records()) {
        if (r.target.starts_with("halvern_core::agent") || r.target == "halvern_core::trusted" ||
            r.target == "halvern_app_lib::hotkeys") {
            order.push_back(r.message);
        }
    }
    const std::vector<std::string> expected = {
        "connections not paused at start (config.json)",
        "signaling: the shared entry was built for another server address; its addresses are used",
        "access: the first list of this run is compared with the previous run's last",
        "signaling: the upgrade's User-Agent",
        "signaling: what agent_hello says of this build and process",
        "hw: the fingerprint is read once as the agent starts, for every hello",
        "clipboard sync: available to viewers that turn it on",
        "session log: each session's start and end are told as they happen",
        "connection journal: sessions, access and attempts on pause are kept",
        "trusted devices: the list is the orchestrator's",
        "trusted devices: view published",
        "device keys: the admission's mode at the list's attach (the sweeps compare with it)",
        "hotkeys: config.json has a combination this build cannot read; the default is used until the owner sets one",
        "owner hotkeys: viewers' presses of them are held back from every session",
    };
    EXPECT_EQ(order, expected);
}

}  // namespace
}  // namespace halvern::app::startup
