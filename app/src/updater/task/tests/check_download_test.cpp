// The check step's outcomes and the download decision: failure records and
// their holds, copies, automatic updates, the rejected ring and the
// download's outcomes.

#include <fstream>

#include "app/src/updater/task/tests/rig.hpp"

namespace halvern::app::updater::task::testing {
namespace {

TEST(UpdateCheck, AFailedFetchShowsCheckFailedUnlessAVersionIsKnownAndRetriesInAnHour) {
    for (bool known : {false, true}) {
        Rig rig;
        if (known) rig.set_phase(phase::Available{"0.2.0"});
        rig.fetches.push_back(std::unexpected(std::string("the manifest is 70000 bytes, above 65536")));
        const auto began = rig.sim.timers().now();
        rig.step(run_update_check(*rig.loop, false));
        EXPECT_EQ(rig.loop->next_check_at, began + 3600s);
        EXPECT_FALSE(std::filesystem::exists(rig.dir.path() / "check.json"));
        EXPECT_FALSE(rig.status->copy().checked_at_ms);
        if (known) {
            EXPECT_TRUE(std::holds_alternative<phase::Available>(rig.phase()));
            EXPECT_EQ(rig.count("updates: the check failed; the status about the version found before stays"), 1u);
        } else {
            EXPECT_TRUE(std::holds_alternative<phase::CheckFailed>(rig.phase()));
        }
        auto warn = rig.logs->containing("update check failed: the manifest is 70000 bytes");
        ASSERT_EQ(warn.size(), 1u);
        EXPECT_EQ(warn[0].field_text("retry_in_min"), "60");
    }
}

TEST(UpdateCheck, UpToDateIsPublishedEvenWhenUnchangedAndDropsADownload) {
    Rig rig;
    rig.set_phase(phase::UpToDate{});
    rig.loop->downloaded = downloaded("0.2.0");
    rig.loop->found = offer("0.2.0");
    rig.fetches.push_back(CheckAnswer{std::nullopt, std::nullopt});
    rig.step(run_update_check(*rig.loop, false));
    EXPECT_EQ(rig.emitted.size(), 1u);  // the new time, though the phase stayed
    EXPECT_EQ(rig.emitted[0].checked_at_ms, std::optional<std::uint64_t>(rig.wall));
    EXPECT_FALSE(rig.loop->downloaded);
    EXPECT_FALSE(rig.loop->found);
    EXPECT_EQ(rig.count("updates: the downloaded version is no longer offered; dropped"), 1u);
    auto up = rig.logs->find(log::Level::Info, "update check: up to date");
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].field_text("latest"), "?");
    auto last = read_last_check(rig.dir.path());
    ASSERT_TRUE(last && *last);
    EXPECT_EQ(**last, (LastCheck{rig.wall, "0.1.0", std::nullopt, true}));
}

TEST(UpdateCheck, WhatTheScreenShowsBeforeTheAnswer) {
    struct Row {
        bool owner;
        UpdatePhase before;
        bool updated;
        bool checking;
    };
    for (const Row& r : std::vector<Row>{{true, phase::UpToDate{}, false, true},
                                         {false, phase::Idle{}, false, true},
                                         {false, phase::Idle{}, true, false},
                                         {false, phase::Available{"0.2.0"}, false, false}}) {
        Rig rig;
        rig.set_phase(r.before);
        {
            std::lock_guard lock(rig.status->mutex);
            rig.status->record.updated = r.updated;
        }
        rig.fetches.push_back(std::unexpected(std::string("down")));
        rig.step(run_update_check(*rig.loop, r.owner));
        bool showed = !rig.emitted.empty() && rig.emitted[0].state == "checking";
        EXPECT_EQ(showed, r.checking) << phase_text(r.before) << " owner=" << r.owner;
    }
}

TEST(UpdateCheck, AnUnwritableCheckJsonIsAWarningAndTheNewerVersionGoesOn) {
    Rig rig;
    // A missing folder is made again by the write; one under a plain file cannot be.
    std::ofstream(rig.dir.path() / "a-file") << "x";
    rig.loop->updates_dir = rig.dir.path() / "a-file" / "deeper";
    rig.set_auto(false);
    rig.fetches.push_back(newer("0.2.0"));
    rig.step(run_update_check(*rig.loop, false));
    EXPECT_EQ(rig.logs->containing("updates: last check not kept (").size(), 1u);
    EXPECT_TRUE(rig.status->copy().checked_at_ms);
    EXPECT_TRUE(std::holds_alternative<phase::Available>(rig.phase()));
    EXPECT_TRUE(rig.loop->found);
}

