#include "app/src/helper/fakerinput_setup/windows_installer/run.hpp"

#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <set>

#include "app/src/helper/fakerinput_setup/windows_installer/products.hpp"
#include "base/log/capture_sink.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::app::fakerinput_setup::windows_installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Windows Installer whose msiexec exits after a number of polls, keeping
// the command line it was given.
struct ScriptedInstaller final : platform::WindowsInstaller {
    fs::path system = "C:\\Windows\\System32";
    std::string command_line;
    std::uint64_t polls_to_exit = 0;
    std::uint64_t polls = 0;
    std::int32_t code = 0;
    bool started = false;

    std::expected<fs::path, platform::OsError> system_directory() override { return system; }
    std::expected<platform::StartedProcess, platform::OsError> start_process(const fs::path&, const std::string& line) override {
        command_line = line;
        started = true;
        return platform::StartedProcess{7, 4242};
    }
    std::expected<std::optional<std::int32_t>, platform::OsError> exit_code(platform::StartedProcess) override {
        if (polls++ < polls_to_exit) return std::optional<std::int32_t>{};
        return std::optional<std::int32_t>{code};
    }
    std::expected<std::int32_t, platform::OsError> wait_exit(platform::StartedProcess) override { return code; }
    void close_process(platform::StartedProcess) override {}
    std::int32_t query_product_state(std::u16string_view) override { return -1; }
    std::uint32_t enum_related_products(std::u16string_view, std::uint32_t, std::array<char16_t, 39>&) override {
        return platform::msi_result::kNoMoreItems;
    }
    std::uint32_t get_product_info(std::u16string_view, std::u16string_view, std::u16string&, std::uint32_t&) override {
        return platform::msi_result::kUnknownProduct;
    }
};

struct MsiRun {
    platform::TempDir dir;
    ScriptedInstaller msi;
    base::ManualClock clock{1'780'000'000'000};  // 2026-05-28T20:26:40Z
    std::vector<std::string> payloads;
    ProgressTracker progress{MaintenanceOperation::Install,
                             ProgressSink{[this](const std::string&, const std::string&, const std::string& p) {
                                              payloads.push_back(p);
                                              return base::Result<void>{};
                                          },
                                          "main"},
                             clock};
    std::function<base::Result<fs::path>()> logs = [this] { return base::Result<fs::path>(dir.path() / "logs"); };
    RunParts parts() {
        return RunParts{msi, logs, clock, [this](base::Duration d) { clock.advance(d); }};
    }
};

TEST(MsiexecRun, TheExactCommandLines) {
    {
        MsiRun run;
        auto exit = run_msiexec(MsiOperation::Install, "/tmp/Halvern-FakerInput-x/FakerInput_Setup_0.1.1_x64.msi",
                                run.progress, run.parts());
        ASSERT_TRUE(exit);
        const std::string log = (run.dir.path() / "logs" / "msiexec-fakerinput-install-20260528-202640Z.log").string();
        EXPECT_EQ(run.msi.command_line,
                  "\"C:\\Windows\\System32/msiexec.exe\" /i \"/tmp/Halvern-FakerInput-x/FakerInput_Setup_0.1.1_x64.msi\" "
                  "/passive /norestart /l*v! \"" + log + "\"");
    }
    {
        MsiRun run;
        run.logs = [] { return base::Result<fs::path>(base::fail("no data directory")); };
        auto exit = run_msiexec(MsiOperation::Uninstall, std::string(kProductCode), run.progress, run.parts());
        ASSERT_TRUE(exit);
        EXPECT_EQ(run.msi.command_line, "\"C:\\Windows\\System32/msiexec.exe\" /x " + std::string(kProductCode) +
                                            " /passive /norestart");
        ASSERT_EQ(run.payloads.size(), 1u);  // consent_or_working before the start
        EXPECT_EQ(run.payloads[0], R"({"operation":"install","steps":["active","active","pending"]})");
    }
}

TEST(MsiexecRun, RefusedTargetsStartNothing) {
    struct Row {
        MsiOperation operation;
        std::string target;
        std::string error;
    };
    const std::string code(kProductCode);
    const Row rows[] = {
        {MsiOperation::Uninstall, code.substr(1, 36), "not a product code: " + code.substr(1, 36)},
        {MsiOperation::Uninstall, code.substr(0, 37), "not a product code: " + code.substr(0, 37)},
        {MsiOperation::Uninstall, "{G7AA3E01-1012-4BF7-B908-1C499909B259}", "not a product code: {G7AA3E01-1012-4BF7-B908-1C499909B259}"},
        {MsiOperation::Install, "/tmp/a\"b.msi", "path contains a double quote: /tmp/a\"b.msi"},
    };
    for (const Row& row : rows) {
        MsiRun run;
        auto exit = run_msiexec(row.operation, row.target, run.progress, run.parts());
        ASSERT_FALSE(exit);
        EXPECT_EQ(exit.error(), row.error);
        EXPECT_FALSE(run.msi.started);
    }
    EXPECT_TRUE(is_product_code("{17aa3e01-1012-4bf7-b908-1c499909b259}"));
}

