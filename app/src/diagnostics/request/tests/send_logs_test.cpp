// `send_logs` in the headless shell against the stand-in report endpoint:
// the window and one-at-a-time refusals, the answer's mapping, the caps and
// the one repacking after a 413 at the full cap.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "app/src/diagnostics/request/send_logs.hpp"
#include "app/src/diagnostics/zip/testing/zip_check.hpp"
#include "app/src/ground/window_state/window_state.hpp"
#include "app/src/logs/log_route/logging.hpp"
#include "base/log/capture_sink.hpp"
#include "base/runtime/runtime.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/state/config/identity.hpp"
#include "core/state/config/server_entry.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tools/devbackend/agent_server.hpp"

namespace halvern::app::diagnostics {
namespace {

using devbackend::ReportReply;

// An unreadable archive and a missing member both give nullopt.
std::optional<std::string> read_entry(const std::string& zip, std::string_view name) {
    auto members = zip::testing::read_zip(zip);
    if (!members) return std::nullopt;
    for (const auto& m : *members) {
        if (m.name == name) return m.content;
    }
    return std::nullopt;
}

// The answers of the calls, in the order they came.
struct Answers {
    // Guards got, which the reply callbacks fill while the test's thread reads it.
    std::mutex mutex;
    std::condition_variable came;
    std::vector<std::string> got;
    // The n-th answer; the shell's main thread is turned meanwhile (the
    // monitors are read there).
    std::string wait(std::size_t n, platform::shell::App& app) {
        // n counts from 1. The 60-second limit turns a lost answer into "(none)", which fails the
        // comparison instead of hanging the run.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::unique_lock lock(mutex);
        while (got.size() < n && std::chrono::steady_clock::now() < give_up) {
            // Unlocked for the turn: a reply given on this thread during it would lock the same
            // mutex again.
            lock.unlock();
            app.turn_for_tests();
            lock.lock();
            // A short wait, so that the main thread is turned again soon; read_monitors gets no
            // reading until it is.
            came.wait_for(lock, std::chrono::milliseconds(5), [&] { return got.size() >= n; });
        }
        return got.size() >= n ? got[n - 1] : std::string("(none)");
    }
};

// Doubled braces are literal ones for fmt: ok("1") gives {"ok":1}.
std::string ok(std::string_view json) { return fmt::format(R"({{"ok":{}}})", json); }
// The text is put between quotes without escaping, so it must hold no quote or backslash.
std::string refused(std::string_view text) { return fmt::format(R"({{"error":"{}"}})", text); }

// Builds a headless app with the managed states the command looks up, a report server on the
// loopback address and a dispatcher with send_logs registered. No AccessCache is managed, so the
// cap depends only on the agent status that bind() sets. Tests press, then wait for numbered
// answers while turning the main thread themselves.
class SendLogs : public ::testing::Test {
protected:
    SendLogs() {
        ::setenv("HALVERN_SHELL", "headless", 1);
        std::filesystem::create_directories(dir / "logs");
        // The same file is handed to the services as extra_ca_file, so the upload client accepts
        // the server's certificate.
        server.write_ca(dir / "ca.pem");
        // A fixed seed gives the same key pair in each run. Its public half is registered with the
        // server under kDevice, the id the settings carry, so signed uploads can be checked.
        std::array<std::uint8_t, 32> seed{};
        seed[3] = 9;
        auto identity = std::make_shared<const core::identity::DeviceIdentity>(
            *core::identity::DeviceIdentity::from_seed(seed));
        server.add_device_key(std::string(kDevice), identity->public_key_base64());

        core::agent::Settings settings;
        settings.config.device_id = std::string(kDevice);
        settings.config.server_url = fmt::format("wss://127.0.0.1:{}/ws/agent", server.port());
        agent.emplace(core::agent::new_agent(settings, nullptr, core::agent::InjectedObjects{}));
        // This object is both managed by the shell and kept by the fixture, so a test can change
        // the status and settings the command will read.
        control = std::make_shared<core::agent::AgentControl>(agent->control);
        diagnostics = std::make_shared<Diagnostics>();
        diagnostics->started = base::system_clock().now();
        diagnostics->identity = identity;
        diagnostics->entry = core::entry::load_entry(std::nullopt, settings.config.server_url, 0);
        logging = std::make_shared<logging::Logging>();
        logging->recorder = std::make_shared<logging::FlightRecorder>();

        platform::shell::Builder builder;
        builder.manage(control);
        auto build = std::make_shared<core::build_info::BuildInfo>();
        build->version = "0.9.1";
        builder.manage(build);
        builder.manage(std::make_shared<desktop::LocaleState>(desktop::LocaleState{i18n::Locale::Ru}));
        builder.manage(logging);
        builder.manage(diagnostics);
        platform::shell::Context context;
        // The second window exists for the refusal test.
        for (const char* label : {"main", "pair-request"}) {
            platform::shell::WindowConfig w;
            w.label = label;
            context.windows.push_back(w);
        }
        auto built = builder.build(std::move(context));
        // Thrown because gtest's ASSERT macros cannot be used in a constructor.
        if (!built) throw std::runtime_error(built.error().display());
        app.emplace(std::move(*built));
        app->open_for_tests();

        SendLogsServices services{&runtime.blocking(), &runtime.timers(), (dir / "ca.pem").string(),
                                  [d = dir, fail = packing_throws] {
                                      // The flag is read at each call through a shared pointer, so
                                      // a test can make packing fail after the command was
                                      // registered.
                                      if (fail->load()) throw std::runtime_error("the disk went away");
                                      return base::Result<std::filesystem::path>(d / "logs");
                                  }};
        dispatcher.emplace(runtime.executor());
        register_send_logs(*dispatcher, std::move(services));
    }

