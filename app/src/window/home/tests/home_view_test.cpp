// The main view's decisions from a snapshot, row by row: the zone under the
// hero, the driver, game and autostart rows, the pairing steps, the link's
// verdict and a held pairing.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "app/src/window/home/home_view.hpp"
#include "app/src/window/home/journal_view.hpp"

namespace halvern::app::home {
namespace {

using namespace std::chrono_literals;
using fakerinput_setup::DriverState;

// An hour past the clock's zero, so the tests can subtract up to 90 s and stay above it.
const base::Instant kNow = base::Instant{} + 1h;

// The decisions as one line, so that a row states all of them.
std::string decisions(const HomeView& v) {
    // A held pairing shows as the person's id and none as "-", so a row also states who is held.
    return fmt::format("zone={} driver={} game={} steps={} autostart={} offline={} access={} held={}", v.rows.zone,
                       v.rows.driver, v.rows.game, v.rows.steps, v.rows.autostart_due, v.offline,
                       access_cache::access_source_text(v.source), v.held ? std::to_string(v.held->id) : "-");
}

// A request for the given person that has been asked and not settled. The person's id is what
// varies between the rows that use it: whether it is on the access list decides if a pairing is
// held.
core::owner_request::OwnerRequestInFlight pc_allow_asked(std::int64_t person) {
    core::owner_request::OwnerRequestInFlight asked;
    asked.telegram_user_id = person;
    asked.kind = core::owner_request::OwnerRequestKind::PcAllow;
    asked.stage = core::owner_request::OwnerRequestStage::Asked;
    return asked;
}

// Every row starts from the same connected snapshot, changes a few fields and compares the whole
// line of decisions. A change that leaks into an unrelated decision therefore fails too, and a new
// field in the line means editing every expected text.
TEST(HomeView, EachRowDecidesFromTheSnapshot) {
    // One owner with id 7. The rows on held pairings depend on that number: 7 is on the list, 9 is
    // not.
    const access_cache::CachedList anna{{7, "Anna", std::nullopt, transport::signaling::Role::Owner, false, {}}};
    struct Row {
        const char* name;
        std::function<void(HomeSnapshot&)> change;
        const char* expected;
    };
    const Row rows[] = {
        {"nothing known, the link up", [](HomeSnapshot&) {},
         "zone=loading driver=checking game=choose steps=start autostart=false offline=false access=unknown held=-"},
        {"nothing known and refused: offline at once",
         [](HomeSnapshot& s) {
             s.connected = false;
             // The outage begins at kNow, so it has lasted 0 ms, yet offline=true is expected: a
             // refusal does not wait for the 3 s that a plain outage needs.
             s.link.down_since = kNow;
             s.refusal = core::agent::Refusal{core::agent::Refusal::Fatal{"device_blocked"}};
         },
         "zone=refused driver=checking game=choose steps=start autostart=false offline=true access=unknown held=-"},
        {"nothing known with a live session stays loading",
         [](HomeSnapshot& s) { s.sessions.push_back({"s1", std::nullopt, "Bo", std::nullopt, 9, true}); },
         "zone=loading driver=checking game=choose steps=start autostart=false offline=false access=unknown held=-"},
        {"a new device: the steps",
         [](HomeSnapshot& s) { s.new_device = true; },
         "zone=steps driver=checking game=choose steps=start autostart=false offline=false access=new_device held=-"},
        {"the cache's list, a request waiting",
         [&](HomeSnapshot& s) {
             s.cached = anna;
             // A default record is enough, since the request's mere presence moves steps from
             // start to request. The zone stays card, because the cached list has a person on it.
             s.pending = PendingPairRecord{};
         },
         "zone=card driver=checking game=choose steps=request autostart=false offline=false access=cache held=-"},
        {"the first pairing made, autostart off",
         [&](HomeSnapshot& s) {
             s.cached = anna;
             // The pending offer and autostart being off are both needed for the autostart zone;
             // the next row takes the second away.
             s.settings.autostart_offer = "pending";
         },
         "zone=autostart driver=checking game=choose steps=start autostart=true offline=false access=cache held=-"},
        {"the first pairing made, autostart on",
         [&](HomeSnapshot& s) {
             s.cached = anna;
             s.settings.autostart_offer = "pending";
             // The offer is still pending, but with autostart on there is nothing to offer, so the
             // zone falls back to card.
             s.settings.autostart = true;
         },
         "zone=card driver=checking game=choose steps=start autostart=false offline=false access=cache held=-"},
        {"the server's empty list outranks the cache",
         [&](HomeSnapshot& s) {
             s.cached = anna;
             // The bindings themselves stay empty. Once the server has been heard, its empty list
             // replaces the cached Anna: the zone goes from card to steps and the access source
             // from cache to server.
             s.bindings.heard = true;
         },
         "zone=steps driver=checking game=choose steps=start autostart=false offline=false access=server held=-"},
        {"a failed read is unknown whatever was read before",
         [](HomeSnapshot& s) { s.driver = DriverReading{true, DriverState::Installed}; },
         "zone=loading driver=unknown game=choose steps=start autostart=false offline=false access=unknown held=-"},
        {"not installed while input does not reach: needed",
         [](HomeSnapshot& s) {
             // The driver's state and the input flag are set together here, and the row expects
             // "needed" from the pair.
             s.driver.state = DriverState::NotInstalled;
             s.input_not_reaching = true;
         },
         "zone=loading driver=needed game=choose steps=start autostart=false offline=false access=unknown held=-"},
        {"installed by someone else counts as installed",
         [](HomeSnapshot& s) { s.driver.state = DriverState::InstalledExternal; },
         "zone=loading driver=installed game=choose steps=start autostart=false offline=false access=unknown held=-"},
        {"game-only on without a game",
         [](HomeSnapshot& s) {
             s.driver.state = DriverState::Broken;
             // No game is set, so the game row says no_game where it says choose with game_only
             // off. The broken driver shows in its own row and leaves the game row alone.
             s.settings.game_only = true;
         },
         "zone=loading driver=broken game=no_game steps=start autostart=false offline=false access=unknown held=-"},
        {"down just under 3 s: not offline yet",
         [](HomeSnapshot& s) {
             s.connected = false;
             // 2999 ms and the 3000 ms of the next row pin the bound: offline begins at exactly 3
             // s, not after it.
             s.link.down_since = kNow - 2999ms;
         },
         "zone=loading driver=checking game=choose steps=start autostart=false offline=false access=unknown held=-"},
        {"down 3 s: offline",
         [](HomeSnapshot& s) {
             s.connected = false;
             s.link.down_since = kNow - 3s;
         },
         "zone=loading driver=checking game=choose steps=start autostart=false offline=true access=unknown held=-"},
        {"a pc_allow request for someone not on the list holds the pairing",
         [&](HomeSnapshot& s) {
             s.cached = anna;
             // Person 9 is not in the cached list, which holds only 7, so held=9 is expected.
             s.owner.in_flight = pc_allow_asked(9);
         },
         "zone=card driver=checking game=choose steps=start autostart=false offline=false access=cache held=9"},
        {"once on the list, the pairing is held no more",
         [&](HomeSnapshot& s) {
             s.cached = anna;
             // The request is still in flight; being on the list is what ends the hold, not the
             // request's end.
             s.owner.in_flight = pc_allow_asked(7);
         },
         "zone=card driver=checking game=choose steps=start autostart=false offline=false access=cache held=-"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HomeSnapshot snapshot;
        // A fresh snapshot is not connected, so the common start is set here. The row's change
        // runs last and can undo it, as the offline rows do.
        snapshot.connected = true;
        snapshot.link.down_since.reset();
        row.change(snapshot);
        EXPECT_EQ(decisions(home_view(snapshot, kNow)), row.expected);
    }
}

// The access row says so when this start found config.json damaged and
// nothing that held the device id: the PC is a new device to the server.
TEST(HomeView, ANewDeviceIdFromADamagedConfigIsSaid) {
    struct Row {
        const char* name;
        std::optional<core::config::SettingsSetAside> set_aside;
        bool said;
    };
    // A file set aside is not enough for the message. Where the id was kept or found in the access
    // cache the row stays silent, and only the last case expects it.
    const Row rows[] = {
        {"a sound config.json", std::nullopt, false},
        {"set aside, its device id kept", core::config::SettingsSetAside{"c", "w", false, true, {}}, false},
        {"set aside, the id from the access cache",
         core::config::SettingsSetAside{"c", "w", false, true, "access-cache.json"}, false},
        {"set aside, a new device id", core::config::SettingsSetAside{"c", "w", true, false, {}}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HomeSnapshot snapshot;
        snapshot.settings.set_aside = row.set_aside;
        EXPECT_EQ(home_view(snapshot, kNow).rows.new_device_id, row.said);
    }
}

// The time shown is that of the longest running connected session: starts 90 s and 30 s ago give
// 90 s, which duration_text words as one minute.
TEST(HomeView, WhoIsInControlAndForHowLong) {
    HomeSnapshot snapshot;
    snapshot.english = true;
    snapshot.sessions.push_back({"s1", std::nullopt, "Bo", kNow - 90s, 9, true});
    snapshot.sessions.push_back({"s2", std::nullopt, "Al", kNow - 30s, 8, true});
    // Has neither a start time nor a connection, so it must not disturb the result.
    snapshot.sessions.push_back({"s3", std::nullopt, "Cy", std::nullopt, 6, false});
    const auto view = home_view(snapshot, kNow);
    // The earliest session counts; one not connected yet does not.
    EXPECT_EQ(view.live_for, duration_text(true, 90));
    // The sessions stay in the snapshot; pausing alone takes the time away.
    snapshot.paused = true;
    EXPECT_EQ(home_view(snapshot, kNow).live_for, std::nullopt);
}

}  // namespace
}  // namespace halvern::app::home