TEST(MsiexecRun, ExitCodesAndTheirMeaning) {
    struct Row {
        std::int32_t code;
        ExitMeaning install, uninstall;
    };
    const Row rows[] = {
        {0, ExitMeaning::Success, ExitMeaning::Success},
        {3010, ExitMeaning::RestartRequired, ExitMeaning::RestartRequired},
        {1641, ExitMeaning::RestartRequired, ExitMeaning::RestartRequired},
        {1602, ExitMeaning::Declined, ExitMeaning::Declined},
        {1223, ExitMeaning::Declined, ExitMeaning::Declined},
        {1625, ExitMeaning::RefusedByPolicy, ExitMeaning::RefusedByPolicy},
        {1605, ExitMeaning::Failed, ExitMeaning::NotInstalled},
        {1618, ExitMeaning::Busy, ExitMeaning::Busy},
        {1603, ExitMeaning::Failed, ExitMeaning::Failed},
        {-1, ExitMeaning::Failed, ExitMeaning::Failed},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(exit_meaning(MsiOperation::Install, row.code), row.install) << row.code;
        EXPECT_EQ(exit_meaning(MsiOperation::Uninstall, row.code), row.uninstall) << row.code;
    }
}

TEST(MsiexecRun, TwelveLogsLeaveTheEightNewest) {
    MsiRun run;
    const fs::path logs = run.dir.path() / "logs";
    fs::create_directories(logs / "msiexec-fakerinput-install-20990101-000000Z.log");  // a directory: skipped
    std::vector<std::string> names;
    for (int i = 0; i < 11; ++i) names.push_back(fmt::format("msiexec-fakerinput-install-202601{:02}-000000Z.log", i + 1));
    names.push_back("msiexec-fakerinput-remove-20260111-000000Z.log");  // the same stamp as another: by name
    for (const auto& n : names) std::ofstream(logs / n) << "x";
    for (const char* other : {"msiexec-fakerinput-install.log", "msiexec-fakerinput-Install-20200101-000000Z.log",
                              "msiexec-fakerinput--20200101-000000Z.log", "system.log"}) {
        std::ofstream(logs / other) << "x";
    }
    fs::create_symlink(logs / names[0], logs / "msiexec-fakerinput-link-20200101-000000Z.log");
    log::ScopedCapture capture;
    prune_msi_logs(logs);
    std::set<std::string> left;
    for (auto& e : fs::directory_iterator(logs)) left.insert(e.path().filename().string());
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(left.count(names[i])) << names[i];
    for (int i = 4; i < 12; ++i) EXPECT_TRUE(left.count(names[i])) << names[i];
    EXPECT_TRUE(left.count("system.log") && left.count("msiexec-fakerinput-install.log"));
    EXPECT_TRUE(left.count("msiexec-fakerinput-link-20200101-000000Z.log"));
    auto line = capture->find(kSetupTarget, "FakerInput: Windows Installer logs past the newest 8 to remove");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("stale"), "4");
    EXPECT_EQ(line[0].field_text("kept"), "8");
}

TEST(MsiexecRun, LogsOfOneStampAreKeptByTheirWholeName) {
    MsiRun run;
    const fs::path logs = run.dir.path() / "logs";
    fs::create_directories(logs);
    std::vector<std::string> newer, tied;
    for (int i = 0; i < 4; ++i) newer.push_back(fmt::format("msiexec-fakerinput-install-20260202-00000{}Z.log", i));
    // Eight of one stamp across the line of the kept eight: the four
    // greatest names stay.
    for (char word = 'h'; word >= 'a'; --word) tied.push_back(fmt::format("msiexec-fakerinput-{}-20260101-000000Z.log", word));
    for (const auto& n : newer) std::ofstream(logs / n) << "x";
    for (const auto& n : tied) std::ofstream(logs / n) << "x";
    prune_msi_logs(logs);
    std::set<std::string> left;
    for (auto& e : fs::directory_iterator(logs)) left.insert(e.path().filename().string());
    std::set<std::string> want(newer.begin(), newer.end());
    want.insert(tied.begin(), tied.begin() + 4);
    EXPECT_EQ(left, want);
}

TEST(MsiexecRun, ATwentyMinuteRunIsWaitedFor) {
    MsiRun run;
    run.msi.polls_to_exit = 20 * 60 * 5;  // a pass every 200 ms
    run.msi.code = 0;
    log::ScopedCapture capture;
    const base::Instant start = run.clock.now();
    auto exit = run_msiexec(MsiOperation::Install, "/tmp/p.msi", run.progress, run.parts());
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->meaning, ExitMeaning::Success);
    EXPECT_EQ(run.clock.now() - start, std::chrono::minutes(20));
    // No log ever came: the watch gave up after 5 s and the steps went together.
    EXPECT_EQ(run.payloads.back(), R"({"operation":"install","steps":["active","active","pending"]})");
}

}  // namespace
}  // namespace halvern::app::fakerinput_setup::windows_installer
