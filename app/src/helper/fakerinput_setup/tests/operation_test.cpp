#include <signal.h>

#include <gtest/gtest.h>

#include "app/src/helper/fakerinput_setup/windows_installer/products.hpp"

#include "app/src/helper/fakerinput_setup/tests/rig.hpp"
#include "app/src/updater/maintenance/maintenance.hpp"
#include "base/log/capture_sink.hpp"

namespace halvern::app::fakerinput_setup {
namespace {

using testing::SetupRig;
using S = StepState;
using core::agent_events::DriverOutcome;

std::expected<MaintenanceResult, std::string> run(SetupRig& rig, MaintenanceOperation operation) {
    EXPECT_TRUE(maintenance::claim_maintenance());
    auto result = run_fakerinput_operation(operation, rig.sink(), rig.parts);
    EXPECT_FALSE(maintenance::maintenance_is_running());
    return result;
}

TEST(Maintenance, InstallWaitsForTheDeviceAndOpensItForSessions) {
    SetupRig rig;
    rig.script(R"([{"exit": 0, "line_delay_ms": 0, "device_after_probes": 4}])");
    log::ScopedCapture capture;
    auto result = run(rig, MaintenanceOperation::Install);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result_json(*result), R"({"outcome":"done","steps":["done","done","done"]})");
    EXPECT_EQ(rig.backend->refreshed.load(), 1);
    auto settled = capture->find(kSetupTarget, "FakerInput device poll: settled");
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_EQ(settled[0].field_text("attempt"), "5");
    ASSERT_EQ(rig.recorded->events.size(), 1u);
    EXPECT_EQ(rig.recorded->events[0].step, "done");
    EXPECT_EQ(rig.recorded->events[0].code, 0);
    EXPECT_EQ(rig.payloads.front(), R"({"operation":"install","steps":["active","pending","pending"]})");
    EXPECT_EQ(rig.payloads.back(), R"({"operation":"install","steps":["done","done","active"]})");
    EXPECT_TRUE(std::filesystem::is_empty(rig.temp));  // the staged copy is gone
    std::size_t logs = 0;
    for (auto& e : std::filesystem::directory_iterator(rig.logs)) logs += e.path().filename().string().starts_with("msiexec-fakerinput-install-");
    EXPECT_EQ(logs, 1u);
    EXPECT_EQ(rig.reader->read_fakerinput_driver("status").state, DriverState::Installed);
}

TEST(Maintenance, InstallEndingsByExitCode) {
    struct Row {
        std::string script;
        std::optional<MaintenanceOutcome> outcome;  // none: the failure text
        Steps steps;
        DriverOutcome recorded;
        std::string step;
        int refreshed;
    };
    const Row rows[] = {
        {R"({"exit": 3010, "wait_go": true})", MaintenanceOutcome::RestartRequired, {S::Done, S::Stopped, S::Pending}, DriverOutcome::Ok, "restart_required", 1},
        {R"({"exit": 1641, "consent": false})", MaintenanceOutcome::RestartRequired, {S::Stopped, S::Pending, S::Pending}, DriverOutcome::Ok, "restart_required", 1},
        {R"({"exit": 1602, "consent": false})", MaintenanceOutcome::Cancelled, {S::Stopped, S::Pending, S::Pending}, DriverOutcome::Cancelled, "uac", 0},
        {R"({"exit": 1625, "consent": false, "no_logs": true})", MaintenanceOutcome::Cancelled, {S::Stopped, S::Stopped, S::Pending}, DriverOutcome::Failed, "uac_policy", 0},
        {R"({"exit": 1618, "consent": false})", MaintenanceOutcome::InstallerBusy, {S::Stopped, S::Pending, S::Pending}, DriverOutcome::Failed, "installer_busy", 0},
        {R"({"exit": 1603, "wait_go": true})", std::nullopt, {S::Done, S::Stopped, S::Pending}, DriverOutcome::Failed, "msiexec", 0},
        {R"({"exit": 0, "wait_go": true, "device_after_probes": 100})", MaintenanceOutcome::DeviceMissing, {S::Done, S::Done, S::Stopped}, DriverOutcome::Failed, "device", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.script);
        SetupRig rig;
        rig.script("[" + row.script.substr(0, row.script.size() - 1) + R"(, "line_delay_ms": 0}])");
        if (row.script.find("no_logs") != std::string::npos) {
            rig.parts.logs_dir = [] { return base::Result<std::filesystem::path>(base::fail("no data directory")); };
        }
        auto result = run(rig, MaintenanceOperation::Install);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->outcome, row.outcome.value_or(MaintenanceOutcome::Failed));
        EXPECT_EQ(steps_text(result->steps), steps_text(row.steps));
        ASSERT_EQ(rig.recorded->events.size(), 1u);
        EXPECT_EQ(rig.recorded->events[0].outcome, row.recorded);
        EXPECT_EQ(rig.recorded->events[0].step, row.step);
        EXPECT_EQ(rig.backend->refreshed.load(), row.refreshed);
    }
}

