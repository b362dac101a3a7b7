/*
 * Runs the guard's apply step, the pairing panel switch and the watch against fakes of the window
 * reader, the input session and the admission. Each test sets a role and the windows the reader
 * reports, sends one or more inputs, then checks the result along with the release counts, tallies
 * or captured log lines. A guard remembers its open stretch and last scope between calls, so tests
 * of a sequence keep one guard and the table tests build one per row. Time comes from a manual
 * clock, which lets slow readings and watch ticks be staged.
 */
#include "core/session/own_windows/guard.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"

namespace halvern::core::own_windows {
namespace {

using namespace std::chrono_literals;
using Kind = GuestInput::Kind;

// The pid handed to every guard here. A window reported with it counts as one of ours whatever its
// handle; the game (7) and the overlay (9) do not.
constexpr std::uint32_t kOwn = 100;
// All non-zero, because 0 stands for a handle that could not be had and changes what is guarded.
constexpr WindowHandle kMain = 0x10, kPairing = 0x20, kGame = 0x30, kOverlay = 0x40;

struct FakeReader final : WindowReader {
    explicit FakeReader(base::ManualClock& clock) : clock(clock) {}
    base::ManualClock& clock;
    // By default both readings name the game, so nothing is held unless a test moves one of them.
    std::optional<WindowAt> front = WindowAt{kGame, 7, false};
    std::optional<WindowAt> under = WindowAt{kGame, 7, false};
    std::uint8_t mouse_keys = 0;
    std::optional<bool> pairing_shown = false;
    // With {300ms, 1ms} the first reading lasts 300 ms and the second 1 ms; once the list is
    // empty, readings take no time.
    std::vector<base::Duration> slow;  // each reading takes the next of these
    int readings = 0;

    std::optional<WindowAt> window_under_press(bool press) override {
        ++readings;
        if (!slow.empty()) {
            // The clock moves inside the call, so a caller that takes the time before and after
            // sees a slow reading.
            clock.advance(slow.front());
            slow.erase(slow.begin());
        }
        return press ? under : front;
    }
    std::uint8_t mouse_keys_on() override { return mouse_keys; }
    // Gives the same answer for every handle; empty means it cannot be told.
    std::optional<bool> window_shown(WindowHandle) override { return pairing_shown; }
};

// Lets everything through: no key is held by the hotkey filter and every admitted message counts
// as injected. A held_back result therefore comes from the guard alone.
struct FakeInput final : InputSession {
    bool is_refused = false;
    bool open = true;
    int releases = 0;
    int admitted = 0;
    bool refused() const override { return is_refused; }
    bool gate_open() const override { return open; }
    bool hotkey_held_back(const GuestInput&) override { return false; }
    InjectOutcome admit(const GuestInput&) override {
        ++admitted;
        return {InjectOutcome::Kind::injected, ""};
    }
    void release_own_held_input(std::string_view) override { ++releases; }
};

// Starts as a guest session with both trust handles known. The guard shares the role and trust
// cells, so changing them in mid-test affects its next call. Member order matters: the clock, role
// and trust must be built before the guard, and the clock before the reader, which keeps a
// reference to it.
class Guard : public ::testing::Test {
protected:
    Guard() {
        trust_->pairing_request = kPairing;
        trust_->main = kMain;
    }
    void role(std::uint8_t r) { role_->store(r); }
    ApplyResult apply(Kind kind, bool down = true) {
        return apply_session_input(&guard_, input_, GuestInput{kind, down, std::nullopt}, reader_, tallies_, counters_);
    }

