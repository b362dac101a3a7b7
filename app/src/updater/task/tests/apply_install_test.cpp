// The apply decision's rules and the install step's outcomes with a
// scripted exe swap.

#include "app/src/updater/task/conditions.hpp"
#include "app/src/updater/task/tests/rig.hpp"

namespace halvern::app::updater::task::testing {
namespace {

using setup::services::SwapOutcome;

TEST(UpdateApplyRules, TheFirstRuleThatHoldsWins) {
    struct Row {
        Conditions c;
        ApplyDecision d;
    };
    Conditions go{true, false, false, false, false, false, 0, true};
    auto with = [go](auto change) {
        Conditions c = go;
        change(c);
        return c;
    };
    const std::vector<Row> rows = {
        {go, GoAhead{}},
        {with([](Conditions& c) { c.in_flight = c.paused = true; }), DeferReason::InFlight},
        {with([](Conditions& c) { c.paused = true, c.sessions = 2; }), DeferReason::Paused},
        {with([](Conditions& c) { c.auto_update = false, c.sessions = 1; }), DeferReason::AutoOff},
        {with([](Conditions& c) { c.auto_update = false, c.owner_asked = true; }), GoAhead{}},
        {with([](Conditions& c) { c.maintenance = c.pairing = true; }), DeferReason::Maintenance},
        {with([](Conditions& c) { c.pairing = true, c.sessions = 1; }), DeferReason::Pairing},
        {with([](Conditions& c) { c.sessions = 1, c.online = false; }), DeferReason::Session},
        {with([](Conditions& c) { c.online = false; }), DeferReason::Offline},
    };
    for (const auto& r : rows) EXPECT_EQ(decide_on(r.c), r.d) << conditions_text(r.c);
    EXPECT_EQ(conditions_text(go), "Conditions { auto_update: true, owner_asked: false, in_flight: false, paused: false, "
                                   "maintenance: false, pairing: false, sessions: 0, online: true }");
    EXPECT_EQ(decision_text(DeferReason::Session), "Err(Session)");
}

TEST(UpdateApplyRules, TheAgentsStateGivesOnlinePairingAndSessions) {
    Rig rig;
    auto reading = [&](auto change) {
        {
            std::lock_guard lock(rig.control->status->mutex);
            auto& s = rig.control->status->status;
            s = core::agent::AgentStatus{};
            change(s);
        }
        return read_agent_conditions(*rig.control);
    };
    using core::agent::Refusal;
    EXPECT_TRUE(reading([](auto& s) { s.refusal = Refusal{Refusal::Fatal{"protocol_unsupported"}}; }).online);
    EXPECT_FALSE(reading([](auto& s) { s.refusal = Refusal{Refusal::Fatal{"device_blocked"}}; }).online);
    EXPECT_FALSE(reading([](auto& s) { s.refusal = Refusal{Refusal::Replaced{}}; }).online);
    EXPECT_FALSE(reading([](auto&) {}).online);
    EXPECT_TRUE(reading([](auto& s) { s.pairing.panel = core::pairing::PanelState::Paired; }).pairing);
    EXPECT_TRUE(reading([](auto& s) { s.pairing.kept = core::pairing::KeptPairRequest{}; }).pairing);
    EXPECT_EQ(reading([](auto& s) { s.live_sessions.resize(3); }).sessions, 3u);
}

TEST(UpdateApplyDecision, TheSameDeferralIsToldOnceAndAnotherAgain) {
    Rig rig;
    rig.set_sessions(1);
    rig.loop->downloaded = downloaded("0.2.0");
    rig.step(decide_apply(*rig.loop));
    rig.step(decide_apply(*rig.loop));
    EXPECT_EQ(rig.count("updates: applying deferred"), 1u);
    EXPECT_EQ(rig.count("updates: apply looked again"), 1u);
    EXPECT_EQ(rig.emitted.size(), 1u);
    EXPECT_EQ(rig.emitted[0].state, "after_session");
    {
        std::lock_guard lock(rig.control->status->mutex);
        rig.control->status->status.pairing.panel = core::pairing::PanelState::Open;
    }
    rig.step(decide_apply(*rig.loop));
    EXPECT_EQ(rig.count("updates: applying deferred"), 2u);
    EXPECT_EQ(rig.emitted.size(), 2u);
    // A watchdog running: in flight, without a read of state.json.
    rig.watchdog = true;
    rig.step(decide_apply(*rig.loop));
    EXPECT_EQ(phase_text(rig.phase()), R"(Ready { version: "0.2.0", defer: InFlight })");
    EXPECT_EQ(rig.logs->containing("\"read state.json\"").size(), 0u);
    // Nothing downloaded: not a line.
    rig.logs->clear();
    rig.loop->downloaded.reset();
    rig.step(decide_apply(*rig.loop));
    EXPECT_TRUE(rig.logs->records().empty());
}

TEST(UpdateInstall, TheHandOverRecordsTheExitAndStartsTheTimerThenTheGoodbye) {
    Rig rig;
    rig.window = false;  // hidden in the tray
    rig.loop->downloaded = downloaded("0.2.0");
    rig.step(decide_apply(*rig.loop));
    EXPECT_EQ(rig.swap->calls, 1);
    EXPECT_TRUE(rig.swap->held_maintenance);
    EXPECT_TRUE(rig.swap->mark_set);
    EXPECT_TRUE(rig.swap->hidden);
    EXPECT_EQ(rig.swap->from, "0.1.0");
    EXPECT_EQ(rig.swap->to, "0.2.0");
    EXPECT_EQ(rig.swap->timeout, 180s);
    EXPECT_EQ(rig.exit_records.load(), 1);
    EXPECT_EQ(rig.threads_started, (std::vector<std::string>{"", "halvern-update-goodbye"}));
    EXPECT_TRUE(apply_in_progress());  // stays set: the process ends
    EXPECT_FALSE(maintenance::maintenance_is_running());
    auto took = rig.logs->find(log::Level::Info, "updates: the watchdog took over; exiting so it can start 0.2.0");
    ASSERT_EQ(took.size(), 1u);
    EXPECT_EQ(took[0].field_text("watchdog_pid"), "77");
    EXPECT_EQ(rig.logs->find("halvern_app_lib::updater", "updates: apply in progress (an end of the orchestrator now is no failure)").size(), 1u);
    auto applying = rig.logs->find(log::Level::Info, "updates: applying");
    ASSERT_EQ(applying.size(), 1u);
    EXPECT_EQ(applying[0].field_text("hidden"), "true");
    EXPECT_TRUE(std::holds_alternative<phase::Installing>(rig.phase()));
    end_apply_without_handover(false);
}

TEST(UpdateInstall, NoGoodbyeThreadExitsAtOnce) {
    Rig rig;
    rig.goodbye_start_fails = true;
    rig.loop->downloaded = downloaded("0.2.0");
    rig.step(install_update(*rig.loop));
    EXPECT_EQ(rig.exits_now, 1);
    EXPECT_EQ(rig.logs->containing("updates: no thread for the goodbye (no threads)").size(), 1u);
    end_apply_without_handover(false);
}

TEST(UpdateInstall, MaintenanceRunningPutsTheUpdateBackWithoutASwap) {
    Rig rig;
    ASSERT_TRUE(maintenance::claim_maintenance());
    rig.loop->downloaded = downloaded("0.2.0");
    rig.step(install_update(*rig.loop));
    EXPECT_EQ(rig.swap->calls, 0);
    EXPECT_TRUE(rig.loop->downloaded);
    EXPECT_EQ(phase_text(rig.phase()), R"(Ready { version: "0.2.0", defer: Maintenance })");
    auto line = rig.logs->containing("updates: not installed at the last moment: FakerInput maintenance is already running");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("reason"), "FakerInput maintenance is running");
    EXPECT_TRUE(maintenance::maintenance_is_running());  // still the other holder's
    maintenance::release_maintenance();
}

TEST(UpdateInstall, OutcomesOtherThanTheHandOverLeaveTheirStateBehind) {
    struct Row {
        const char* name;
        std::function<void(Rig&)> script;
        bool downloaded_after;
        bool owner_after;
        bool next_check_moved;
        std::optional<std::string> strike;
        std::string phase;
    };
    const std::vector<Row> rows = {
        {"stopped, update back",
         [](Rig& r) {
             r.swap->answer.v = SwapOutcome::StoppedAtLastMoment{DeferReason::Session, "a session started"};
             r.swap->give_back = true;
         },
         true, true, false, std::nullopt, R"(Ready { version: "0.2.0", defer: Session })"},
        {"stopped, the link down",
         [](Rig& r) {
             r.swap->answer.v = SwapOutcome::StoppedAtLastMoment{DeferReason::Session, "a session started"};
             r.swap->give_back = true;
             r.set_connected(false);
         },
         true, true, false, std::nullopt, R"(Ready { version: "0.2.0", defer: Offline })"},
        {"stopped, update lost",
         [](Rig& r) { r.swap->answer.v = SwapOutcome::StoppedAtLastMoment{DeferReason::Paused, "connections were paused"}; },
         false, true, true, std::nullopt, R"(Blocked { version: "0.2.0" })"},
        {"not applied before the swap",
         [](Rig& r) { r.swap->answer.v = SwapOutcome::NotApplied{true, "no room for the backup"}; }, false, false, false,
         "prepare_failed", R"(Blocked { version: "0.2.0" })"},
        {"not applied in the swap",
         [](Rig& r) { r.swap->answer.v = SwapOutcome::NotApplied{false, "the rename failed"}; }, false, false, false,
         "swap_failed", R"(Blocked { version: "0.2.0" })"},
        {"exe unknown", [](Rig& r) { r.exe_known = false; }, false, false, false, "exe_unknown",
         R"(Blocked { version: "0.2.0" })"},
        {"the job panicked", [](Rig& r) { r.swap->panics = true; }, false, false, true, std::nullopt,
         R"(Blocked { version: "0.2.0" })"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        row.script(rig);
        rig.loop->owner_asked = true;
        rig.loop->held_back = HeldBack{v("0.2.0"), {}};
        rig.loop->downloaded = downloaded("0.2.0");
        const auto next = rig.loop->next_check_at;
        rig.step(install_update(*rig.loop));
        EXPECT_EQ(rig.loop->downloaded.has_value(), row.downloaded_after);
        EXPECT_EQ(rig.loop->owner_asked, row.owner_after);
        EXPECT_EQ(rig.loop->next_check_at != next, row.next_check_moved);
        EXPECT_EQ(phase_text(rig.phase()), row.phase);
        auto state = read_update_state(rig.dir.path());
        ASSERT_TRUE(state);
        if (row.strike) {
            ASSERT_EQ(state->failures.count("0.2.0"), 1u);
            EXPECT_EQ(state->failures.at("0.2.0").reason, *row.strike);
            EXPECT_FALSE(rig.loop->held_back);
        } else {
            EXPECT_TRUE(state->failures.empty());
        }
        EXPECT_FALSE(maintenance::maintenance_is_running());
        EXPECT_FALSE(apply_in_progress());
        EXPECT_EQ(rig.exit_records.load(), 0);
    }
}

}  // namespace
}  // namespace halvern::app::updater::task::testing