    // The list counts as known in both cases. bind(true) leaves one entry, which gives the full
    // cap with the reason "bound"; bind(false) leaves none, which gives the small cap. Clearing
    // first keeps repeated calls from adding up.
    void bind(bool bound) {
        std::lock_guard lock(control->status->mutex);
        control->status->status.list_known = true;
        control->status->status.bound.clear();
        if (bound) control->status->status.bound.push_back({1, {}, {}, {}});
    }

    // Calls the command; the answer is waited for with `answer(n)`.
    void press(std::string args, std::string window = "main") {
        // Returns without waiting for the report, so a test can press again while one is under
        // way.
        platform::shell::CommandCall call;
        call.command = "send_logs";
        call.args = std::move(args);
        call.window = std::move(window);
        // The callback shares ownership of answers, so a reply that comes late still has somewhere
        // to go.
        call.reply = platform::shell::CommandReply([a = answers](std::string text) {
            std::lock_guard lock(a->mutex);
            a->got.push_back(std::move(text));
            a->came.notify_all();
        });
        ASSERT_TRUE(dispatcher->dispatch_command(app->handle(), call));
    }
    // n counts the answers since the fixture was made, in order of arrival, which need not be the
    // order of the presses.
    std::string answer(std::size_t n) { return answers->wait(n, *app); }
    // Turns the shell's main thread until the stand-in saw `n` requests.
    bool requests_seen(int n) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Polls in 5 ms steps because the upload can't start before the main thread has been
        // turned for the monitors.
        while (!server.reports().wait_requests(n, std::chrono::milliseconds(5))) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            app->turn_for_tests();
        }
        return true;
    }

    static constexpr std::string_view kDevice = "6f1c2a4e-3b5d-4c7e-9f10-2a3b4c5d6e7f";
    platform::TempDir scratch{"halvern-send-logs"};
    // Declared after scratch, whose path it copies.
    std::filesystem::path dir = scratch.path();
    devbackend::AgentServer server;
    // Members are destroyed in reverse order, so the dispatcher and the app go before the runtime
    // whose executor the dispatcher uses, and the runtime goes before the server.
    base::rt::Runtime runtime;
    std::optional<core::agent::NewAgent> agent;
    std::shared_ptr<core::agent::AgentControl> control;
    std::shared_ptr<Diagnostics> diagnostics;
    std::shared_ptr<logging::Logging> logging;
    std::optional<platform::shell::App> app;
    std::optional<commands::Dispatcher> dispatcher;
    std::shared_ptr<Answers> answers = std::make_shared<Answers>();
    std::shared_ptr<std::atomic<bool>> packing_throws = std::make_shared<std::atomic<bool>>(false);
    log::ScopedCapture logs;
};

