// The updater's set-up: each gate that turns updates off, the status at
// start from check.json, the manifest address rules and the first check's
// draw; and the four commands over a headless shell.

#include <stdlib.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/src/owner/commands/tests/command_fixture.hpp"
#include "app/src/updater/start/commands.hpp"
#include "app/src/updater/start/start_updater.hpp"
#include "app/src/updater/start/watchdog_timeout_swap.hpp"
#include "app/src/updater/state/last_check.hpp"
#include "app/src/updater/state/update_state.hpp"
#include "app/src/updater/task/tests/run_all.hpp"
#include "base/log/capture_sink.hpp"
#include "base/runtime/manual_runtime.hpp"
#include "core/state/config/server_hosts.hpp"
#include "core/state/records/agent_events/queue.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::app::updater {
namespace {

class NoSwap final : public setup::services::ExeSwap {
public:
    setup::services::SwapOutcome swap_exe(setup::services::SwapRequest) override {
        return {setup::services::SwapOutcome::NotApplied{true, "a test"}, std::nullopt};
    }
};

class FixedRandom final : public base::RandomSource {
public:
    explicit FixedRandom(std::uint8_t b) : byte(b) {}
    base::Result<void> fill(std::span<std::uint8_t> out) override {
        std::fill(out.begin(), out.end(), byte);
        return {};
    }
    std::uint8_t byte;
};

// A key text the parser accepts: a minisign public key file, base64.
std::string usable_key_text() {
    std::string blob = "Ed";
    blob += std::string(8, '\x01');
    blob += std::string(32, '\x02');
    auto b64 = [](const std::string& in) {
        static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        std::size_t i = 0;
        for (; i + 2 < in.size(); i += 3) {
            unsigned n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                         static_cast<unsigned char>(in[i + 2]);
            out += {t[(n >> 18) & 63], t[(n >> 12) & 63], t[(n >> 6) & 63], t[n & 63]};
        }
        if (in.size() - i == 1) {
            unsigned n = static_cast<unsigned char>(in[i]) << 16;
            out += {t[(n >> 18) & 63], t[(n >> 12) & 63], '=', '='};
        } else if (in.size() - i == 2) {
            unsigned n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
            out += {t[(n >> 18) & 63], t[(n >> 12) & 63], t[(n >> 6) & 63], '='};
        }
        return out;
    };
    return "# a test key\n" + b64("untrusted comment: minisign public key 0101010101010101\n" + b64(blob) + "\n") + "\n";
}

struct StartRig {
    log::ScopedCapture logs;
    platform::TempDir dir;
    platform::FakeEnvironment env;
    commands::testing::States states;
    FixedRandom random{0};
    core::build_info::BuildInfo build;
    LaunchMode launch = NormalLaunch{};
    // Last, so it ends first: its blocking jobs (the settling clean-up
    // among them) read the folder, the environment and the states above.
    base::rt::ManualRuntime sim;