TEST(Maintenance, RemovalClosesTheDeviceFirstAndReopensItWhenNothingChanged) {
    struct Row {
        std::string script;
        MaintenanceOutcome outcome;
        int refreshed;
    };
    const Row rows[] = {
        {R"([{"exit": 0, "line_delay_ms": 0}])", MaintenanceOutcome::Done, 0},
        {R"([{"exit": 0, "line_delay_ms": 0, "keep_device": true}])", MaintenanceOutcome::RestartRequired, 0},
        {R"([{"exit": 1223, "line_delay_ms": 0, "consent": false}])", MaintenanceOutcome::Cancelled, 1},
        {R"([{"exit": 1618, "line_delay_ms": 0, "consent": false}])", MaintenanceOutcome::InstallerBusy, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.script);
        SetupRig rig;
        rig.driver_installed();
        rig.script(row.script);
        auto result = run(rig, MaintenanceOperation::Remove);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->outcome, row.outcome);
        EXPECT_EQ(rig.backend->closed.load(), 1);
        EXPECT_EQ(rig.backend->refreshed.load(), row.refreshed);
        EXPECT_TRUE(rig.recorded->events.empty());
    }
}

TEST(Maintenance, ReinstallRemovesThenInstalls) {
    SetupRig rig;
    rig.driver_installed();
    rig.script(R"([{"exit": 0, "line_delay_ms": 0}, {"exit": 0, "line_delay_ms": 0}])");
    auto result = run(rig, MaintenanceOperation::Reinstall);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result_json(*result), R"({"outcome":"done","steps":["done","done","done"]})");
    EXPECT_EQ(rig.payloads.front(), R"({"operation":"reinstall","steps":["active","pending","pending"]})");
    EXPECT_EQ(rig.recorded->events.size(), 1u);

    SetupRig declined;
    declined.driver_installed();
    declined.script(R"([{"exit": 1602, "line_delay_ms": 0, "consent": false}])");
    result = run(declined, MaintenanceOperation::Reinstall);
    ASSERT_TRUE(result);
    EXPECT_EQ(result_json(*result), R"({"outcome":"cancelled","steps":["stopped","pending","pending"]})");
    EXPECT_TRUE(declined.recorded->events.empty());  // nothing was installed
}

TEST(Maintenance, RefusalsSendNothingAndFreeTheMark) {
    struct Row {
        MaintenanceOperation operation;
        bool installed;
        std::string text;
    };
    const Row rows[] = {
        {MaintenanceOperation::Install, true,
         "install refused: the driver is installed now (install needs neither device nor product)"},
        {MaintenanceOperation::Remove, false,
         "remove refused: Windows Installer holds no FakerInput product (driver not_installed)"},
        {MaintenanceOperation::Reinstall, false,
         "reinstall refused: Windows Installer holds no FakerInput product (driver not_installed)"},
    };
    for (const Row& row : rows) {
        SetupRig rig;
        if (row.installed) rig.driver_installed();
        log::ScopedCapture capture;
        auto result = run(rig, row.operation);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), row.text);
        EXPECT_TRUE(rig.payloads.empty());
        EXPECT_EQ(capture->count("FakerInput driver read (no input sent)"), 2u);
    }
}

TEST(Maintenance, AHungInstallerHoldsTheMarkUntilItIsKilled) {
    SetupRig rig;
    rig.script(R"([{"hang": true, "line_delay_ms": 0}])");
    ASSERT_TRUE(maintenance::claim_maintenance());
    log::ScopedCapture capture;
    std::expected<MaintenanceResult, std::string> result = std::unexpected(std::string("not ended"));
    std::thread worker([&] { result = run_fakerinput_operation(MaintenanceOperation::Install, rig.sink(), rig.parts); });
    // Once the stand-in runs, an update install is refused; then it is
    // killed by its process id.
    std::string pid;
    while (pid.empty()) {
        auto started = capture->find(windows_installer::kTarget, "FakerInput: msiexec started");
        if (!started.empty()) pid = started[0].field_text("pid");
        std::this_thread::yield();
    }
    EXPECT_FALSE(maintenance::claim_maintenance());
    ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL), 0);
    worker.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, MaintenanceOutcome::Failed);
    EXPECT_FALSE(maintenance::maintenance_is_running());
}

}  // namespace
}  // namespace halvern::app::fakerinput_setup
