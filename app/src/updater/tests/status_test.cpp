// The window's record: the table of phases to state, action, busy and
// latest, progress only while downloading, and the JSON in its order.

#include <gtest/gtest.h>

#include "app/src/updater/handle.hpp"
#include "app/src/updater/status.hpp"
#include "base/log/capture_sink.hpp"

namespace halvern::app::updater {
namespace {

TEST(UpdateStatusRecord, PhasesGiveTheirStateActionAndBusy) {
    struct Row {
        UpdatePhase phase;
        bool live;
        const char* state;
        std::optional<std::string> action;
        bool busy;
        std::optional<std::string> latest;
    };
    const std::vector<Row> rows = {
        {phase::Idle{}, false, "idle", "check", false, std::nullopt},
        {phase::Checking{}, false, "checking", "check", true, std::nullopt},
        {phase::UpToDate{}, false, "up_to_date", "check", false, std::nullopt},
        {phase::Available{"1.4.0"}, false, "available", "install", false, "1.4.0"},
        {phase::Available{"1.4.0"}, true, "available", std::nullopt, false, "1.4.0"},
        {phase::Downloading{"1.4.0"}, false, "downloading", std::nullopt, true, "1.4.0"},
        {phase::Ready{"1.4.0", DeferReason::AutoOff}, false, "available", "install", false, "1.4.0"},
        {phase::Ready{"1.4.0", DeferReason::AutoOff}, true, "available", std::nullopt, false, "1.4.0"},
        {phase::Ready{"1.4.0", DeferReason::Session}, true, "after_session", std::nullopt, false, "1.4.0"},
        {phase::Ready{"1.4.0", DeferReason::Offline}, false, "later", std::nullopt, false, "1.4.0"},
        {phase::Ready{"1.4.0", DeferReason::Maintenance}, false, "later", std::nullopt, false, "1.4.0"},
        {phase::Installing{"1.4.0"}, false, "installing", std::nullopt, true, "1.4.0"},
        {phase::CheckFailed{}, false, "check_failed", "retry_check", false, std::nullopt},
        {phase::DownloadFailed{"1.4.0"}, false, "download_failed", "retry_update", false, "1.4.0"},
        {phase::Blocked{"1.4.0"}, false, "rolled_back", "retry_update", false, "1.4.0"},
    };
    for (const auto& r : rows) {
        UpdateStatusRecord record;
        record.phase = r.phase;
        record.progress = 40;  // shown only while downloading
        auto s = build_update_status("0.1.0", std::nullopt, true, r.live, record);
        SCOPED_TRACE(phase_text(r.phase));
        EXPECT_EQ(s.state, r.state);
        EXPECT_EQ(s.action, r.action);
        EXPECT_EQ(s.busy, r.busy);
        EXPECT_EQ(s.latest, r.latest);
        EXPECT_EQ(s.progress.has_value(), std::holds_alternative<phase::Downloading>(r.phase));
        // Off: no button, whatever the phase.
        EXPECT_FALSE(build_update_status("0.1.0", Unavailable::Off, true, r.live, record).action);
    }
}

TEST(UpdateStatusRecord, JsonIsCompactInTheRecordsOrder) {
    UpdateStatusRecord record;
    record.phase = phase::Downloading{"0.2.0"};
    record.progress = 40;
    record.seq = 7;
    record.checked_at_ms = 1700;
    EXPECT_EQ(serialize_update_status(build_update_status("0.1.0", std::nullopt, false, false, record)),
              R"({"version":"0.1.0","unavailable":null,"auto":false,"state":"downloading","latest":"0.2.0","action":null,)"
              R"("busy":true,"progress":40,"checked_at_ms":1700,"updated":false,"seq":7})");
    EXPECT_EQ(serialize_update_status(build_update_status("0.1.0-dev", Unavailable::Dev, true, false, {})),
              R"({"version":"0.1.0-dev","unavailable":"dev","auto":true,"state":"idle","latest":null,"action":null,)"
              R"("busy":false,"progress":null,"checked_at_ms":null,"updated":false,"seq":0})");
}

TEST(UpdateStatusRecord, SamenessLooksAtVersionAndReason) {
    EXPECT_TRUE(same_update_status(phase::Idle{}, phase::Idle{}));
    EXPECT_TRUE(same_update_status(phase::Available{"1.0.0"}, phase::Available{"1.0.0"}));
    EXPECT_FALSE(same_update_status(phase::Available{"1.0.0"}, phase::Available{"1.0.1"}));
    EXPECT_FALSE(same_update_status(phase::Ready{"1.0.0", DeferReason::Session}, phase::Ready{"1.0.0", DeferReason::Pairing}));
    EXPECT_FALSE(same_update_status(phase::Available{"1.0.0"}, phase::Downloading{"1.0.0"}));
    EXPECT_EQ(phase_text(phase::Ready{"1.0.0", DeferReason::Session}), R"(Ready { version: "1.0.0", defer: Session })");
}

TEST(UpdateRequests, OffOrStoppedLoopsAnswerTheirTexts) {
    log::ScopedCapture logs;
    UpdaterHandle off;
    off.unavailable = Unavailable::Dev;
    EXPECT_EQ(send_update_request(off, request::Check{}).error(), "updates are not available in this build");
    auto ignored = logs->find(log::Level::Debug, "updates: request ignored, updates are off in this build");
    ASSERT_EQ(ignored.size(), 1u);
    EXPECT_EQ(ignored[0].field_text("unavailable"), "Some(Dev)");

    UpdaterHandle on;
    {
        auto [tx, rx] = base::rt::unbounded_channel<UpdateRequest>();
        on.requests = tx;
        EXPECT_TRUE(send_update_request(on, request::AutoChanged{true}));
        EXPECT_EQ(request_text(*rx.try_recv()), "AutoChanged(true)");
    }
    EXPECT_EQ(send_update_request(on, request::ApplyNow{}).error(), "the updater has stopped");
    EXPECT_EQ(logs->count("updates: request not delivered, the loop has stopped"), 1u);
}

}  // namespace
}  // namespace halvern::app::updater