    StartRig() {
        env.set("LOCALAPPDATA", dir.path().string());
        build.version = "0.1.0";
        build.channel = core::build_info::BuildChannel::Release;
    }
    UpdaterStart start(bool with_swap = true, std::optional<std::string> key = usable_key_text()) {
        UpdaterStart s;
        s.executor = sim.executor();
        s.blocking = &sim.blocking();
        s.timers = &sim.timers();
        s.random = &random;
        s.env = &env;
        if (with_swap) s.swap = std::make_shared<NoSwap>();
        s.test_key_text = std::move(key);
        return s;
    }
    std::shared_ptr<UpdaterHandle> run(UpdaterStart s) {
        auto h = start_updater(nullptr, states.control, build, launch, std::move(s));
        sim.run_until_idle();
        return h;
    }
    fs::path updates() const { return dir.path() / "Halvern" / "updates"; }
};

TEST(UpdaterSetUp, EachGateTurnsUpdatesOffWithItsLine) {
    struct Row {
        const char* name;
        std::function<void(StartRig&, UpdaterStart&)> change;
        Unavailable why;
        const char* line;
        bool folder;
        bool settles;  // the settling task runs all the same
    };
    const std::vector<Row> rows = {
        {"a development build",
         [](StartRig& u, UpdaterStart& s) {
             u.build.channel = core::build_info::BuildChannel::Dev;
             s.test_key_text.reset();
         },
         Unavailable::Dev, "updates: off in a development build", false, false},
        {"a version that is not SemVer", [](StartRig& u, UpdaterStart&) { u.build.version = "1.2"; }, Unavailable::Off,
         "updates: off, this build's version is not SemVer: ", false, false},
        {"no local application data folder",
         [](StartRig& u, UpdaterStart&) {
             u.env.unset("LOCALAPPDATA");
             u.env.unset("XDG_DATA_HOME");
             u.env.unset("HOME");
         },
         Unavailable::Off, "updates: off, no updates folder: ", false, false},
        {"no key line", [](StartRig&, UpdaterStart& s) { s.test_key_text = "# nothing yet\n\n"; }, Unavailable::Off,
         "updates: off, updater.pub has no key yet", true, true},
        {"an unusable key", [](StartRig&, UpdaterStart& s) { s.test_key_text = "%%%"; }, Unavailable::Off,
         "updates: off, updater.pub holds no usable key: ", true, true},
        {"no exe swap", [](StartRig&, UpdaterStart& s) { s.swap.reset(); }, Unavailable::Off,
         "updates: off, no exe swap in this build to install an update with", true, true},
        {"the backup copy, in another letter case",
         [](StartRig& u, UpdaterStart& s) {
             s.own_exe = [p = u.dir.path() / "HALVERN" / "Updates" / "previous" / "halvern_app"] {
                 return base::Result<fs::path>(p);
             };
         },
         Unavailable::Off, "updates: off, this is the backup copy running", true, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        StartRig u;
        auto s = u.start();
        r.change(u, s);
        auto h = u.run(std::move(s));
        testing::run_all(u.sim);
        EXPECT_EQ(h->unavailable, r.why);
        EXPECT_FALSE(h->requests);
        EXPECT_EQ(h->status->copy().seq, 0u);
        EXPECT_EQ(u.logs->containing(r.line).size(), 1u);
        EXPECT_EQ(fs::exists(u.updates()), r.folder);
        EXPECT_EQ(u.logs->count("updates: no probation and nothing to verify; the health watcher stops"),
                  r.settles ? 1u : 0u);
        EXPECT_EQ(u.logs->count("updates: checks scheduled"), 0u);
        // The key's line comes first, in every build.
        auto records = u.logs->records();
        auto first = std::find_if(records.begin(), records.end(),
                                  [](const log::Record& rec) { return rec.message.starts_with("updates: "); });
        ASSERT_NE(first, records.end());
        EXPECT_TRUE(first->message.starts_with("updates: production signing key (updater.pub), key id ")) << first->message;
    }
}

TEST(UpdaterSetUp, TheBackupCopyIsTheOneInsideTheUpdatesFolder) {
    const fs::path updates = "/home/u/.local/share/Halvern/updates";
    EXPECT_TRUE(runs_from_updates_folder("/home/u/.local/share/Halvern/updates/previous/halvern_app", updates));
    EXPECT_TRUE(runs_from_updates_folder("/home/u/.local/share/halvern/UPDATES/previous/halvern_app", updates));
    EXPECT_FALSE(runs_from_updates_folder("/home/u/.local/share/Halvern/updates-old/halvern_app", updates));
    EXPECT_FALSE(runs_from_updates_folder("/home/u/.local/share/Halvern/updates", updates));
    EXPECT_FALSE(runs_from_updates_folder("/opt/halvern/halvern_app", updates));
}

TEST(UpdaterSetUp, OnWithTheStatusAtStartFromTheLastCheck) {
    struct Row {
        LaunchMode launch;
        std::optional<LastCheck> last;
        bool up_to_date;
        bool updated;
    };
    const std::vector<Row> rows = {
        {NormalLaunch{}, std::nullopt, false, false},
        {NormalLaunch{}, LastCheck{1700, "0.1.0", std::nullopt, true}, true, false},
        {NormalLaunch{}, LastCheck{1700, "0.0.9", std::nullopt, true}, false, false},
        {AfterUpdateLaunch{5, false}, LastCheck{1700, "0.1.0", std::nullopt, true}, false, true},
    };
    for (const auto& r : rows) {
        StartRig u;
        fs::create_directories(u.updates());
        if (r.last) {
            ASSERT_TRUE(write_last_check(u.updates(), *r.last));
        }
        u.launch = r.launch;
        auto h = u.run(u.start());
        ASSERT_TRUE(h->requests);
        EXPECT_FALSE(h->unavailable);
        auto record = h->status->copy();
        EXPECT_EQ(record.seq, 1u);
        EXPECT_EQ(std::holds_alternative<phase::UpToDate>(record.phase), r.up_to_date);
        EXPECT_EQ(record.checked_at_ms.has_value(), r.up_to_date);
        EXPECT_EQ(record.updated, r.updated);
        auto scheduled = u.logs->find(log::Level::Info, "updates: checks scheduled");
        ASSERT_EQ(scheduled.size(), 1u);
        EXPECT_EQ(scheduled[0].field_text("first_check_s"), "5");
        EXPECT_EQ(scheduled[0].field_text("every_h"), "6");
        EXPECT_EQ(u.logs->count("updates: on"), 1u);
    }
}

TEST(UpdaterSetUp, ADamagedCheckJsonIsAWarning) {
    StartRig u;
    fs::create_directories(u.updates());
    std::ofstream(u.updates() / "check.json") << "{";
    auto h = u.run(u.start());
    EXPECT_TRUE(h->requests);
    EXPECT_EQ(u.logs->containing("; the last check is taken as unknown").size(), 1u);
}

TEST(UpdaterSetUp, TheFirstCheckIsFiveToFifteenSeconds) {
    FixedRandom zero(0), ones(0xFF);
    EXPECT_EQ(first_check_delay_s(zero), 5u);
    EXPECT_EQ(first_check_delay_s(ones), 7u);  // (2^128 - 1) mod 11 = 2
}

TEST(UpdaterSetUp, TheManifestAddressRules) {
    const std::string host(core::production_host());
    const std::string fallback = "https://" + host + "/download/latest.json";
    struct Row {
        std::string value;
        std::string address;
        std::string line;
    };
    const std::vector<Row> rows = {
        {"   ", fallback, "updates: no HALVERN_UPDATE_ENDPOINT; the default manifest address"},
        {"https://" + host + "/download/beta.json", "https://" + host + "/download/beta.json",
         "updates: manifest address overridden by HALVERN_UPDATE_ENDPOINT"},
        {"https://" + host + "/download/a%2Eb/latest.json", fallback, "carries an encoded dot, slash or backslash"},
        {"https://" + host + "/DOWNLOAD/latest.json", fallback, "is not under /download/"},
        {"http://" + host + "/download/latest.json", fallback, "http: is not https"},
        {"nota url", fallback, "ignored (not a URL: "},
    };
    for (const auto& r : rows) {
        log::ScopedCapture logs;
        platform::FakeEnvironment env{{"HALVERN_UPDATE_ENDPOINT", r.value}};
        EXPECT_EQ(manifest_address(env), r.address) << r.value;
        EXPECT_EQ(logs->containing(r.line).size(), 1u) << r.value;
    }
    // A refused value's shown form never holds its credentials.
    const std::vector<Row> secret = {
        {"https://me:secret@" + host + "/download/latest.json",
         "\"https://" + host + "/download/latest.json (credentials not shown)\"", "carries credentials"},
        {"me@secret@nowhere", "\"(credentials not shown)@nowhere\"", "not a URL"},
    };
    for (const auto& r : secret) {
        log::ScopedCapture logs;
        platform::FakeEnvironment env{{"HALVERN_UPDATE_ENDPOINT", r.value}};
        EXPECT_EQ(manifest_address(env), fallback);
        auto refused = logs->containing("HALVERN_UPDATE_ENDPOINT ignored (");
        ASSERT_EQ(refused.size(), 1u) << r.value;
        EXPECT_NE(refused[0].message.find(r.line), std::string::npos) << refused[0].message;
        EXPECT_EQ(refused[0].field_text("value"), r.address);
        EXPECT_EQ(refused[0].message.find("secret"), std::string::npos) << refused[0].message;
    }
}

// The four commands over a headless app that manages the agent's control
// and an updater handle whose requests the test reads.
struct CommandRig {
    commands::testing::States s;
    std::shared_ptr<UpdaterHandle> handle = std::make_shared<UpdaterHandle>();
    std::pair<base::rt::Sender<UpdateRequest>, base::rt::Receiver<UpdateRequest>> channel =
        base::rt::unbounded_channel<UpdateRequest>();
    base::rt::Receiver<UpdateRequest>& rx = channel.second;
    std::optional<platform::shell::App> app;
    commands::Dispatcher d;

    explicit CommandRig(std::optional<fs::path> config, bool auto_update = true) {
        {
            std::lock_guard lock(s.control->settings->mutex);
            s.control->settings->settings.path = std::move(config);
            s.control->settings->settings.config.auto_update = auto_update;
        }
        handle->version = "0.1.0";
        handle->requests = channel.first;
        ::setenv("HALVERN_SHELL", "headless", 1);
        platform::shell::Builder builder;
        builder.manage(s.control);
        builder.manage(handle);
        auto built = builder.build(platform::shell::Context{});
        EXPECT_TRUE(built);
        if (built) app.emplace(std::move(*built));
        register_update_commands(d);
    }
    std::string call(const std::string& command, const std::string& args) {
        auto answers = std::make_shared<commands::testing::Answers>();
        auto c = commands::testing::make_call(command, args, answers);
        EXPECT_TRUE(d.dispatch_command(app->handle(), c));
        return answers->got.at(0);
    }
};

TEST(UpdateCommands, TheFourCommandsReadTheStatusAndSendRequests) {
    platform::TempDir dir;
    CommandRig rig(dir.path() / "config.json");
    auto& handle = rig.handle;
    auto& rx = rig.rx;
    auto call = [&](const std::string& command, const std::string& args) { return rig.call(command, args); };
    log::ScopedCapture logs;
    EXPECT_EQ(call("get_update_status", "{}"),
              R"({"ok":{"version":"0.1.0","unavailable":null,"auto":true,"state":"idle","latest":null,"action":"check",)"
              R"("busy":false,"progress":null,"checked_at_ms":null,"updated":false,"seq":0}})");
    EXPECT_EQ(call("check_for_updates", "{}"), R"({"ok":null})");
    EXPECT_EQ(call("apply_update", "{}"), R"({"ok":null})");
    EXPECT_EQ(call("set_auto_update", R"({"enabled":false})"), R"({"ok":null})");
    EXPECT_EQ(request_text(*rx.try_recv()), "Check");
    EXPECT_EQ(request_text(*rx.try_recv()), "ApplyNow");
    EXPECT_EQ(request_text(*rx.try_recv()), "AutoChanged(false)");
    EXPECT_EQ(logs->count("owner pressed «Проверить» (updates)"), 1u);
    std::ifstream saved(dir.path() / "config.json");
    std::string text((std::istreambuf_iterator<char>(saved)), {});
    EXPECT_NE(text.find("\"auto_update\": false"), std::string::npos);
    // Off: the two requests fail; the setting is still saved.
    handle->requests.reset();
    handle->unavailable = Unavailable::Off;
    EXPECT_EQ(call("check_for_updates", "{}"), R"({"error":"updates are not available in this build"})");
    EXPECT_EQ(call("set_auto_update", R"({"enabled":true})"), R"({"ok":null})");
    EXPECT_NE(call("get_update_status", "{}").find(R"("unavailable":"off","auto":true,"state":"idle","latest":null,"action":null)"),
              std::string::npos);
}

TEST(UpdateCommands, SetAutoUpdateAlwaysLogsSavesAndTellsTheLoopAndRecordsOnlyAChange) {
    // This test alone installs the process's event queue.
    auto queue = std::make_shared<core::agent_events::AgentEventQueue>(std::nullopt, core::agent_events::QueueOptions{});
    core::agent_events::install_agent_event_queue(queue);
    auto queued = [&] {
        std::lock_guard lock(queue->mutex);
        return queue->events.size();
    };
    platform::TempDir dir;
    std::ofstream(dir.path() / "a-file") << "x";
    struct Row {
        const char* name;
        bool before;
        bool enabled;
        bool writable;
        std::size_t events;
    };
    const Row rows[] = {
        {"the value already set", true, true, true, 0},
        {"changed", true, false, true, 1},
        {"changed, config.json not writable", false, true, false, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path config = row.writable ? dir.path() / "config.json" : dir.path() / "a-file" / "config.json";
        CommandRig rig(config, row.before);
        const std::size_t events_before = queued();
        log::ScopedCapture logs;
        const std::string answer =
            rig.call("set_auto_update", fmt::format(R"({{"enabled":{}}})", row.enabled ? "true" : "false"));
        const auto changed = logs->find(log::Level::Info, "automatic updates changed from Settings");
        ASSERT_EQ(changed.size(), 1u);
        EXPECT_EQ(changed[0].field_text("from"), row.before ? "true" : "false");
        EXPECT_EQ(changed[0].field_text("to"), row.enabled ? "true" : "false");
        EXPECT_EQ(queued() - events_before, row.events);
        auto told = rig.rx.try_recv();
        ASSERT_TRUE(told);
        EXPECT_EQ(request_text(*told), row.enabled ? "AutoChanged(true)" : "AutoChanged(false)");
        {
            std::lock_guard lock(rig.s.control->settings->mutex);
            EXPECT_EQ(rig.s.control->settings->settings.config.auto_update, row.enabled);  // in force either way
        }
        if (row.writable) {
            EXPECT_EQ(answer, R"({"ok":null})");
            std::ifstream saved(config);
            std::string text((std::istreambuf_iterator<char>(saved)), {});
            EXPECT_NE(text.find(row.enabled ? "\"auto_update\": true" : "\"auto_update\": false"), std::string::npos);
        } else {
            EXPECT_TRUE(answer.starts_with(R"({"error":)")) << answer;
            EXPECT_EQ(logs->containing("automatic updates choice not saved to config.json: ").size(), 1u);
        }
    }
}

TEST(WatchdogTimeoutSetting, ReadWithinTheWatchdogsBounds) {
    struct Row {
        const char* text;
        std::optional<std::int64_t> seconds;
        const char* error;
    };
    const Row rows[] = {
        {"30", 30, ""},
        {"1800", 1800, ""},
        {"29", std::nullopt, "29 s is outside 30..=1800 seconds"},
        {"1801", std::nullopt, "1801 s is outside 30..=1800 seconds"},
        {"3O", std::nullopt, "\"3O\" is not a number of seconds"},
        {" 30", std::nullopt, "\" 30\" is not a number of seconds"},
        {"-30", std::nullopt, "\"-30\" is not a number of seconds"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        auto got = read_watchdog_timeout(row.text);
        if (row.seconds) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(got->count(), *row.seconds);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), row.error);
        }
    }

}

}  // namespace
}  // namespace halvern::app::updater