TEST(UpdateDecision, FailureRecordsHoldTheVersionByStrikesAndTime) {
    const std::uint64_t hour = 3'600'000;
    struct Row {
        std::uint32_t strikes;
        std::uint64_t ago;
        bool held;
    };
    for (const Row& r : std::vector<Row>{{0, hour / 2, true}, {0, hour, false}, {1, 23 * hour, true},
                                         {1, 24 * hour, false}, {2, 1000 * hour, true}}) {
        Rig rig;
        UpdateState s;
        s.failures["0.2.0"] = Failure{r.strikes, rig.wall - r.ago, "swap_failed", false};
        ASSERT_TRUE(write_update_state(rig.dir.path(), s));
        rig.downloads.push_back(downloaded("0.2.0"));
        rig.step(check_and_download(*rig.loop, offer("0.2.0")));
        SCOPED_TRACE(fmt::format("strikes {} ago {}", r.strikes, r.ago));
        EXPECT_EQ(rig.downloading, r.held ? 0 : 1);
        if (r.held) {
            EXPECT_TRUE(std::holds_alternative<phase::Blocked>(rig.phase()));
            EXPECT_TRUE(rig.loop->found);
            auto hold = rig.logs->find(log::Level::Info,
                                       "updates: this version failed before; not retried yet («Повторить» retries it now)");
            ASSERT_EQ(hold.size(), 1u);
            EXPECT_EQ(hold[0].field_text("retry"),
                      r.strikes >= 2 ? std::string("Never")
                                     : fmt::format("At({})", rig.wall - r.ago + (r.strikes == 0 ? hour : 24 * hour)));
            // The same hold at the next check logs nothing more.
            rig.step(check_and_download(*rig.loop, offer("0.2.0")));
            EXPECT_EQ(rig.logs->find(log::Level::Info, hold[0].message).size(), 1u);
        }
    }
}

TEST(UpdateDecision, AutomaticUpdatesOffOnlyOfferUnlessTheOwnerAsked) {
    Rig rig;
    rig.set_auto(false);
    rig.step(check_and_download(*rig.loop, offer("0.2.0")));
    EXPECT_EQ(rig.downloading, 0);
    EXPECT_TRUE(std::holds_alternative<phase::Available>(rig.phase()));
    EXPECT_EQ(rig.loop->found->version_text, "0.2.0");

    rig.loop->owner_asked = true;
    rig.downloads.push_back(std::unexpected(DownloadError{DownloadError::Kind::Failed, "refused"}));
    rig.step(check_and_download(*rig.loop, offer("0.2.0")));
    EXPECT_EQ(rig.downloading, 1);
    EXPECT_TRUE(std::holds_alternative<phase::DownloadFailed>(rig.phase()));
}

TEST(UpdateDecision, ACopyOfAnotherBuildIsReplacedAndTheSameGoesStraightToTheApply) {
    Rig rig;
    rig.set_auto(false);
    rig.set_connected(false);
    rig.loop->downloaded = downloaded("1.4.0");
    rig.step(check_and_download(*rig.loop, offer("1.4.0")));  // equal: to the apply, whatever auto says
    EXPECT_EQ(rig.count("updates: already downloaded; looking whether it may be installed"), 1u);
    EXPECT_TRUE(std::holds_alternative<phase::Ready>(rig.phase()));
    rig.set_auto(true);
    rig.downloads.push_back(downloaded("1.4.0+build.2"));
    rig.step(check_and_download(*rig.loop, offer("1.4.0+build.2")));
    EXPECT_EQ(rig.count("updates: a newer version replaces the one downloaded"), 1u);
    EXPECT_EQ(rig.downloading, 1);
    EXPECT_EQ(version::version_text(rig.loop->downloaded->version), "1.4.0+build.2");
}