    base::ManualClock clock_;
    std::shared_ptr<SessionRoleCell> role_ = std::make_shared<SessionRoleCell>(1);
    std::shared_ptr<TrustWindows> trust_ = std::make_shared<TrustWindows>();
    OwnWindowGuard guard_{"s1", role_, trust_, kOwn, clock_};
    FakeReader reader_{clock_};
    FakeInput input_;
    InputTallies tallies_;
    SharedInputCounters counters_;
};

TEST_F(Guard, AGuestsKeysAreHeldBackWhileOurWindowHasTheFrontAndTheReleasePasses) {
    log::ScopedCapture logs;
    reader_.front = WindowAt{kMain, kOwn, false};
    EXPECT_EQ(apply(Kind::key), ApplyResult::held_back);
    EXPECT_EQ(apply(Kind::key), ApplyResult::held_back);
    EXPECT_EQ(apply(Kind::text), ApplyResult::held_back);
    // Three events were held but only the first began a stretch, and the release belongs to that
    // beginning. The log line below appears once for the same reason.
    EXPECT_EQ(input_.releases, 1);
    EXPECT_EQ(logs->containing("own windows: a guest's key would reach an Halvern window").size(), 1u);
    EXPECT_EQ(apply(Kind::key, false), ApplyResult::injected);  // a key release is never guarded
    EXPECT_EQ(tallies_.held_back, 3u);
    // Just the key release was applied; the two held presses do not count here.
    EXPECT_EQ(counters_.keys.load(), 1u);

    reader_.front = WindowAt{kGame, 7, false};
    EXPECT_EQ(apply(Kind::key), ApplyResult::injected);
    auto resumed = logs->find("halvern_core::own_windows",
                              "own windows: guest input goes again: the input reaches another window again");
    ASSERT_EQ(resumed.size(), 1u);
    // Two keys and one text make 3. The key release that passed during the stretch is not part of
    // it.
    EXPECT_EQ(resumed[0].field_text("held_back"), "3");
    EXPECT_EQ(resumed[0].field_text("keys"), "2");
    EXPECT_EQ(resumed[0].field_text("text"), "1");
}

TEST_F(Guard, WhatReachesWhichWindowByScope) {
    struct Row {
        const char* what;
        std::uint8_t role;
        bool panel_open;
        std::optional<WindowAt> front, under;
        std::uint8_t mouse_keys;
        Kind kind;
        ApplyResult result;
    };
    // other_ours has our pid but neither trust handle, which separates the guest's scope from the
    // unsigned owner's. The overlay belongs to another process and takes no activation, so a click
    // on it leaves our window in front.
    const WindowAt main{kMain, kOwn, false}, pairing{kPairing, kOwn, false}, game{kGame, 7, false},
        overlay{kOverlay, 9, true}, other_ours{0x99, kOwn, false};
    // The front window decides for keys and text, the window under the pointer for clicks. Two
    // cases need both: a click on a no-activate window is held when ours is in front, and with
    // Mouse Keys on a key may act as a click, so the window under the pointer counts too. Role
    // 0x80 is owner (0) with the signed bit set; plain 0 is an unsigned owner, for whom the main
    // window is guarded only while the panel is open.
    const Row rows[] = {
        {"signed owner: nothing held", 0x80, true, pairing, pairing, 0, Kind::down, ApplyResult::injected},
        {"unsigned owner, panel closed: a click on the main window", 0, false, game, main, 0, Kind::down,
         ApplyResult::injected},
        {"unsigned owner, panel open: a click on the main window", 0, true, game, main, 0, Kind::down,
         ApplyResult::held_back},
        {"unsigned owner: a click on the pairing request", 0, false, game, pairing, 0, Kind::down,
         ApplyResult::held_back},
        {"unsigned owner: another of ours", 0, false, game, other_ours, 0, Kind::down, ApplyResult::injected},
        {"guest: any of ours", 1, false, game, other_ours, 0, Kind::down, ApplyResult::held_back},
        {"no-activate window over ours in front", 1, false, main, overlay, 0, Kind::down, ApplyResult::held_back},
        {"a wheel over that window", 1, false, main, overlay, 0, Kind::wheel, ApplyResult::injected},
        {"Mouse Keys on over ours", 1, false, game, main, 1, Kind::key, ApplyResult::held_back},
        {"Mouse Keys on over ours: text", 1, false, game, main, 1, Kind::text, ApplyResult::injected},
        {"Mouse Keys on over ours: combo", 1, false, game, main, 1, Kind::combo, ApplyResult::injected},
        {"Mouse Keys off over ours", 1, false, game, main, 0, Kind::key, ApplyResult::injected},
        {"moves never", 1, false, main, main, 0, Kind::move, ApplyResult::injected},
    };
    for (const Row& row : rows) {
        // A held row leaves its stretch open; with a shared guard the next row would start inside
        // it.
        OwnWindowGuard guard{"s", role_, trust_, kOwn, clock_};
        role(row.role);
        trust_->panel_open = row.panel_open;
        reader_.front = row.front;
        reader_.under = row.under;
        reader_.mouse_keys = row.mouse_keys;
        reader_.readings = 0;
        auto r = apply_session_input(&guard, input_, GuestInput{row.kind, true, std::nullopt}, reader_, tallies_,
                                     counters_);
        EXPECT_EQ(r, row.result) << row.what;
        // Readings may wait on the window system, so an open scope and plain moves must be settled
        // without one.
        if (row.role == 0x80 || row.kind == Kind::move) {
            EXPECT_EQ(reader_.readings, 0) << row.what;
        }
    }
}

TEST_F(Guard, UnreadableTargetsAreHeldBackOnlyWhileATrustWindowMayTakeThem) {
    struct Row {
        const char* what;
        bool panel_open;
        std::optional<bool> pairing_shown;
        Kind kind;
        ApplyResult result;
    };
    // The main window matters only while the panel is open, the pairing request only while shown,
    // and an unknown answer counts as shown. If neither may take the input, an unreadable target
    // lets it pass, even for a guest.
    const Row rows[] = {
        {"nothing of ours can take it", false, false, Kind::down, ApplyResult::injected},
        {"the pairing panel is open", true, false, Kind::down, ApplyResult::held_back},
        {"the pairing request is shown", false, true, Kind::key, ApplyResult::held_back},
        {"whether it is shown cannot be read", false, std::nullopt, Kind::text, ApplyResult::held_back},
        {"a wheel is not a press", true, true, Kind::wheel, ApplyResult::injected},
        {"a combination is not a key", true, true, Kind::combo, ApplyResult::injected},
    };
    for (const Row& row : rows) {
        OwnWindowGuard guard{"s", role_, trust_, kOwn, clock_};
        trust_->panel_open = row.panel_open;
        reader_.pairing_shown = row.pairing_shown;
        reader_.front.reset();
        reader_.under.reset();
        auto r = apply_session_input(&guard, input_, GuestInput{row.kind, true, std::nullopt}, reader_, tallies_,
                                     counters_);
        EXPECT_EQ(r, row.result) << row.what;
    }
}

TEST_F(Guard, AnOwnerNotSignedGuardsEverythingOfOursWhileATrustHandleIsUnknown) {
    role(0);
    reader_.under = WindowAt{kMain, kOwn, false};
    EXPECT_EQ(apply(Kind::down), ApplyResult::injected);
    // The click and its target stay the same. With this handle unknown the pairing request can't
    // be told from our other windows, so all of them are guarded.
    trust_->pairing_request = 0;
    EXPECT_EQ(apply(Kind::down), ApplyResult::held_back);
}

TEST_F(Guard, TwoSlowReadingsHoldTheEventBackWithoutAStretch) {
    log::ScopedCapture logs;
    // The game is in front, so only the time taken can hold this key back.
    reader_.slow = {300ms, 260ms};
    EXPECT_EQ(apply(Kind::key), ApplyResult::held_back);
    EXPECT_EQ(tallies_.held_back, 1u);
    // Too slow is not the same as reaching our window: the event is tallied, but no stretch begins
    // and nothing is released.
    EXPECT_FALSE(guard_.stretch.began_at);
    EXPECT_EQ(input_.releases, 0);
    EXPECT_EQ(logs->count("own windows: the windows cannot be read in time; the guest's event is held back"), 1u);
    // One slow reading: read again and decided on the fresh one.
    reader_.slow = {300ms, 1ms};
    EXPECT_EQ(apply(Kind::key), ApplyResult::injected);
}

TEST_F(Guard, ARoleThatOpensClosesTheStretchAndTheWatchClosesItAtTheEnd) {
    log::ScopedCapture logs;
    // Ours but not a trust window: held for a guest, let through for an unsigned owner.
    reader_.front = WindowAt{0x99, kOwn, false};
    EXPECT_EQ(apply(Kind::key), ApplyResult::held_back);
    role(0);  // guest to owner not signed: the window is not a trust window
    EXPECT_EQ(apply(Kind::key), ApplyResult::injected);
    // The front window never changed, so the reason logged is the role.
    EXPECT_EQ(logs->count("own windows: guest input goes again: the viewer's role changed"), 1u);

    role(1);
    // Opens a second stretch, left open for the watch to close when the session ends.
    EXPECT_EQ(apply(Kind::key), ApplyResult::held_back);
    auto ending = std::make_shared<std::atomic<bool>>(false);
    // The fixture owns the guard, so this pointer must not delete it.
    auto guard = std::shared_ptr<OwnWindowGuard>(&guard_, [](OwnWindowGuard*) {});
    OwnWindowsWatch watch(guard, input_, reader_, ending);
    int releases = input_.releases;
    // True means that the watch goes on, not that a window took the front; the release count shows
    // that.
    EXPECT_TRUE(watch.tick(clock_.now()));  // ours took the front
    EXPECT_EQ(input_.releases, releases + 1);
    EXPECT_TRUE(watch.tick(clock_.now()));
    EXPECT_EQ(input_.releases, releases + 1);  // only on the change
    ending->store(true);
    EXPECT_FALSE(watch.tick(clock_.now()));
    EXPECT_EQ(logs->count("own windows: guest input goes again: the session ended"), 1u);
    EXPECT_EQ(logs->count("own windows: watch stopped: the session is ending"), 1u);
}

struct FakeAdmission final : PairingAdmission {
    bool open = false;
    std::uint64_t token = 5;
    int changed = 0;
    bool panel_open() const override { return open; }
    void store_panel_open(bool o) override { open = o; }
    std::uint32_t count_unknown_sessions() override { return 2; }
    // Moves the token from 5 to 6, so a logged token tells whether it was read before or after
    // this call.
    void sessions_changed(std::uint32_t) override {
        ++changed;
        ++token;
    }
    std::uint64_t window_token() const override { return token; }
    bool clean() const override { return false; }
};

TEST(PairingPanel, OpensAndClosesOnlyOnAChange) {
    log::ScopedCapture logs;
    // A local set, so the process-wide trust windows stay untouched.
    TrustWindows trust;
    FakeAdmission admission;
    set_pairing_panel_open(false, "closed again", admission, trust);
    EXPECT_TRUE(logs->records().empty());
    set_pairing_panel_open(true, "the owner opened it", admission, trust);
    EXPECT_TRUE(trust.panel_open);
    EXPECT_EQ(admission.changed, 1);
    // 6 rather than 5: the line is logged with the token as it stands after the sessions were
    // recounted.
    EXPECT_EQ(logs->find("halvern_core::admission", "admission: pairing panel")[0].field_text("token"), "6");
    EXPECT_EQ(logs->count("own windows: the pairing panel opened: the main window takes input only from a session "
                          "signed by a confirmed owner key"),
              1u);
    set_pairing_panel_open(false, "closed", admission, trust);
    EXPECT_FALSE(trust.panel_open);
    // Still 1: closing the panel does not announce the sessions again.
    EXPECT_EQ(admission.changed, 1);
}

}  // namespace
}  // namespace halvern::core::own_windows