// The answer to a fixture's first stored report; the server numbers them r-1, r-2 and so on.
const std::string kSent = ok(R"({"outcome":"sent","report_id":"r-1","retry_after_s":null,"failure":null})");

TEST_F(SendLogs, TheMainWindowOnlyAndOneAtATime) {
    press(R"({"comment":null,"sessionId":null})", "pair-request");
    EXPECT_EQ(answer(1), refused("reports are sent from the main window only"));
    // The window is refused before the flag is taken.
    EXPECT_FALSE(diagnostics->sending.load());

    // Holds back the reply to the first upload until release_slow(), which keeps that report under
    // way for the second press.
    server.reports().push({ReportReply::Kind::SlowAccept, 0, {}, ""});
    press(R"({"comment":"first","sessionId":null})");
    // Once the request was seen, the first press surely holds the flag.
    ASSERT_TRUE(requests_seen(1));
    press(R"({"comment":"second","sessionId":null})");
    // The refusal arrives as answer 2, ahead of the first press's own result, which is answer 3.
    EXPECT_EQ(answer(2), refused("a report is already being sent"));
    server.reports().release_slow();
    EXPECT_EQ(answer(3), kSent);
    EXPECT_FALSE(diagnostics->sending.load());
    press(R"({"comment":"third","sessionId":null})");
    // r-2 and not r-3: the refused press never reached the server.
    EXPECT_EQ(answer(4), ok(R"({"outcome":"sent","report_id":"r-2","retry_after_s":null,"failure":null})"));
}

TEST_F(SendLogs, TheCommentTheSessionAndTheMetadata) {
    bind(true);
    const std::string session = "6F1C2A4E-3B5D-4C7E-9F10-2A3B4C5D6E70";
    press(fmt::format(R"({{"comment":"  картинка\u0007 застыла  ","sessionId":"{}"}})", session));
    EXPECT_EQ(answer(1), kSent);
    auto stored = server.reports().stored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].meta["comment"], "картинка застыла");
    // The upper-case id passes the UUID check and is sent with its case unchanged. It is alone in
    // the list, as the fixture has no other sessions.
    EXPECT_EQ(stored[0].meta["session_ids"], nlohmann::json::array({session}));
    auto report = read_entry(stored[0].zip, "report.json");
    ASSERT_TRUE(report);
    auto json = nlohmann::json::parse(*report);
    EXPECT_EQ(json["cap"], (nlohmann::json{{"bytes", FULL_CAP}, {"why", "bound"}}));

    // Neither value is fatal: the empty comment and the malformed id are left out of the metadata
    // altogether, not sent as null.
    press(R"({"comment":"","sessionId":"abc"})");
    EXPECT_EQ(answer(2), ok(R"({"outcome":"sent","report_id":"r-2","retry_after_s":null,"failure":null})"));
    stored = server.reports().stored();
    EXPECT_FALSE(stored[1].meta.contains("comment"));
    EXPECT_FALSE(stored[1].meta.contains("session_ids"));
    EXPECT_EQ(logs->count("diagnostics: the session asked for is not a UUID; the report has no session first"), 1u);
}

