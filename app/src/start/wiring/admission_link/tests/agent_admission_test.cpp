#include "app/src/start/wiring/admission_link/agent_admission.hpp"

#include <gtest/gtest.h>

#include "app/src/start/wiring/admission_link/tests/seat_store.hpp"
#include "core/admission/admission/tests/recording_neighbours.hpp"
#include "core/admission/viewer_keys/tests/test_keys.hpp"

namespace halvern::core::admission {
namespace {

constexpr std::int64_t kNow = 10'000'000'000;

struct World {
    Admission a;
    testing::SeatStore disk;
    trusted::TrustedState t;
    testing::RecordingNeighbours n;
    std::vector<std::uint64_t> counts;
    std::uint64_t agent_ms = 10;
    AgentAdmission seat{a, t, n, [] { return kNow; }, [this] { return agent_ms; }};

    World() {
        vk::KeyList list;
        list.keys.push_back(vk::testing::listed(vk::testing::fresh_key(), 1));
        auto g = vk::testing::listed(vk::testing::fresh_key(), 2);
        g.role = vk::Role::Guest;
        list.keys.push_back(g);
        disk.open(list, t, kNow);
        a.sessions_changed = [this](std::uint64_t c, std::string_view) { counts.push_back(c); };
        for (const char* id : {"s1", "s2", "s3"}) {
            SessionRequest r;
            r.session = id;
            r.telegram_user_id = 5;
            (void)session_requested(a, r, 0);
        }
        a.requested.at("s2").decided_offer = true;
        a.requested.at("s2").verdict = verdict("signed");
    }
};

TEST(AgentAdmission, TheTableIsAViewOfTheRequestedSessions) {
    World w;
    auto& table = w.seat.table();
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[1].session, "s2");
    EXPECT_TRUE(table[1].decided);
    EXPECT_EQ(table[1].proof, "signed");
    EXPECT_TRUE(w.seat.first_offer_decided("s2"));
    EXPECT_FALSE(w.seat.first_offer_decided("s1"));
    // What the orchestrator erases from the table leaves the admission.
    std::erase_if(table, [](const AdmissionEntry& e) { return e.session == "s1"; });
    w.seat.sessions_changed(2);
    EXPECT_FALSE(w.a.requested.contains("s1"));
    EXPECT_EQ(w.t.live, 2u);
    EXPECT_EQ(w.t.epoch, 2u);
    // Sessions it runs that the admission does not know count too.
    w.n.running = {"s2", "x"};
    EXPECT_EQ(w.seat.count_unknown_sessions(), 3u);
    w.seat.session_ended("s3");
    EXPECT_EQ(w.seat.table().size(), 1u);
}

TEST(AgentAdmission, TheBindingRuleHandsOverWhomItTook) {
    World w;
    w.t.current_list = std::map<std::int64_t, bool>{{1, false}};
    std::set<std::int64_t> taken;
    bool denied = false;
    w.seat.binding_rule("agent_ready", taken, denied);
    EXPECT_EQ(taken, (std::set<std::int64_t>{2}));
    EXPECT_TRUE(denied);
    EXPECT_TRUE(w.t.taken.empty());
    EXPECT_FALSE(w.t.keys_denied);
}

TEST(AgentAdmission, ThePairingPanelOpensTheKeyWindowWithTheToken) {
    World w;
    w.t.epoch = 9;
    w.seat.set_pairing_panel_open(true, "test");
    EXPECT_EQ(w.a.pairs.key_window, KeyWindow::Open);
    EXPECT_EQ(w.a.pairs.panel_token, 9u);
    w.a.pairs.key_window = KeyWindow::Used;
    w.seat.set_pairing_panel_open(true, "test");  // still open: the used window stays
    EXPECT_EQ(w.a.pairs.key_window, KeyWindow::Used);
    w.seat.set_pairing_panel_open(false, "test");
    EXPECT_EQ(w.a.pairs.key_window, KeyWindow::NoPanel);
}

}  // namespace
}  // namespace halvern::core::admission