#include "base/runtime/manual_runtime.hpp"

namespace halvern::core::own_windows {
namespace {

TEST(OwnWindowsWatchTask, TicksUntilTheSessionsEndIsDecided) {
    base::rt::ManualRuntime rt;
    auto role = std::make_shared<SessionRoleCell>(1);
    auto trust = std::make_shared<TrustWindows>();
    auto guard = std::make_shared<OwnWindowGuard>("s", role, trust, kOwn, rt.clock());
    auto reader = std::make_shared<FakeReader>(rt.clock());
    reader->front = WindowAt{kMain, kOwn, false};
    auto input = std::make_shared<FakeInput>();
    auto ending = std::make_shared<std::atomic<bool>>(false);
    auto task = rt.spawn("own-windows", watch_own_windows(guard, input, reader, ending, rt.timers(), rt.blocking()));
    rt.run_until_idle();
    // The first tick comes after a full interval, not at the start.
    EXPECT_EQ(reader->readings, 0);
    // Each tick's blocking job answers on its own thread: wait for it.
    auto settle = [&] {
        // Gives the job up to 1000 rounds of about 1 ms in real time, since advancing the manual
        // clock does not make another thread finish. A job that never answers then fails the
        // checks below instead of hanging the test.
        for (int i = 0; i < 1000 && !task.try_join(); ++i) {
            rt.run_until_idle();
            if (reader->readings > 0 || ending->load()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    rt.advance(std::chrono::milliseconds(100));
    settle();
    EXPECT_GE(reader->readings, 1);
    EXPECT_EQ(input->releases, 1);  // ours has the front
    ending->store(true);
    // The end is noticed on a tick, so one more interval has to pass before the task can finish.
    rt.advance(std::chrono::milliseconds(100));
    // Empty while the task is still running; the test asks only that it ended, not with what
    // result.
    std::optional<base::Result<void>> ended;
    for (int i = 0; i < 1000 && !ended; ++i) {
        rt.run_until_idle();
        ended = task.try_join();
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(ended);
}

}  // namespace
}  // namespace halvern::core::own_windows