TEST(UpdateDecision, ARejectedEntryIsNotDownloadedAgainForADay) {
    Rig rig;
    rig.downloads.push_back(std::unexpected(DownloadError{DownloadError::Kind::Rejected, "the signature is not the update key's"}));
    rig.step(check_and_download(*rig.loop, offer("0.2.0", "aaa")));
    EXPECT_EQ(rig.loop->rejected.size(), 1u);
    EXPECT_EQ(rig.logs->find(log::Level::Error, "update: download rejected: the signature is not the update key's; not installed").size(), 1u);
    rig.step(check_and_download(*rig.loop, offer("0.2.0", "aaa")));
    EXPECT_EQ(rig.downloading, 1);
    auto again = rig.logs->containing("updates: this manifest entry's download was rejected before");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].field_text("rejected_min_ago"), "0");
    EXPECT_TRUE(std::holds_alternative<phase::DownloadFailed>(rig.phase()));
    // A changed entry downloads at once; the rejected one after 24 h.
    rig.downloads.push_back(std::unexpected(DownloadError{DownloadError::Kind::NotAccepted, "the body ended short"}));
    rig.step(check_and_download(*rig.loop, offer("0.2.0", "bbb")));
    EXPECT_EQ(rig.downloading, 2);
    EXPECT_EQ(rig.loop->rejected.size(), 1u);  // a short body teaches nothing
    rig.sim.advance(24h);
    rig.step(check_and_download(*rig.loop, offer("0.2.0", "aaa")));
    EXPECT_EQ(rig.downloading, 3);
    EXPECT_EQ(rig.count("updates: rejected manifest entries past their time forgotten"), 1u);
}

TEST(UpdateDecision, TheRingKeepsEightAndMovesARememberedIdToTheBack) {
    log::ScopedCapture logs;
    RejectedEntries ring;
    base::Instant t{};
    for (int i = 0; i < 8; ++i) ring.remember(fmt::format("entry-{}", i), t + std::chrono::minutes(i));
    ring.remember("entry-0", t + 10min);  // moved to the back: entry-1 is now the oldest
    ring.remember("entry-8", t + 11min);
    EXPECT_EQ(ring.size(), 8u);
    EXPECT_FALSE(ring.find("entry-1"));
    ASSERT_TRUE(ring.find("entry-0"));
    EXPECT_EQ(ring.find("entry-0")->at, t + 10min);
    auto pushed = logs->find(log::Level::Debug, "updates: oldest rejected manifest entry forgotten, room for a new one");
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_EQ(pushed[0].field_text("entry"), "entry-1");
    ring.forget_expired(t + 10min + 24h);  // exactly 24 h for entry-0; all older ones too
    EXPECT_EQ(ring.size(), 1u);
    EXPECT_TRUE(ring.find("entry-8"));
}

TEST(UpdateDecision, TheExesAddressesPutTheManifestsWayFirst) {
    for (auto way : {std::optional<core::entry::Way>{}, std::optional(core::entry::Way::Primary),
                     std::optional(core::entry::Way::Ru)}) {
        Rig rig;
        rig.loop->fetch.manifest_way->set(way);
        rig.step(check_and_download(*rig.loop, offer("0.2.0")));
        ASSERT_EQ(rig.last_urls.size(), 2u);
        const bool ru_first = way == core::entry::Way::Ru;
        EXPECT_EQ(rig.last_urls[ru_first ? 1 : 0].find(std::string(core::production_host())), 8u);
        EXPECT_EQ(rig.last_urls[ru_first ? 0 : 1].find(std::string(core::ru_entry_host())), 8u);
        auto line = rig.logs->find(log::Level::Debug, "update: the exe's addresses, the manifest's way first");
        ASSERT_EQ(line.size(), 1u);
        EXPECT_EQ(line[0].field_text("manifest_from"), !way ? "-" : ru_first ? "ru" : "primary");
    }
}

TEST(UpdateDecision, ProgressReachesTheWindowAndIsCounted) {
    Rig rig;
    rig.progress = {{0, 1000}, {400, 1000}, {1000, 1000}};
    rig.set_connected(false);
    rig.downloads.push_back(downloaded("0.2.0"));
    rig.step(check_and_download(*rig.loop, offer("0.2.0")));
    auto over = rig.logs->find(log::Level::Debug, "updates: download over; progress updates sent to the window");
    ASSERT_EQ(over.size(), 1u);
    EXPECT_EQ(over[0].field_text("sent"), "2");  // 0 %, then 100 % (40 % came within 100 ms)
    EXPECT_EQ(over[0].field_text("ok"), "true");
    EXPECT_FALSE(rig.loop->found);
    EXPECT_TRUE(rig.loop->downloaded);
    EXPECT_EQ(phase_text(rig.phase()), R"(Ready { version: "0.2.0", defer: Offline })");
}

}  // namespace
}  // namespace halvern::app::updater::task::testing
