// The loop: its tick and the first check, the window's requests against the
// states the loop holds, the order of requests during a long step, and its
// end.

#include "app/src/updater/task/tests/rig.hpp"

namespace halvern::app::updater::task::testing {
namespace {

struct Running {
    Rig& rig;
    rt::JoinHandle<void> task;
    explicit Running(Rig& r) : rig(r), task(r.sim.spawn("halvern-updater", run_update_loop(std::move(*r.loop)))) {
        rig.settle();
    }
    void send(UpdateRequest request) {
        ASSERT_TRUE(rig.tx->try_send(std::move(request)));
        rig.settle();
    }
};

TEST(UpdateLoopTicks, TheFirstCheckRunsAtTheFirstTickAtOrAfterItsTime) {
    Rig rig;  // due 7 s after start
    rig.fetches.push_back(CheckAnswer{std::nullopt, v("0.1.0")});
    Running loop(rig);
    EXPECT_EQ(rig.fetched, 0);  // the tick at once: not due yet
    rig.sim.advance(5s);
    rig.settle();
    EXPECT_EQ(rig.fetched, 0);
    rig.sim.advance(5s);
    rig.settle();
    EXPECT_EQ(rig.fetched, 1);
    EXPECT_EQ(rig.logs->find(log::Level::Info, "update check")[0].field_text("why"), "scheduled");
    rig.sim.advance(6h - 5s);
    rig.settle();
    EXPECT_EQ(rig.fetched, 1);
    rig.sim.advance(5s);
    rig.settle();
    EXPECT_EQ(rig.fetched, 2);
}

TEST(UpdateLoopRequests, CheckWithADownloadLooksAtTheInstallInstead) {
    Rig rig;
    rig.set_sessions(1);
    rig.loop->downloaded = downloaded("0.2.0");
    Running loop(rig);  // the first tick already looked at it
    loop.send(request::Check{});
    EXPECT_EQ(rig.fetched, 0);
    EXPECT_EQ(rig.count("updates: «Проверить» with an update downloaded: no new check; looking whether it may be installed now"), 1u);
    // Held back only by a session: installed at the first tick after it ends.
    rig.set_sessions(0);
    rig.sim.advance(5s);
    rig.settle();
    EXPECT_EQ(rig.swap->calls, 1);
    EXPECT_EQ(rig.count("updates: nothing in the way; applying"), 1u);
    end_apply_without_handover(false);
}

TEST(UpdateLoopRequests, AutoChangedActsOnWhatWasFoundOrDownloaded) {
    {
        Rig rig;
        rig.loop->found = offer("0.2.0");
        Running loop(rig);
        loop.send(request::AutoChanged{true});
        EXPECT_EQ(rig.downloading, 1);
        EXPECT_EQ(rig.count("updates: automatic updates on; downloading the version found"), 1u);
    }
    {
        Rig rig;
        Running loop(rig);
        loop.send(request::AutoChanged{true});
        loop.send(request::AutoChanged{false});
        EXPECT_EQ(rig.fetched + rig.downloading, 0);
        EXPECT_EQ(rig.count("updates: request from the window"), 2u);
        EXPECT_EQ(rig.logs->find(log::Level::Debug, "updates: request from the window")[0].field_text("request"),
                  "AutoChanged(true)");
    }
}

TEST(UpdateLoopRequests, ApplyNowClearsAFailureThenInstallsDownloadsOrChecks) {
    {
        Rig rig;
        rig.set_phase(phase::Blocked{"0.2.0"});
        UpdateState s;
        s.failures["0.2.0"] = Failure{2, 1, "swap_failed", false};
        ASSERT_TRUE(write_update_state(rig.dir.path(), s));
        rig.loop->found = offer("0.2.0");
        rig.loop->rejected.remember("zzz", rig.sim.timers().now());
        Running loop(rig);
        loop.send(request::ApplyNow{});
        EXPECT_TRUE(read_update_state(rig.dir.path())->failures.empty());
        EXPECT_EQ(rig.logs->find(log::Level::Info, "updates: the owner asked to install; rejected manifest entries forgotten, they may be downloaded again")[0].field_text("forgotten"), "1");
        EXPECT_EQ(rig.count("updates: the owner asked to install now; downloading"), 1u);
        EXPECT_EQ(rig.downloading, 1);
    }
    {
        Rig rig;
        rig.set_phase(phase::UpToDate{});
        Running loop(rig);
        loop.send(request::ApplyNow{});
        EXPECT_EQ(rig.count("updates: the owner asked to install now; checking first"), 1u);
        EXPECT_EQ(rig.fetched, 1);
        EXPECT_EQ(rig.logs->find(log::Level::Info, "update check")[0].field_text("why"), "owner");
        EXPECT_EQ(rig.count("updates: the owner asked to install; rejected manifest entries forgotten, they may be downloaded again"), 0u);
        EXPECT_FALSE(std::filesystem::exists(rig.dir.path() / "state.json"));
    }
}

TEST(UpdateLoopRequests, RequestsDuringALongDownloadWaitAndKeepTheirOrder) {
    Rig rig;
    auto [gate_tx, gate_rx] = rt::oneshot<int>();
    rig.download_gate.emplace(std::move(gate_rx));
    rig.fetches.push_back(newer("0.2.0"));
    rig.fetches.push_back(CheckAnswer{std::nullopt, v("0.2.0")});
    rig.downloads.push_back(std::unexpected(DownloadError{DownloadError::Kind::Failed, "a slow drip hit its limit"}));
    Running loop(rig);
    loop.send(request::Check{});
    EXPECT_EQ(rig.downloading, 1);  // waiting in the download
    loop.send(request::Check{});
    loop.send(request::AutoChanged{false});
    EXPECT_EQ(rig.fetched, 1);
    (void)gate_tx.send(1);
    rig.settle();
    EXPECT_EQ(rig.fetched, 2);
    auto requests = rig.logs->find(log::Level::Debug, "updates: request from the window");
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].field_text("request"), "Check");
    EXPECT_EQ(requests[2].field_text("request"), "AutoChanged(false)");
}

TEST(UpdateLoopEnd, ClosingTheChannelEndsTheLoop) {
    Rig rig;
    Running loop(rig);
    rig.tx.reset();
    rig.settle();
    EXPECT_TRUE(loop.task.try_join());
    EXPECT_EQ(rig.count("updates: command channel closed; the loop stops"), 1u);
}

}  // namespace
}  // namespace halvern::app::updater::task::testing