TEST_F(SendLogs, A413AtTheFullCapPacksOnceMoreAtTheSmallCap) {
    bind(true);
    // A log larger than the small cap, of bytes that do not compress.
    std::string noise(3 << 20, '\0');
    // A fixed start value makes the noise the same in each run.
    std::uint64_t x = 88172645463325252ull;
    for (char& c : noise) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // One of 90 printable characters, '!' to 'z', holds about 6.5 bits, so the 3 MiB can't
        // shrink below roughly 2.4 MiB.
        c = static_cast<char>('!' + x % 90);
    }
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before the press.
    std::ofstream(dir / "logs" / "halvern-watchdog.2026-12-17.log") << noise;
    // The first upload, packed at the full cap, is refused and the one at the small cap fits.
    server.reports().set_too_large_above(SMALL_CAP);
    press(R"({"comment":null,"sessionId":null})");
    EXPECT_EQ(answer(1), kSent);
    // Two requests but one stored report: the refused upload left nothing behind and used up no
    // report number.
    EXPECT_EQ(server.reports().requests(), 2);
    auto stored = server.reports().stored();
    ASSERT_EQ(stored.size(), 1u);
    auto json = nlohmann::json::parse(*read_entry(stored[0].zip, "report.json"));
    EXPECT_EQ(json["cap"], (nlohmann::json{{"bytes", SMALL_CAP}, {"why", "too_large_at_full_cap"}}));

    // Two 413s: "too_large", and never a third packing.
    server.reports().set_too_large_above(1000);
    press(R"({"comment":null,"sessionId":null})");
    EXPECT_EQ(answer(2), ok(R"({"outcome":"failed","report_id":null,"retry_after_s":null,"failure":"too_large"})"));
    // Two more on top of the earlier two: one at the full cap and one at the small cap.
    EXPECT_EQ(server.reports().requests(), 4);

    // A small-cap PC's 413 has no repacking.
    bind(false);
    press(R"({"comment":null,"sessionId":null})");
    EXPECT_EQ(answer(3), ok(R"({"outcome":"failed","report_id":null,"retry_after_s":null,"failure":"too_large"})"));
    // Just one more, since the cap was already the small one.
    EXPECT_EQ(server.reports().requests(), 5);
}

TEST_F(SendLogs, AnswersOfTheServerAndNoAddress) {
    // A 429 with no headers: "too_often" is answered with a null wait.
    server.reports().push({ReportReply::Kind::Answer, 429, {}, ""});
    press(R"({"comment":null,"sessionId":null})");
    EXPECT_EQ(answer(1), ok(R"({"outcome":"too_often","report_id":null,"retry_after_s":null,"failure":null})"));
    // The body is broken JSON, so there is no receipt, yet the 201 still counts as sent, without a
    // report id.
    server.reports().push({ReportReply::Kind::Answer, 201, {}, "{"});
    press(R"({"comment":null,"sessionId":null})");
    EXPECT_EQ(answer(2), ok(R"({"outcome":"sent","report_id":null,"retry_after_s":null,"failure":null})"));
    {
        // The command copies the settings on another thread, hence the lock.
        std::lock_guard lock(control->settings->mutex);
        control->settings->settings.config.server_url = "ws://10.0.0.5/ws/agent";
    }
    // Taken so that the two failures below can be shown to make no request.
    const int before = server.reports().requests();
    press(R"({"comment":null,"sessionId":null})");
    EXPECT_EQ(answer(3), ok(R"({"outcome":"failed","report_id":null,"retry_after_s":null,"failure":"address"})"));
    EXPECT_EQ(server.reports().requests(), before);

    // A packing job that throws: "packing", nothing sent, and the next
    // press is taken.
    {
        std::lock_guard lock(control->settings->mutex);
        // The usable address has to be back first, or the press would end with "address" before it
        // came to packing.
        control->settings->settings.config.server_url = fmt::format("wss://127.0.0.1:{}/ws/agent", server.port());
    }
    packing_throws->store(true);
    press(R"({"comment":null,"sessionId":null})");
    EXPECT_EQ(answer(4), ok(R"({"outcome":"failed","report_id":null,"retry_after_s":null,"failure":"packing"})"));
    EXPECT_EQ(server.reports().requests(), before);
    // The flag was cleared although packing threw.
    EXPECT_FALSE(diagnostics->sending.load());
}

}  // namespace
}  // namespace halvern::app::diagnostics
