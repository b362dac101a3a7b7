#include "app/src/helper/fakerinput_setup/progress/progress.hpp"

#include <gtest/gtest.h>
#include <vector>

#include "base/log/capture_sink.hpp"

namespace halvern::app::fakerinput_setup {
namespace {

using namespace std::chrono_literals;
using P = MaintenancePhase;
using M = MsiOperation;

struct Window {
    std::vector<std::string> payloads;
    bool failing = false;
    ProgressSink sink() {
        return ProgressSink{[this](const std::string& label, const std::string& event, const std::string& payload)
                                -> base::Result<void> {
                                EXPECT_EQ(label, "main");
                                EXPECT_EQ(event, "fakerinput-progress");
                                if (failing) return base::fail("no window labelled main");
                                payloads.push_back(payload);
                                return {};
                            },
                            "main"};
    }
};

TEST(Progress, PhasesSendTheirStepsOncePerChange) {
    struct Row {
        std::string name;
        MaintenanceOperation operation;
        std::vector<std::pair<P, M>> phases;
        std::vector<std::string> sent;
    };
    const std::string op = R"({"operation":")";
    const Row rows[] = {
        {"install without a log",
         MaintenanceOperation::Install,
         {{P::Consent, M::Install}, {P::Consent, M::Install}, {P::ConsentOrWorking, M::Install}, {P::Device, M::Install}},
         {op + R"(install","steps":["active","pending","pending"]})",
          op + R"(install","steps":["active","active","pending"]})", op + R"(install","steps":["done","done","active"]})"}},
        {"reinstall",
         MaintenanceOperation::Reinstall,
         {{P::Consent, M::Uninstall}, {P::Device, M::Uninstall}, {P::Consent, M::Install}, {P::Working, M::Install},
          {P::Device, M::Install}},
         {op + R"(reinstall","steps":["active","pending","pending"]})",
          op + R"(reinstall","steps":["active","pending","pending"]})",
          op + R"(reinstall","steps":["done","active","pending"]})",
          op + R"(reinstall","steps":["done","active","pending"]})", op + R"(reinstall","steps":["done","done","active"]})"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        log::ScopedCapture capture;
        base::ManualClock clock;
        Window window;
        ProgressTracker tracker(row.operation, window.sink(), clock);
        for (auto [phase, msi] : row.phases) {
            clock.advance(10ms);
            tracker.set_maintenance_phase(phase, msi);
        }
        EXPECT_EQ(window.payloads, row.sent);
        auto lines = capture->find(kProgressTarget, "FakerInput maintenance phase");
        ASSERT_EQ(lines.size(), row.sent.size());
        EXPECT_EQ(lines[0].field_text("from"), "-");
        EXPECT_EQ(lines[0].field_text("elapsed_ms"), "10");
    }
}

TEST(Progress, OneWarningPerSinkThenDebugLines) {
    base::ManualClock clock;
    for (int operation = 0; operation < 2; ++operation) {
        log::ScopedCapture capture;
        Window window;
        window.failing = true;
        ProgressTracker tracker(MaintenanceOperation::Install, window.sink(), clock);
        tracker.set_maintenance_phase(P::Consent, M::Install);
        tracker.set_maintenance_phase(P::Working, M::Install);
        tracker.set_maintenance_phase(P::Device, M::Install);
        const std::string warn =
            "FakerInput: progress not sent to the window (no window labelled main); its dialog will jump to the result";
        EXPECT_EQ(capture->find(log::Level::Warn, warn).size(), 1u);
        EXPECT_EQ(capture->find(log::Level::Debug, "FakerInput: progress not sent to the window (no window labelled main)").size(), 2u);
    }
}

TEST(Progress, InstallEndIsRecordedWithItsTimeCapped) {
    struct Row {
        base::Duration took;
        std::uint64_t ms;
    };
    for (Row row : {Row{1234ms, 1234}, Row{std::chrono::hours(24 * 31), 2'592'000'000}}) {
        base::ManualClock clock;
        const base::Instant start = clock.now();
        clock.advance(row.took);
        std::vector<std::pair<core::agent_events::AgentEventKind, std::uint64_t>> got;
        record_install_end(start, core::agent_events::DriverOutcome::Failed, "unpack", std::nullopt, clock,
                           [&](core::agent_events::AgentEventKind kind, std::uint64_t at) { got.emplace_back(kind, at); });
        ASSERT_EQ(got.size(), 1u);
        const auto& event = std::get<core::agent_events::DriverInstallFinished>(got[0].first);
        EXPECT_EQ(event.ms, row.ms);
        EXPECT_EQ(event.step, "unpack");
        EXPECT_FALSE(event.code);
        EXPECT_EQ(got[0].second, static_cast<std::uint64_t>(clock.wall_unix_ms()));
    }
}

}  // namespace
}  // namespace halvern::app::fakerinput_setup
