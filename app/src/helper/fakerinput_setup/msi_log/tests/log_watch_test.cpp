#include "app/src/helper/fakerinput_setup/msi_log/log_watch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "base/log/capture_sink.hpp"
#include "base/testing/temp_dir.hpp"

namespace halvern::app::fakerinput_setup::msi_log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kTemplate =
    "=== Verbose logging started ===\r\n"
    "MSI (c) (A8:2C) [10:00:01:000]: Doing action: InstallInitialize\r\n"
    "MSI (c) (A8:2C) [10:00:01:100]: MSI_LUA: Elevation required to install product, will prompt for credentials\r\n"
    "MSI (c) (A8:2C) [10:00:04:200]: MSI_LUA: Elevated credential consent provided. Install will run elevated\r\n"
    "MSI (s) (B0:44) [10:00:05:000]: Doing action: InstallInitialize\r\n";

class LogFile : public ::testing::Test {
protected:
    void SetUp() override { log_ = dir_ / "msiexec-fakerinput-install-20260101-000000Z.log"; }

    void append(std::string_view bytes) { std::ofstream(log_, std::ios::binary | std::ios::app) << bytes; }
    void replace(std::string_view bytes) { std::ofstream(log_, std::ios::binary | std::ios::trunc) << bytes; }
    // The template in UTF-16LE as iconv writes it (no mark).
    std::string utf16(std::string_view text) {
        fs::path in = dir_ / "template.txt", out = dir_ / "template.u16";
        std::ofstream(in, std::ios::binary) << text;
        std::string cmd = "iconv -f UTF-8 -t UTF-16LE " + in.string() + " > " + out.string();
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        std::ifstream f(out, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    halvern::base::testing::TempDir scratch_{"msi-watch"};
    fs::path dir_ = scratch_.path(), log_;
    base::Instant start_ = base::Instant{} + 1h;
};

// The log in pieces cut at every `step` bytes, one pass a piece: the
// consent is found once, at the pass whose piece ends its line.
TEST_F(LogFile, EveryEncodingAndEveryCutFindsTheConsentLineOnce) {
    const std::string plain(kTemplate);
    struct Row {
        std::string name;
        std::string bytes;
        LogEncoding encoding;
    };
    std::vector<Row> rows{{"utf16 with mark", "\xFF\xFE" + utf16(plain), LogEncoding::Utf16Le},
                          {"utf16 without mark", utf16(plain), LogEncoding::Utf16Le},
                          {"narrow with mark", "\xEF\xBB\xBF" + plain, LogEncoding::Narrow},
                          {"narrow", plain, LogEncoding::Narrow}};
    for (const Row& row : rows) {
        for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{64}, row.bytes.size()}) {
            SCOPED_TRACE(row.name + " step " + std::to_string(step));
            replace("");
            log::ScopedCapture capture;
            MsiLogWatch watch(log_, start_);
            std::string needle = "run elevated\r\n";
            if (row.encoding == LogEncoding::Utf16Le) {
                std::string wide;
                for (char c : needle) wide += std::string{c, '\0'};
                needle = wide;
            }
            const std::size_t consent_end = row.bytes.find(needle);
            ASSERT_NE(consent_end, std::string::npos);
            WatchPoll last = WatchPoll::NothingNew;
            std::size_t at = 0;
            while (at < row.bytes.size() && last == WatchPoll::NothingNew) {
                const std::size_t n = std::min(step, row.bytes.size() - at);
                append(std::string_view(row.bytes).substr(at, n));
                at += n;
                last = poll_log_watch(watch, start_ + 10ms);
            }
            EXPECT_EQ(last, WatchPoll::PastConsent);
            EXPECT_EQ(watch.found(), MsiLogMarker::ConsentProvided);
            EXPECT_EQ(watch.encoding(), row.encoding);
            const std::size_t line_end = consent_end + needle.size();
            EXPECT_GE(at, line_end);
            EXPECT_LT(at, line_end + step);
            EXPECT_EQ(capture->count("FakerInput: Windows Installer log encoding"), 1u);
            auto lines = capture->find(log::Level::Debug, "FakerInput: Windows Installer log line");
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[0].field_text("marker"), "MSI_LUA: elevation required, prompting");
            EXPECT_EQ(lines[1].field_text("past_consent"), "true");
        }
    }
}

// A first byte FF is a mark only before FE: before 00 it is the first
// UTF-16 unit (ÿ), before anything else the first narrow byte; neither is
// dropped.
TEST_F(LogFile, AFirstByteFfIsKeptUnlessFeFollows) {
    const std::string server = "MSI (s) (B0:44) [10:00:05:000]: Doing action: InstallInitialize\r\n";
    const std::string consent = "MSI (c) (A8:2C) [10:00:04:200]: MSI_LUA: Elevated credential consent provided\r\n";
    struct Row {
        std::string name;
        std::string bytes;
        LogEncoding encoding;
        std::optional<MsiLogMarker> marker;
    };
    const Row rows[] = {
        {"FF FE", "\xFF\xFE" + utf16(server + consent), LogEncoding::Utf16Le, MsiLogMarker::InstallInitialize},
        {"FF 00", std::string("\xFF\x00", 2) + utf16(server + consent), LogEncoding::Utf16Le,
         MsiLogMarker::ConsentProvided},
        {"FF and a letter", "\xFF" + consent, LogEncoding::Narrow, MsiLogMarker::ConsentProvided},
        {"FF and a letter, a server line", "\xFF" + server, LogEncoding::Narrow, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MsiLogWatch watch(log_, start_);
        EXPECT_EQ(watch.feed_log_bytes(row.bytes, true, start_), row.marker);
        EXPECT_EQ(watch.encoding(), row.encoding);
    }
}

TEST(MatchLogLine, ServerLinesAndLuaPrefixes) {
    struct Row {
        std::string_view line;
        std::optional<MsiLogMarker> marker;
    };
    const Row rows[] = {
        {"MSI (s) (B0:44) [10:00:05:000]: Doing action: InstallInitialize", MsiLogMarker::InstallInitialize},
        {"MSI (s) (B0:44) [10:00:05:000]: Doing action: InstallInitialize  \t", MsiLogMarker::InstallInitialize},
        {"MSI (s) (B0:44) [10:00:05:000]: Doing action: InstallInitialize\r", MsiLogMarker::InstallInitialize},
        {"MSI (c) (A8:2C) [10:00:05:000]: Doing action: InstallInitialize", std::nullopt},
        {"MSI (s) (B0:44) [10:00:05:000]: Doing action: InstallInitializeX", std::nullopt},
        {"MSI (s) (B0:44) [10:00:05:000]: Doing action:  InstallInitialize", std::nullopt},
        {"MSI (s) (B0:44) [10:00:05:000]: Doing action: CostFinalize", std::nullopt},
        {"MSI (s)", std::nullopt},
        {"x MSI_LUA: Elevation required to install product", MsiLogMarker::ElevationRequired},
        {"MSI_LUA: Elevation required", MsiLogMarker::ElevationRequired},
        {"MSI_LUA: Elevation requir", std::nullopt},
        {"MSI_LUA: Credential prompt not required, user is an admin", MsiLogMarker::PromptNotRequired},
        {"MSI_LUA: Elevated credential consent provided. Install will run elevated", MsiLogMarker::ConsentProvided},
        {"MSI_LUA: elevated credential consent provided", std::nullopt},
        // The first "MSI_LUA: " decides, even on a server line.
        {"MSI (s) MSI_LUA: other; Doing action: InstallInitialize", std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(match_log_line(row.line), row.marker) << row.line;
}

TEST_F(LogFile, LateMissingAndFailingLogs) {
    {
        SCOPED_TRACE("created after 3 s");
        log::ScopedCapture capture;
        MsiLogWatch watch(log_, start_);
        EXPECT_EQ(poll_log_watch(watch, start_), WatchPoll::NothingNew);
        EXPECT_EQ(poll_log_watch(watch, start_ + 2s), WatchPoll::NothingNew);
        append(kTemplate);
        EXPECT_EQ(poll_log_watch(watch, start_ + 3s), WatchPoll::PastConsent);
        EXPECT_EQ(capture->count("FakerInput: the Windows Installer log is not there yet; waiting for msiexec to create it"), 1u);
    }
    fs::remove(log_);
    {
        SCOPED_TRACE("never created: 4.999 s still waits, 5 s gives up");
        log::ScopedCapture capture;
        MsiLogWatch watch(log_, start_);
        EXPECT_EQ(poll_log_watch(watch, start_ + 4999ms), WatchPoll::NothingNew);
        EXPECT_EQ(poll_log_watch(watch, start_ + 5s), WatchPoll::GaveUp);
        auto gave_up = capture->find(log::Level::Warn, "FakerInput: msiexec has not created its log; permission and work are shown together");
        ASSERT_EQ(gave_up.size(), 1u);
        EXPECT_EQ(gave_up[0].field_text("timeout_s"), "5");
        finish_watch(watch, 0, start_ + 6s);  // no final read after giving up
        EXPECT_TRUE(capture->containing("finished").empty());
    }
    {
        SCOPED_TRACE("a directory in its place: failures in a row");
        fs::create_directory(log_);
        log::ScopedCapture capture;
        MsiLogWatch watch(log_, start_);
        EXPECT_EQ(poll_log_watch(watch, start_), WatchPoll::NothingNew);
        EXPECT_EQ(poll_log_watch(watch, start_), WatchPoll::NothingNew);
        EXPECT_EQ(watch.failures(), 2u);
        fs::remove(log_);
        append("MSI (c) start\r\n");
        EXPECT_EQ(poll_log_watch(watch, start_), WatchPoll::NothingNew);
        EXPECT_EQ(watch.failures(), 0u);
        fs::remove(log_);
        fs::create_directory(log_);
        for (int i = 0; i < 2; ++i) EXPECT_EQ(poll_log_watch(watch, start_), WatchPoll::NothingNew);
        EXPECT_EQ(poll_log_watch(watch, start_), WatchPoll::GaveUp);
        EXPECT_EQ(capture->containing("cannot be read (not a regular file); permission and work are shown together").size(), 1u);
        fs::remove(log_);
    }
    {
        SCOPED_TRACE("a FIFO does not stop the loop");
        ASSERT_EQ(::mkfifo(log_.c_str(), 0600), 0);
        MsiLogWatch watch(log_, start_);
        EXPECT_EQ(poll_log_watch(watch, start_), WatchPoll::NothingNew);
        EXPECT_EQ(watch.failures(), 1u);
        fs::remove(log_);
    }
}

TEST_F(LogFile, AShorterFileIsReadAgainFromTheStartInItsOwnEncoding) {
    log::ScopedCapture capture;
    MsiLogWatch watch(log_, start_);
    append("\xFF\xFE" + utf16("MSI (c) (A8:2C) [10:00:01:000]: a long first line of the first file\r\n"));
    EXPECT_EQ(poll_log_watch(watch, start_), WatchPoll::NothingNew);
    EXPECT_EQ(watch.encoding(), LogEncoding::Utf16Le);
    replace("MSI (s) (B0:44) [1]: Doing action: InstallInitialize\n");
    EXPECT_EQ(poll_log_watch(watch, start_), WatchPoll::NothingNew);
    EXPECT_EQ(watch.offset(), 0u);
    EXPECT_EQ(watch.encoding(), LogEncoding::Undecided);
    EXPECT_EQ(capture->count("FakerInput: the Windows Installer log got shorter while it ran; reading it from the start"), 1u);
    EXPECT_EQ(poll_log_watch(watch, start_), WatchPoll::PastConsent);
    EXPECT_EQ(watch.encoding(), LogEncoding::Narrow);
    EXPECT_EQ(watch.found(), MsiLogMarker::InstallInitialize);
}

TEST_F(LogFile, OneChunkStopsMatchingAtTheConsent) {
    log::ScopedCapture capture;
    MsiLogWatch watch(log_, start_);
    append(std::string(kTemplate) + "MSI_LUA: Elevation required again\n");
    EXPECT_EQ(poll_log_watch(watch, start_ + 1234ms), WatchPoll::PastConsent);
    auto lines = capture->find(log::Level::Debug, "FakerInput: Windows Installer log line");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].field_text("marker"), "MSI_LUA: elevated credential consent provided");
    EXPECT_EQ(lines[1].field_text("after_ms"), "1234");
}

TEST_F(LogFile, TheFourFinishes) {
    struct Row {
        std::string name;
        std::string tail;  // written after the last pass
        std::int32_t exit;
        bool unreadable;
        std::string_view message;
    };
    const Row rows[] = {
        {"marker after the exit", "MSI (s) (1:2) [3]: Doing action: InstallInitialize", 0, false,
         "FakerInput: the line past the consent is in the log, but appeared only after msiexec exited"},
        {"declined", "MSI_LUA: Elevation required\n", 1602, false,
         "FakerInput: no line past the consent in the finished log: Windows Installer stopped before it (a declined "
         "prompt, or an earlier refusal)"},
        {"success without the marker", "MSI (c) done\n", 3010, false,
         "FakerInput: msiexec succeeded, yet its log has no line past the consent; the dialog could not tell "
         "permission from work — the marker needs checking"},
        {"unreadable", "", 0, true,
         "FakerInput: the finished Windows Installer log not read (not a regular file); whether it has the line past "
         "the consent is unknown"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        replace("MSI (c) started\n");
        MsiLogWatch watch(log_, start_);
        EXPECT_EQ(poll_log_watch(watch, start_), WatchPoll::NothingNew);
        append(row.tail);
        if (row.unreadable) {
            fs::remove(log_);
            fs::create_directory(log_);
        }
        log::ScopedCapture capture;
        finish_watch(watch, row.exit, start_ + 1s);
        EXPECT_EQ(capture->count(std::string(row.message)), 1u);
        if (row.unreadable) fs::remove(log_);
    }
}

TEST_F(LogFile, BytesWithoutALineFeedAreCappedAtOneMiB) {
    MsiLogWatch watch(log_, start_);
    append("MSI (c) begins\n");
    EXPECT_EQ(poll_log_watch(watch, start_), WatchPoll::NothingNew);
    append(std::string(kPendingLimit - 1, 'x'));
    EXPECT_EQ(poll_log_watch(watch, start_), WatchPoll::NothingNew);
    EXPECT_EQ(watch.buffered(), kPendingLimit - 1);
    append("yy");
    EXPECT_EQ(poll_log_watch(watch, start_), WatchPoll::NothingNew);
    EXPECT_EQ(watch.buffered(), 0u);
    // A long run that ends in the marker is still matched as its one line.
    append(std::string(kPendingLimit, 'z') + "MSI_LUA: Elevated credential consent provided");
    EXPECT_EQ(poll_log_watch(watch, start_), WatchPoll::PastConsent);
    append("\nMSI (c) goes on\n");
}

}  // namespace
}  // namespace halvern::app::fakerinput_setup::msi_log
