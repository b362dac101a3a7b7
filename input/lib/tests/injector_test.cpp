/*
 * Sends events through the input backend over simulated system parts and compares what reached the
 * PC, the log lines and the backend's counters. Most tests build a `Fixture`, whose probe offers a
 * device when `with_device` is set and whose typing thread does nothing by default, so that the
 * test runs the typing passes itself and moves the manual clock between them. `mark()` sets the
 * starting point, `apply()` and the passes append to `seen`, and the test compares that list.
 * Later tests hold a probe with `Latch`, use real threads, probe simulated HID interfaces and go
 * through `SessionPorts`.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/log/capture_sink.hpp"
#include "base/utf8.hpp"
#include "input/fakerinput/tests/sim_device.hpp"
#include "input/lib/backend.hpp"
#include "input/lib/session_ports.hpp"
#include "input/lib/tests/typing_passes.hpp"

namespace halvern::input {
namespace {

namespace in = protocol::input;
using capture::GameWindowState;
using protocol::KeyOrigin;
using std::chrono::milliseconds;

// `kGame` and `kChild` belong to the game's process, `kAdmin` and `kPopup` to the other one, which
// the fixture makes elevated. Tests that need an ordinary window in front clear that flag
// themselves.
constexpr platform::WindowId kGame = 0x100, kAdmin = 0x200, kPopup = 0x300, kChild = 0x101;
constexpr std::uint32_t kGamePid = 40, kAdminPid = 50;

// The simulated parts stand before `backend` because it holds pointers to them, and its connection
// is built over `desktop` and `limits`. Members are destroyed in reverse order, so the backend
// goes first; keep new parts above it.
struct Fixture {
    base::ManualClock clock;
    platform::SimInputInjection system;
    platform::SimCursorSystem cursor;
    platform::SimProcessQuery processes;
    platform::SimInputWindows windows;
    platform::SimDesktopSystem desktop;
    platform::SimLayoutHost layouts;
    ReportLimits limits;
    // Null until a probe opens a device, then owned by the backend's connection. It dangles after
    // a close and is replaced at a reopening, so don't read it across either.
    platform::SimFakerInputDevice* device = nullptr;
    bool with_device = false;
    std::shared_ptr<InputBackend> backend;
    // The client rectangle runs from 100,50 to 900,650 with the right and bottom edges outside, so
    // the last pixel inside is 899,649. The click tests rely on these numbers.
    GameShown game{{100, 50, 900, 650}, kGame, kGamePid};

    // Copied into a device when the probe creates it; setting it after the session has started
    // changes nothing for the device already open.
    std::chrono::milliseconds write_time{0};

    explicit Fixture(bool real_threads = false) {
        processes.windows = {{kGame, kGamePid}, {kChild, kGamePid}, {kAdmin, kAdminPid}, {kPopup, kAdminPid}};
        processes.processes[kGamePid] = platform::SimProcess{std::string("/games/game"), false, std::nullopt};
        processes.processes[kAdminPid] = platform::SimProcess{std::string("/usr/bin/admin"), true, std::nullopt};
        // Pairs a screen area with the window at that point and its top level. The popup overlaps
        // the game's top left corner: 150,100 lies in both areas and counts as covered, 600,400
        // lies in the game's alone.
        windows.areas = {{{100, 50, 400, 300}, {kPopup, kPopup}}, {{100, 50, 900, 650}, {kChild, kGame}}};
        windows.foreground = kGame;
        cursor.foreground = kGame;
        InputBackend::Parts parts;
        parts.system = &system;
        parts.cursor = &cursor;
        parts.processes = &processes;
        parts.windows = &windows;
        parts.clock = &clock;
        parts.layouts = &layouts;
        parts.find_fakerinput_device = [this](const SharedHandles&) -> ProbeOutcome {
            // Tested at each probe and not at construction, so a test can have the driver appear
            // in the middle of a session.
            if (!with_device) return NoDevice{};
            auto io = std::make_unique<platform::SimFakerInputDevice>();
            io->write_time = write_time;
            device = io.get();
            return std::make_unique<FakerInputConnection>(std::move(io), desktop, limits);
        };
        parts.repeat_thread = [](std::string, std::function<void()>) -> base::Result<void> { return {}; };
        // The typing worker's thread does nothing here: the queue stays as the dispatch left it.
        if (!real_threads) parts.typing_thread = [](std::string, std::function<void()>) { return std::thread([] {}); };
        // A wait inside the backend moves the manual clock on instead of blocking. It costs the
        // test no time, yet remains measurable as the distance between two readings of `clock`.
        parts.sleep = [this](base::Duration d) { clock.advance(d); };
        backend = std::make_shared<InputBackend>(std::move(parts));
    }
    static in::Key key(std::string code, std::uint8_t d, KeyOrigin src = KeyOrigin::None) {
        return in::Key{d, std::move(code), std::nullopt, std::nullopt, src};
    }
    // The first session, with the device there.
    void start_with_device() {
        with_device = true;
        backend->backend_session_start();
        ASSERT_TRUE(backend->device_open());
    }
    // Counts entries, not characters: one text is one entry however long it is. The callback uses
    // the connection without testing it, so call this only while a device is open.
    std::size_t queued() {
        std::size_t n = 0;
        backend->with_device([&](FakerInputConnection* c) {
            std::lock_guard lock(c->backend);
            n = c->state.queue.size();
        });
        return n;
    }
    // Runs `fn` on the live device state under the connection's lock, so that a typing thread
    // can't change it meanwhile. `fn` must not call `queued()` or this method, which take the same
    // lock.
    void on_device(const std::function<void(HidBackendState&)>& fn) {
        backend->with_device([&](FakerInputConnection* c) {
            std::lock_guard lock(c->backend);
            fn(c->state);
        });
    }

    // What reached the PC since `mark()`, in order, each with its time since
    // then: device reports ("02 04": a keyboard report's modifiers and keys;
    // "abs", "rel", "wheel 1") and text by Unicode ("unicode: ab"). Within
    // one call or pass the device's reports are listed before the text.
    struct Seen {
        std::chrono::milliseconds at;
        std::string what;
        friend bool operator==(const Seen&, const Seen&) = default;
        friend std::ostream& operator<<(std::ostream& os, const Seen& s) {
            return os << s.at.count() << "ms " << s.what;
        }
    };
    std::vector<Seen> seen;
    base::Instant origin;
    std::size_t reports_seen = 0, records_seen = 0;
    // Remembers how many reports and records exist already, so that `note()` lists just the later
    // ones. Called after the device has opened, it leaves out the opening reports; after a
    // reopening it must be called again, since the count belongs to the old device.
    void mark() {
        seen.clear();
        origin = clock.now();
        reports_seen = device ? device->reports.size() : 0;
        records_seen = system.all().size();
    }
    // Reads on from where the last call stopped and stamps all it finds with the present clock
    // time. Call it before the clock moves, or a report gets a later time than the one it was sent
    // at.
    void note() {
        const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - origin);
        for (; device && reports_seen < device->reports.size(); ++reports_seen) {
            const auto& r = device->reports[reports_seen];
            std::string what;
            if (const auto k = testing::keyboard_report(r)) {
                what = fmt::format("{:02x}", k->modifiers);
                for (std::uint8_t key : k->keys) what += fmt::format(" {:02x}", key);
            } else if (r[2] == report_id::kAbsoluteMouse) {
                what = "abs";
            } else if (r[2] == report_id::kRelativeMouse) {
                // The wheel byte is signed: 0xff shows as "wheel -1". A report with a wheel step
                // is named after the wheel even if it also moves.
                what = r[8] != 0 ? fmt::format("wheel {}", static_cast<std::int8_t>(r[8])) : "rel";
            } else {
                what = "other";
            }
            seen.push_back(Seen{at, what});
        }
        const auto records = system.all();
        std::string text;
        for (; records_seen < records.size(); ++records_seen) {
            const auto* k = std::get_if<platform::KeyRecord>(&records[records_seen]);
            // Releases are passed over so that a character appears once. Mouse records and keys
            // sent by virtual key are passed over too, so their absence from `seen` proves
            // nothing; look at `system` for those.
            if (k && (k->flags & platform::key_flag::kUnicode) && !(k->flags & platform::key_flag::kKeyUp)) {
                base::append_utf8(text, static_cast<char16_t>(k->scan));
            }
        }
        if (!text.empty()) seen.push_back(Seen{at, "unicode: " + text});
    }
    // Applies an event and notes what it sent at once.
    void apply(const protocol::InputMessage& event, const std::optional<GameTarget>& target) {
        EXPECT_TRUE(backend->apply_input(event, target));
        note();
    }
    // One pass of the typing worker, noting what it sent.
    std::optional<base::Instant> typing_pass() {
        auto next = testing::typing_pass(*backend, cursor, clock);
        note();
        return next;
    }
    // `n` passes, the clock moved on to the instant each asked for.
    void type_passes(int n) {
        // Ends with the clock at the instant the next pass is due, without running it. A test can
        // therefore break the device just before a chosen report. Each pass must leave work
        // behind, or the assertion stops the loop.
        for (int i = 0; i < n; ++i) {
            auto next = typing_pass();
            ASSERT_TRUE(next);
            clock.advance(*next - clock.now());
        }
    }
    // The worker's passes on the manual clock, each at the instant the last
    // asked for, until nothing is queued or `until` (since `mark()`) is reached.
    void type_until(std::chrono::milliseconds until = std::chrono::seconds(60)) {
        // An instant already reached is served at once without touching the clock, because the
        // clock must not go back. When the next pass lies beyond `until`, the clock stays at the
        // last pass and the rest stays queued.
        while (auto next = typing_pass()) {
            if (*next > origin + until) return;
            if (*next > clock.now()) clock.advance(*next - clock.now());
        }
    }
};

TEST(Injector, ReleaseAllAndInjectBehaveAsTheDispatchWithoutTarget) {
    log::ScopedCapture log;
    Fixture f;
    // Nothing is held yet, so this must send nothing. The count of two batches further down would
    // catch an empty release sent here.
    EXPECT_TRUE(f.backend->apply_input(in::ReleaseAll{}, std::nullopt));
    EXPECT_TRUE(f.backend->reads_cursor());
    EXPECT_TRUE(f.backend->inject(Fixture::key("KeyA", 1)));
    EXPECT_TRUE(f.backend->inject(in::ReleaseAll{}));
    // KeyA down, then its release by the release of everything.
    ASSERT_EQ(f.system.batches.size(), 2U);
    EXPECT_TRUE(f.backend->handles().held->keys.empty());
    EXPECT_EQ(log->find("halvern_input", "input backend selector created; the driver is probed and chosen per session")
                  .size(),
              1U);
}

TEST(Injector, AnUnmappedKeyIsNeverInjectedNorBooked) {
    log::ScopedCapture log;
    Fixture f;
    EXPECT_FALSE(f.backend->classify_key_press(Fixture::key("NoSuchKey", 1)));
    // The same code passes as a release, because only a press is ever judged unpressable.
    EXPECT_TRUE(f.backend->classify_key_press(Fixture::key("NoSuchKey", 0)));
    EXPECT_TRUE(f.backend->classify_key_press(Fixture::key("KeyA", 1)));
    // Press first, then release: the log lines below are checked in that order. Both calls
    // succeed, since an unmapped key is logged and dropped and is not an error.
    for (std::uint8_t d : {1, 0}) {
        EXPECT_TRUE(f.backend->apply_input(Fixture::key("NoSuchKey", d, KeyOrigin::Sheet), f.game));
    }
    EXPECT_TRUE(f.system.batches.empty());
    const auto lines = log->find("halvern_input::key_names",
                                 "unmapped key code: neither the driver nor SendInput has it; not injected");
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].field_text("code"), "NoSuchKey");
    EXPECT_EQ(lines[0].field_text("src"), "sheet");
    EXPECT_EQ(lines[1].field_text("down"), "false");
    // The guard never saw it: no look was taken.
    f.backend->with_guard([](GameGuard& g) { EXPECT_FALSE(g.look()); });
}

TEST(Injector, TheSystemPathSaysItsRoutesOncePerOpening) {
    log::ScopedCapture log;
    Fixture f;
    const std::string_view position =
        "position (m) path: sendinput, the HID driver is not open (an administrator window does not see it)";
    EXPECT_TRUE(f.backend->apply_input(in::Move{0.5, 0.5}, std::nullopt));
    EXPECT_TRUE(f.backend->apply_input(in::Move{0.6, 0.5}, std::nullopt));
    EXPECT_EQ(log->find("halvern_input::fakerinput", position).size(), 1U);
    // No device is found here either, yet the session start lets the route be said again. Without
    // this, the third move would leave the count at one.
    f.backend->backend_session_start();
    EXPECT_TRUE(f.backend->apply_input(in::Move{0.6, 0.5}, std::nullopt));
    EXPECT_EQ(log->find("halvern_input::fakerinput", position).size(), 2U);

    // An elevated window in front: the wheel's path names it once, then trace lines.
    f.cursor.foreground = kAdmin;
    f.windows.foreground = kAdmin;
    f.clock.advance(std::chrono::seconds(2));
    // Three wheels make one full "wheel path" line and two short ones, which is what the counts of
    // 1 and 2 below add up to.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(f.backend->apply_input(in::Wheel{0, 120, std::nullopt, std::nullopt}, std::nullopt));
    const auto path = log->find("halvern_input::fakerinput", "wheel path");
    ASSERT_EQ(path.size(), 1U);
    EXPECT_EQ(path[0].field_text("foreground"), "admin");
    EXPECT_TRUE(path[0].field_text("reason").starts_with("wheel not marked game, the foreground window runs elevated"));
    EXPECT_EQ(log->find("halvern_input::fakerinput", "wheel not marked game, without the driver").size(), 2U);
    EXPECT_TRUE(f.backend->apply_input(in::Text{"gg", true}, std::nullopt));
    EXPECT_EQ(log->find("halvern_input::fakerinput",
                        "game text by Unicode: the HID driver is not open (games reading the keyboard directly may "
                        "not see it)")
                  .size(),
              1U);
}

TEST(Injector, PressesDroppedByAnElevatedWindowMakeABlockedEpisode) {
    log::ScopedCapture log;
    Fixture f;
    f.backend->backend_session_start();
    const ReachState baseline = f.backend->input_reach_state();
    EXPECT_EQ(baseline.driver, core::input_reach::Driver::missing);
    f.cursor.foreground = kAdmin;
    f.clock.advance(std::chrono::seconds(2));
    // The presses are 100 ms apart and count as one episode with three losses, not as three
    // episodes.
    for (const auto* code : {"KeyA", "KeyB", "KeyC"}) {
        EXPECT_TRUE(f.backend->apply_input(Fixture::key(code, 1), std::nullopt));
        f.clock.advance(milliseconds(100));
    }
    // A key the system path already holds is no press; an empty text neither.
    EXPECT_TRUE(f.backend->apply_input(Fixture::key("KeyA", 1), std::nullopt));
    // Together with the repeated KeyA this adds one batch to the three of the presses, and nothing
    // to `lost`. Sending and counting are separate: a repeat may go out and still be no press for
    // the reach watch.
    EXPECT_TRUE(f.backend->apply_input(in::Text{"", std::nullopt}, std::nullopt));
    const ReachState r = f.backend->input_reach_state();
    EXPECT_TRUE(r.blocked);
    EXPECT_EQ(r.lost, 3U);
    EXPECT_EQ(r.episodes, 1U);
    // The presses still went out: the system path reports its own refusals.
    EXPECT_EQ(f.system.batches.size(), 4U);
}

TEST(Injector, AnActivationClickIsMadeThroughTheSystemPathWhileItsPressIsHeldBack) {
    log::ScopedCapture log;
    Fixture f;
    f.backend->backend_session_start();
    f.windows.foreground = kAdmin;
    // The request to bring the game to the front is refused, so it stays behind and a click is
    // needed to activate it. The window in front is made an ordinary one as well; the driver's
    // click test leaves it elevated.
    f.windows.accept_foreground = false;
    f.processes.processes[kAdminPid].elevated = false;
    EXPECT_TRUE(f.backend->apply_input(in::Move{1.0, 0.0}, f.game));  // asks for the game, arms
    f.system.batches.clear();
    EXPECT_TRUE(f.backend->apply_input(in::Down{0}, f.game));
    ASSERT_EQ(f.system.batches.size(), 1U);
    const auto& batch = f.system.batches[0];
    // Move, press and release go out in one batch. Move{1.0, 0.0} lands on the last column inside
    // the client area, 900 - 1 = 899, and its first row, 50. In absolute units that is 899.5 *
    // 65536 / 1920 = 30702.9 and 50.5 * 65536 / 1080 = 3064.4, both cut to whole numbers.
    ASSERT_EQ(batch.size(), 3U);
    namespace mf = platform::mouse_flag;
    // Pixel 899 of 1920 columns and 50 of 1080 rows: their centres.
    EXPECT_EQ(std::get<platform::MouseRecord>(batch[0]),
              (platform::MouseRecord{30702, 3064, 0, mf::kMove | mf::kAbsolute}));
    EXPECT_EQ(std::get<platform::MouseRecord>(batch[1]).flags, mf::kLeftDown);
    EXPECT_EQ(std::get<platform::MouseRecord>(batch[2]).flags, mf::kLeftUp);
    const auto made = log->find("halvern_input::fakerinput", "game input: activation click made");
    ASSERT_EQ(made.size(), 1U);
    EXPECT_EQ(made[0].field_text("path"), "sendinput");
    EXPECT_EQ(made[0].field_text("px"), "899");
    EXPECT_EQ(made[0].field_text("game"), "0x100");
    // The press itself was held back: no press reached the reach watch.
    EXPECT_EQ(f.backend->input_reach_state().delivered, 0U);
}

TEST(Injector, TheSystemClickResendsALostReleaseOnce) {
    struct Case {
        std::vector<std::uint32_t> takes;  // records inserted by the next calls
        std::string why;                   // empty: made
    };
    // The click's first call carries three records. With {2, 1} the move and the press go in and
    // the release is lost, then a second call brings it. With {2, 0} the second call fails too and
    // there is no third. With {1} just the move went in: no button is down, so nothing is sent
    // again.
    const std::vector<Case> cases = {
        {{2, 1}, ""},
        {{2, 0}, "SendInput took the press and not its release, twice: the button stays down until the next release"},
        {{1}, "SendInput took 1 of the move, the press and the release: no click"},
    };
    for (const auto& c : cases) {
        log::ScopedCapture log;
        Fixture f;
        f.windows.foreground = kAdmin;
        f.windows.accept_foreground = false;
        f.processes.processes[kAdminPid].elevated = false;
        EXPECT_TRUE(f.backend->apply_input(in::Move{0.5, 0.5}, f.game));
        // Set after the move that arms the click, so that the first number applies to the click's
        // own call. The number of batches then shows how many calls were made.
        f.system.takes.assign(c.takes.begin(), c.takes.end());
        EXPECT_TRUE(f.backend->apply_input(in::Down{2}, f.game));
        const auto lines = log->containing("game input: activation click");
        ASSERT_FALSE(lines.empty()) << c.why;
        EXPECT_EQ(f.system.batches.size(), c.takes.size()) << c.why;  // the move was held back
        if (c.why.empty()) {
            EXPECT_EQ(lines.back().message, "game input: activation click made");
        } else {
            EXPECT_EQ(lines.back().field_text("why"), c.why);
        }
    }
}

TEST(Injector, TheDriverPathKeepsEventsInOrderBehindQueuedText) {
    log::ScopedCapture log;
    Fixture f;
    f.with_device = true;
    f.backend->backend_session_start();
    ASSERT_TRUE(f.backend->device_open());
    EXPECT_TRUE(f.backend->apply_input(in::Text{"hello", true}, std::nullopt));
    EXPECT_EQ(f.queued(), 1U);
    // A move passes queued text; a key waits behind it, and then moves wait too.
    const auto before = f.device->reports.size();
    EXPECT_TRUE(f.backend->apply_input(in::Move{0.5, 0.5}, std::nullopt));
    EXPECT_GT(f.device->reports.size(), before);
    EXPECT_TRUE(f.backend->apply_input(Fixture::key("KeyA", 1), std::nullopt));
    EXPECT_EQ(f.queued(), 2U);
    EXPECT_TRUE(f.backend->apply_input(in::Rel{1, 1, 7, std::nullopt, std::nullopt}, std::nullopt));
    EXPECT_EQ(f.queued(), 3U);
    EXPECT_EQ(log->find("halvern_input::fakerinput", "input waits behind queued input").size(), 2U);
    // With 1024 entries, the next key flushes everything at once and then goes itself.
    f.on_device([](HidBackendState& s) {
        while (s.queue.size() < 1024) s.queue.push_back(QueuedInput{in::Move{0.1, 0.1}, std::nullopt, {}});
    });
    // The queue is found full before KeyB is added. The three entries from above and 1021 filler
    // moves are flushed, then KeyB is written directly, so the queue ends at 0 and not at 1. Moves
    // serve as filler because they don't count as presses in the check below.
    EXPECT_TRUE(f.backend->apply_input(Fixture::key("KeyB", 1), std::nullopt));
    EXPECT_EQ(f.queued(), 0U);
    const auto flush = log->find("halvern_input::fakerinput", "game text: everything queued is sent at once, text by Unicode");
    ASSERT_EQ(flush.size(), 1U);
    EXPECT_EQ(flush[0].field_text("why"), "the typing queue is full");
    EXPECT_EQ(flush[0].field_text("queued"), "1024");
    // The reach watch counts presses through the driver as reached.
    EXPECT_EQ(f.backend->input_reach_state().driver, core::input_reach::Driver::open);
    // The text, KeyA (queued) and KeyB.
    EXPECT_EQ(f.backend->input_reach_state().delivered, 3U);
}

TEST(Injector, GameTextIsCleanedAndOverTheLimitGoesByUnicodeInItsTurn) {
    log::ScopedCapture log;
    Fixture f;
    f.with_device = true;
    f.backend->backend_session_start();
    // Line feed, carriage return and the Unicode line separator are all dropped, which makes
    // three. An entry with no characters would only hold up later keys, so none is queued.
    EXPECT_TRUE(f.backend->apply_input(in::Text{"\n\r\u2028", true}, std::nullopt));
    EXPECT_EQ(f.queued(), 0U);
    const auto nothing = log->find("halvern_input::fakerinput::typing", "game text: nothing left to type after normalisation");
    ASSERT_EQ(nothing.size(), 1U);
    EXPECT_EQ(nothing[0].field_text("newlines_dropped"), "3");

    // Two curly quotes become two plain ones and the ellipsis becomes three dots: 1 + 2 + 1 + 3 =
    // 7 characters from 5, with 3 replacements. The limit counts the characters after this step.
    EXPECT_TRUE(f.backend->apply_input(in::Text{"\u201cHi\u201d\u2026", true}, std::nullopt));
    auto queued = log->find("halvern_input::fakerinput::typing", "game text queued");
    ASSERT_EQ(queued.size(), 1U);
    EXPECT_EQ(queued[0].field_text("chars"), "7");
    EXPECT_EQ(queued[0].field_text("replaced"), "3");
    f.on_device([](HidBackendState& s) {
        EXPECT_EQ(std::get<in::Text>(s.queue.back().event).text, "\"Hi\"...");
    });

    EXPECT_TRUE(f.backend->apply_input(in::Text{std::string(100, 'a'), true}, std::nullopt));
    // 7 + 100 = 107 characters wait already, and 107 + 200 = 307 passes the limit of 256. The text
    // is still queued as a third entry, so that it can't overtake the two before it.
    EXPECT_TRUE(f.backend->apply_input(in::Text{std::string(200, 'b'), true}, std::nullopt));
    const auto over = log->find("halvern_input::fakerinput", "game text over the typing queue's limit: it goes by Unicode, in its turn");
    ASSERT_EQ(over.size(), 1U);
    EXPECT_EQ(over[0].field_text("chars"), "200");
    EXPECT_EQ(over[0].field_text("queued"), "107");
    EXPECT_EQ(over[0].field_text("limit"), "256");
    EXPECT_EQ(f.queued(), 3U);
}

TEST(Injector, WaitingWheelsAndTheGameTextsUnicodeRoute) {
    log::ScopedCapture log;
    Fixture f;
    f.with_device = true;
    f.backend->backend_session_start();
    // Wheels that wait for the typing's modifiers: a new one joins them, the 65th pushes out the oldest.
    f.on_device([](HidBackendState& s) {
        for (int i = 0; i < 64; ++i) s.held_wheels.push_back(in::Wheel{0, double(i), std::nullopt, true});
    });
    // No text is queued at this point; the wheels already waiting are enough to make this one
    // wait, which keeps wheels in order.
    EXPECT_TRUE(f.backend->apply_input(in::Wheel{0, 99, std::nullopt, true}, std::nullopt));
    f.on_device([](HidBackendState& s) {
        // Filled with dy 0 to 63, the list loses dy 0 when 99 arrives: the size stays at 64, the
        // front is 1 and the drop is counted.
        ASSERT_EQ(s.held_wheels.size(), 64U);
        EXPECT_EQ(s.held_wheels.front().dy, 1);
        EXPECT_EQ(s.held_wheels.back().dy, 99);
        EXPECT_EQ(s.account.wheels_dropped, 1U);
    });
    EXPECT_EQ(log->find("halvern_input::fakerinput::typing", "game wheel dropped: too many wait for the typing's modifiers").size(), 1U);

    // An unusable device: game text goes by Unicode at once, the route said once at debug.
    f.on_device([](HidBackendState& s) { s.unusable = true; });
    f.system.batches.clear();
    // The device is still open but marked unusable. Two texts show both log levels: the first use
    // of the route is said at debug, its repetition at trace.
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(f.backend->apply_input(in::Text{"gg", true}, std::nullopt));
    EXPECT_EQ(f.system.batches.size(), 2U);
    EXPECT_EQ(f.queued(), 0U);
    const auto path = log->find("halvern_input::fakerinput", "game text path");
    ASSERT_EQ(path.size(), 2U);
    EXPECT_EQ(path[0].level, log::Level::Debug);
    EXPECT_EQ(path[0].field_text("via"), "unicode");
    EXPECT_EQ(path[0].field_text("reason"), "the device is unusable");
    EXPECT_EQ(path[1].level, log::Level::Trace);
}

TEST(Injector, TheDriverClickChecksAndWaitsForTheCursor) {
    struct Case {
        std::string name;
        std::function<void(Fixture&)> set_up;
        std::string why;  // empty: made through the driver
    };
    // Each case changes one condition between the move that arms the click and the press that
    // triggers it. `why` is compared as a prefix, because some reasons go on with details of the
    // device.
    const std::vector<Case> cases = {
        {"made", [](Fixture& f) { f.cursor.state = platform::CursorState{899, 649}; }, ""},
        {"held button", [](Fixture& f) { f.on_device([](HidBackendState& s) { s.device.held_buttons = 1; }); },
         "a mouse button is held on the device"},
        {"queued", [](Fixture& f) { f.on_device([](HidBackendState& s) { s.queue.push_back(QueuedInput{in::Text{"x", std::nullopt}, std::nullopt, {}}); }); },
         "input is queued on the device"},
        {"cursor elsewhere", [](Fixture& f) { f.cursor.state = platform::CursorState{10, 20}; },
         "the cursor did not show 899,649 within 8 ms (it is at 10,20)"},
        {"cursor unreadable", [](Fixture& f) { f.cursor.state = base::fail("GetCursorPos failed"); },
         "the cursor is unreadable (GetCursorPos failed)"},
        {"press refused",
         [](Fixture& f) {
             f.cursor.state = platform::CursorState{899, 649};
             // The first write is accepted and the second fails on completion. The failure must
             // therefore hit a button report and not the positioning before it, or the reason
             // would differ.
             f.device->script = {platform::SimWrite{}, platform::SimWrite{std::nullopt, platform::OsError{31, "A device attached to the system is not functioning."}}};
         },
         "a button report failed ("},
    };
    for (const auto& c : cases) {
        log::ScopedCapture log;
        Fixture f;
        f.with_device = true;
        f.backend->backend_session_start();
        f.windows.foreground = kAdmin;
        f.windows.accept_foreground = false;
        // Move{1.0, 1.0} is the last pixel of the client area: 900 - 1 = 899 and 650 - 1 = 649.
        // The "made" case puts the simulated cursor exactly there, since the click waits until the
        // cursor shows that position.
        EXPECT_TRUE(f.backend->apply_input(in::Move{1.0, 1.0}, f.game));
        c.set_up(f);
        EXPECT_TRUE(f.backend->apply_input(in::Down{0}, f.game));
        // Success and refusal have different messages. Taking whichever was logged lets the next
        // assertion require exactly one outcome for a press.
        auto lines = log->find("halvern_input::fakerinput", "game input: activation click made");
        if (lines.empty()) lines = log->find("halvern_input::fakerinput", "game input: activation click not made");
        ASSERT_EQ(lines.size(), 1U) << c.name;
        EXPECT_EQ(lines[0].field_text("path"), "driver") << c.name;
        if (c.why.empty()) {
            EXPECT_EQ(lines[0].message, "game input: activation click made");
        } else {
            EXPECT_TRUE(lines[0].field_text("why").starts_with(c.why)) << c.name << ": " << lines[0].field_text("why");
        }
        // After a refused press the reason also lists the buttons held before it, in binary; only
        // the presence of that part is checked.
        if (c.name == "press refused") {
            EXPECT_NE(lines[0].field_text("why").find("(buttons held before it: 0b"), std::string::npos);
        }
    }
}

TEST(Injector, NoCombinationReachesThePcWhateverItsName) {
    for (bool device : {false, true}) {
        Fixture f;
        f.with_device = device;
        f.backend->backend_session_start();
        // Names with underscores and with plus signs are both tried, without a target and with the
        // game. The results are ignored on purpose: what counts is that nothing is sent, whatever
        // the call returns.
        for (const auto* name : {"ctrl_alt_del", "alt_tab", "alt_f4", "win_l", "ctrl+alt+f1", "ctrl_shift_esc", "pause"}) {
            (void)f.backend->apply_input(in::Combo{name}, std::nullopt);
            (void)f.backend->apply_input(in::Combo{name}, f.game);
        }
        EXPECT_TRUE(f.system.all().empty());
        if (device) {
            // Only the session's opening reports, none for a combination.
            for (const auto& report : f.device->reports) EXPECT_NE(report[1], 1) << "a keyboard report";
        }
    }
}

TEST(Injector, QueriesAnswerFromTheGuardAndTheWindows) {
    log::ScopedCapture log;
    Fixture f;
    // Three different answers: no target says nothing about focus, a minimized game is not shown,
    // and a game that has the front is focused.
    EXPECT_EQ(f.backend->game_window_focus(std::nullopt), GameFocus::unknown);
    EXPECT_EQ(f.backend->game_window_focus(GameNotShown{GameWindowState::minimized}), GameFocus::not_shown);
    EXPECT_EQ(f.backend->game_window_focus(f.game), GameFocus::focused);
    // A press over the popup while the game has the front: covered, so unfocused.
    f.cursor.state = platform::CursorState{150, 100};
    EXPECT_TRUE(f.backend->apply_input(in::Down{0}, f.game));
    EXPECT_EQ(f.backend->game_window_focus(f.game), GameFocus::unfocused);
    f.windows.foreground = kAdmin;
    EXPECT_EQ(f.backend->game_window_focus(f.game), GameFocus::unfocused);

    // False asks for the window in front, which is `kAdmin` here wherever the cursor is. True asks
    // for the window at the press point and names its top level, so a point over `kChild` answers
    // `kGame`.
    EXPECT_EQ(f.backend->window_under_press(false), (PressWindow{kAdmin, kAdminPid, false}));
    f.cursor.state = platform::CursorState{600, 400};
    EXPECT_EQ(f.backend->window_under_press(true), (PressWindow{kGame, kGamePid, false}));
    // A top level whose owner cannot be read: the child and its own owner.
    f.processes.windows.erase(kGame);
    f.windows.refuse_activation[kChild] = true;
    EXPECT_EQ(f.backend->window_under_press(true), (PressWindow{kChild, kGamePid, true}));
    f.cursor.state = platform::CursorState{5000, 5000};
    EXPECT_FALSE(f.backend->window_under_press(true));
    f.windows.foreground.reset();
    EXPECT_FALSE(f.backend->window_under_press(false));

    // Compared with `false` and not negated: an empty optional is not equal to `false`, so this
    // also proves that the setting was read. The check after the failure tests for the empty
    // optional instead.
    EXPECT_EQ(f.backend->mouse_keys_on(), false);
    f.windows.mouse_keys = base::fail("XkbGetControls failed");
    EXPECT_FALSE(f.backend->mouse_keys_on());
    EXPECT_EQ(log->find("halvern_input::fakerinput", "Mouse Keys not read: XkbGetControls failed").size(), 1U);
}

}  // namespace
}  // namespace halvern::input

namespace halvern::input {
namespace {

// A probe that the test holds inside, to change the sessions meanwhile.
struct Latch {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false, go = false;
    void enter_and_wait() {
        std::unique_lock lock(mutex);
        entered = true;
        cv.notify_all();
        // The flags are set under the mutex and tested in the wait, so a notification sent before
        // the other side waits is not lost. Without the test, the thread could also wake too
        // early.
        cv.wait(lock, [this] { return go; });
    }
    void wait_entered() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [this] { return entered; });
    }
    void release() {
        std::lock_guard lock(mutex);
        go = true;
        cv.notify_all();
    }
};

TEST(InjectorGameText, AGameOnlySessionsTextIsTypedKeyByKeyThroughTheDevice) {
    using S = Fixture::Seen;
    using namespace std::chrono_literals;
    struct Case {
        std::string name;
        std::vector<in::Key> before;  // keys the viewer holds through the device first
        std::string text;
        std::vector<S> seen;
        std::string hid, unicode;  // the message's counts
        std::string path;          // the route's reason
    };
    // A change of modifiers comes 10 ms before the key, a key stays down for 30 ms and the next
    // character follows 20 ms after its release. For "Ab": Shift at 0, A at 10, up at 40, Shift
    // off at 60, b at 70, up at 100. In the second case the first "02" is the viewer's own Shift,
    // and the text must give it back at the end, so the last report is "02" and not "00".
    const std::vector<Case> cases = {
        {"a capital and a small letter: Shift for the one, off for the other",
         {},
         "Ab",
         {{0ms, "02"}, {10ms, "02 04"}, {40ms, "02"}, {60ms, "00"}, {70ms, "00 05"}, {100ms, "00"}},
         "2",
         "0",
         "keys through the driver"},
        {"the viewer's Shift cleared for a small letter, kept for a capital",
         {Fixture::key("ShiftLeft", 1)},
         "aB",
         {{0ms, "02"}, {0ms, "00"}, {10ms, "00 04"}, {40ms, "00"}, {60ms, "02"}, {70ms, "02 05"}, {100ms, "02"}},
         "2",
         "0",
         "keys through the driver"},
        {"a character no listed layout has goes by Unicode in its place",
         {},
         "a\u2713b",
         {{0ms, "00 04"}, {30ms, "00"}, {50ms, "unicode: \u2713"}, {70ms, "00 05"}, {100ms, "00"}},
         "2",
         "1",
         "keys through the driver"},
        {"Ctrl held through the device: the whole message by Unicode",
         {Fixture::key("ControlLeft", 1)},
         "ab",
         {{0ms, "01"}, {0ms, "unicode: ab"}},
         "0",
         "2",
         "Ctrl, Alt or Win held"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::ScopedCapture log;
        Fixture f;
        f.start_with_device();
        // Set before the viewer's keys, so their reports open the list: "02" for Shift, "01" for
        // Ctrl.
        f.mark();
        for (const auto& k : c.before) f.apply(k, f.game);
        f.apply(in::Text{c.text, std::nullopt}, f.game);
        // The guard marks it for the game; the device queues it for typing.
        EXPECT_EQ(f.queued(), 1U);
        EXPECT_EQ(log->find("halvern_input::fakerinput::typing", "game text queued").size(), 1U);
        // Whether the text goes by keys or by Unicode shows only now. Even the text that ends up
        // wholly by Unicode was queued first, so that it keeps its place among other input.
        f.type_until();
        EXPECT_EQ(f.seen, c.seen);
        EXPECT_EQ(f.queued(), 0U);
        const auto done = log->find("halvern_input::fakerinput::typing", "game text: message done");
        ASSERT_EQ(done.size(), 1U);
        EXPECT_EQ(done[0].field_text("hid"), c.hid);
        EXPECT_EQ(done[0].field_text("unicode"), c.unicode);
        const auto path = log->find("halvern_input::fakerinput", "game text path");
        ASSERT_EQ(path.size(), 1U);
        EXPECT_EQ(path[0].field_text("reason"), c.path);
        EXPECT_EQ(log->find("halvern_input::key_names", "game text typed").size(), 1U);
        // The text was one press for the reach watch.
        EXPECT_EQ(f.backend->input_reach_state().delivered, 1U + c.before.size());
    }
}

TEST(InjectorGameText, MovesPassTheTypingWhileKeysAndWheelsWaitTheirTurn) {
    using S = Fixture::Seen;
    using namespace std::chrono_literals;
    log::ScopedCapture log;
    Fixture f;
    f.start_with_device();
    f.mark();
    f.apply(in::Text{"ab", std::nullopt}, f.game);
    // This single pass leaves "a" pressed. The events below must arrive in that state, or the
    // wheel would have no reason to wait.
    ASSERT_TRUE(f.typing_pass());  // "a" goes down
    ASSERT_EQ(f.seen, (std::vector<S>{{0ms, "00 04"}}));
    // A move while only text is queued goes at once; a wheel waits while the
    // key is down; a key waits behind the text, and a move behind that key.
    f.apply(in::Move{0.5, 0.5}, f.game);
    f.apply(in::Wheel{0, 100, std::nullopt, true}, f.game);
    f.apply(Fixture::key("KeyC", 1), f.game);
    f.clock.advance(milliseconds(5));
    f.apply(in::Move{0.25, 0.25}, f.game);
    f.apply(in::Rel{4, 0, 9, std::nullopt, std::nullopt}, f.game);
    // The text, KeyC and the two later moves. The first move has already gone out and the wheel
    // waits in `held_wheels`, a list of its own; hence the four here and the three "waits behind"
    // lines.
    EXPECT_EQ(f.queued(), 4U);
    f.on_device([](HidBackendState& s) { EXPECT_EQ(s.held_wheels.size(), 1U); });
    EXPECT_EQ(log->find("halvern_input::fakerinput", "input waits behind queued input").size(), 3U);
    f.type_until();
    // Only the order is compared, not the times. The first "abs" is the move that passed the text,
    // the second is the one that waited behind KeyC.
    std::vector<std::string> order;
    for (const auto& s : f.seen) order.push_back(s.what);
    // The key and the moves behind it keep their order after the text;
    // the wheel goes out once "a" is up, before "b".
    EXPECT_EQ(order, (std::vector<std::string>{"00 04", "abs", "00", "wheel -1", "00 05", "00", "00 06", "abs",
                                               "rel"}));
    EXPECT_EQ(f.queued(), 0U);
    // The held key is the viewer's own now; nothing else waits.
    f.on_device([](HidBackendState& s) {
        EXPECT_TRUE(s.held_wheels.empty());
        EXPECT_TRUE(s.device.held_keys.contains(0x06));
    });
}

TEST(InjectorGameText, OverTheLimitATextGoesWholeByUnicodeInItsTurn) {
    log::ScopedCapture log;
    Fixture f;
    f.start_with_device();
    f.mark();
    // 100 waiting and 156 more make the limit: both typed. 200 more go by
    // Unicode, as a text entry of their own, between the typed texts and
    // the key that came after them.
    f.apply(in::Text{std::string(100, 'a'), std::nullopt}, f.game);
    f.apply(in::Text{std::string(156, 'c'), std::nullopt}, f.game);
    f.apply(in::Text{std::string(200, 'b'), std::nullopt}, f.game);
    // Arriving a little later, the key is replayed that much after the text
    // (and in a pass of its own, which shows their order).
    f.clock.advance(std::chrono::milliseconds(5));
    f.apply(Fixture::key("KeyD", 1), f.game);
    ASSERT_EQ(f.queued(), 4U);
    f.on_device([](HidBackendState& s) {
        // The entry over the limit carries no typing job and is flagged for Unicode, with its text
        // whole. The typed entries before it must not carry the flag, or the flag would say
        // nothing.
        const QueuedInput& over = s.queue[2];
        EXPECT_FALSE(over.job);
        EXPECT_TRUE(over.by_unicode);
        EXPECT_EQ(std::get<in::Text>(over.event), (in::Text{std::string(200, 'b'), std::nullopt}));
        EXPECT_FALSE(s.queue[0].by_unicode);
    });
    EXPECT_EQ(log->find("halvern_input::fakerinput::typing", "game text queued").size(), 2U);
    const auto over = log->find("halvern_input::fakerinput", "game text over the typing queue's limit: it goes by Unicode, in its turn");
    ASSERT_EQ(over.size(), 1U);
    EXPECT_EQ(over[0].field_text("queued"), "256");
    f.type_until();
    // Each typed character is its press and release; the run of presses
    // shows the order.
    std::string order;
    for (const auto& s : f.seen) {
        // A press has its key after the modifiers, a release is a bare "00" and matches none of
        // these, so each character adds one letter.
        if (s.what == "00 04") order += 'a';
        if (s.what == "00 06") order += 'c';
        if (s.what == "00 07") order += 'd';
        // Cuts off the nine characters of "unicode: ". The angle brackets show that the 200
        // characters arrived in one piece and not split around the other input.
        if (s.what.starts_with("unicode: ")) order += "<" + s.what.substr(9) + ">";
    }
    EXPECT_EQ(order, std::string(100, 'a') + std::string(156, 'c') + "<" + std::string(200, 'b') + ">d");
    EXPECT_EQ(f.queued(), 0U);
    const auto typed = log->find("halvern_input::key_names", "game text typed");
    ASSERT_EQ(typed.size(), 1U);
    // The summary covers the two typed texts, 100 + 156 = 256 characters by key. The 200 that were
    // over the limit went out as a plain entry and appear in neither count.
    EXPECT_EQ(typed[0].field_text("messages"), "2");
    EXPECT_EQ(typed[0].field_text("hid"), "256");
    EXPECT_EQ(typed[0].field_text("unicode"), "0");
}

TEST(InjectorGameText, ADeviceThatFailsMidTextDropsWhatWaitsAndTheSessionGoesOn) {
    const platform::SimWrite failing{.submit_error = platform::OsError{31, "A device attached to the system is not functioning."}};
    struct Case {
        std::string name;
        bool every_write_fails;
        bool unusable;
        std::vector<std::string> after;  // the reports the device took after the failure
        std::string next_path;           // the route of the next game text
    };
    // The failed press is followed by an attempt to write a neutral report, with all keys up. If
    // that succeeds, the device stays in use; if it fails too, the device is given up for the
    // session. `after` holds accepted reports, so the second case expects none.
    const std::vector<Case> cases = {
        {"one write fails: the neutral report goes out, the next text is typed", false, false, {"00"},
         "keys through the driver"},
        {"every write fails: the device is unusable, the next text goes by Unicode", true, true, {},
         "the device is unusable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::ScopedCapture log;
        Fixture f;
        f.start_with_device();
        f.apply(in::Text{"abc", std::nullopt}, f.game);
        f.apply(Fixture::key("KeyD", 1), f.game);
        // "a" down and up, then the press of "b" fails.
        f.type_passes(2);
        // `always` makes each later write fail, the neutral report included. `script` supplies the
        // result of the next write alone, so the neutral report after it goes through.
        if (c.every_write_fails) {
            f.device->always = failing;
        } else {
            f.device->script = {failing};
        }
        f.mark();
        f.type_until();
        const auto drop = log->find("halvern_input::fakerinput::typing",
                                    "game text: pending typing and the input queued behind it dropped");
        // "a" was already typed and isn't counted: the dropped text had "b" and "c" left, which
        // makes 2 characters. The one event is KeyD, which waited behind the text and goes with
        // it.
        ASSERT_EQ(drop.size(), 1U);
        EXPECT_EQ(drop[0].field_text("reason"), "a driver write failed while typing");
        EXPECT_EQ(drop[0].field_text("texts"), "1");
        EXPECT_EQ(drop[0].field_text("chars"), "2");
        EXPECT_EQ(drop[0].field_text("events"), "1");
        EXPECT_EQ(f.queued(), 0U);
        // The press of "b" was refused; the neutral report follows it, when
        // the device takes it.
        std::vector<std::string> after;
        for (const auto& s : f.seen) after.push_back(s.what);
        EXPECT_EQ(after, c.after);
        f.on_device([&](HidBackendState& s) { EXPECT_EQ(s.unusable, c.unusable); });
        EXPECT_EQ(log->find("halvern_input::fakerinput",
                            "FakerInput device unusable (write and neutral cleanup both failed); using SendInput for "
                            "the rest of the session")
                      .size(),
                  c.unusable ? 1U : 0U);
        // Nothing is retried: what was typed stays typed, the rest is gone.
        f.mark();
        f.apply(in::Text{"e", std::nullopt}, f.game);
        f.type_until();
        const auto path = log->find("halvern_input::fakerinput", "game text path");
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(path.back().field_text("reason"), c.next_path);
        const std::vector<Fixture::Seen> typed_e{{std::chrono::milliseconds(0), "00 08"},
                                                 {std::chrono::milliseconds(30), "00"}};
        const std::vector<Fixture::Seen> unicode_e{{std::chrono::milliseconds(0), "unicode: e"}};
        EXPECT_EQ(f.seen, c.unusable ? unicode_e : typed_e);
    }
}

TEST(InjectorGameText, AFullQueueFlushesAHalfTypedTextWithShiftHeld) {
    const platform::SimWrite failing{.submit_error = platform::OsError{31, "A device attached to the system is not functioning."}};
    struct Case {
        std::string name;
        bool restore_fails;
        std::vector<std::string> after;  // what reached the PC from the flush on, in order
        std::chrono::milliseconds waited;
    };
    // Both cases show the same output for different reasons. In the first, "00" gives the keyboard
    // back by letting go of Shift and A. In the second that write is refused, and the "00" is the
    // neutral report written afterwards. The waiting time and the log lines tell them apart.
    const std::vector<Case> cases = {
        {"the keyboard is given back, then a 10 ms wait", false, {"00", "unicode: b"}, std::chrono::milliseconds(10)},
        // The next entry's route settles the failed write: what still waits
        // is dropped and the neutral report written.
        {"giving the keyboard back fails: no wait", true, {"00", "unicode: b"}, std::chrono::milliseconds(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::ScopedCapture log;
        Fixture f;
        f.start_with_device();
        f.mark();
        f.apply(in::Text{"Ab", std::nullopt}, f.game);
        // Shift, then the press of "A": the message holds both.
        f.type_passes(2);
        ASSERT_EQ(f.seen, (std::vector<Fixture::Seen>{{std::chrono::milliseconds(0), "02"},
                                                      {std::chrono::milliseconds(10), "02 04"}}));
        // One half-typed text and 1023 wheels make the 1024 that count as full. The wheels have no
        // distance, so flushing them adds nothing to `seen`.
        f.on_device([](HidBackendState& s) {
            while (s.queue.size() < 1024) s.queue.push_back(QueuedInput{in::Wheel{0, 0, std::nullopt, true}, std::nullopt, {}});
        });
        // Scripted after the two passes, so that the next write, the one giving the keyboard back,
        // is the one refused.
        if (c.restore_fails) f.device->script = {failing};
        f.mark();
        // Arrives at a full queue and triggers the flush. The clock is not moved by the test from
        // `mark()` on, so any time that passes comes from a wait inside the flush.
        f.apply(in::Text{"c", std::nullopt}, f.game);
        std::vector<std::string> after;
        for (const auto& s : f.seen) after.push_back(s.what);
        EXPECT_EQ(after, c.after);
        EXPECT_EQ(f.clock.now() - f.origin, c.waited);
        // The press was written: "A" counts as typed, "b" went by Unicode.
        const auto done = log->find("halvern_input::fakerinput::typing", "game text: message done");
        ASSERT_EQ(done.size(), 1U);
        EXPECT_EQ(done[0].field_text("hid"), "1");
        EXPECT_EQ(done[0].field_text("unicode"), "1");
        const auto failed = log->find("halvern_input::fakerinput::typing", "game text: restoring the held state failed while flushing");
        ASSERT_EQ(failed.size(), c.restore_fails ? 1U : 0U);
        const auto dropped = log->find("halvern_input::fakerinput::typing",
                                       "game text: pending typing and the input queued behind it dropped");
        ASSERT_EQ(dropped.size(), c.restore_fails ? 1U : 0U);
        if (c.restore_fails) {
            EXPECT_EQ(failed[0].field_text("reason"), "a driver write failed while typing");
            EXPECT_EQ(dropped[0].field_text("reason"), "a driver write failed while game text was queued");
        }
        // The new text was queued after the flush, on its own.
        EXPECT_EQ(f.queued(), 1U);
    }
}

TEST(DriverRefresh, OpensForLiveSessionsAndSettlesRacesUnderTheLock) {
    {
        log::ScopedCapture log;
        Fixture f;
        // With no session live a refresh must not open the device, because no session end would
        // follow to close it again.
        f.backend->refresh_driver();
        EXPECT_EQ(log->count("driver refresh: no live session; the driver opens on the next session"), 1U);
        f.backend->backend_session_start();
        f.backend->refresh_driver();
        EXPECT_EQ(log->count("driver refresh: driver not present yet"), 1U);
        EXPECT_EQ(log->count("driver refresh: driver not present; staying on SendInput"), 1U);
        // The driver is installed: the system path's held keys go up before the switch.
        (void)f.backend->apply_input(Fixture::key("KeyA", 1), std::nullopt);
        f.with_device = true;
        f.backend->refresh_driver();
        EXPECT_TRUE(f.backend->device_open());
        EXPECT_TRUE(f.backend->handles().held->keys.empty());
        const auto opened = log->find(log::Level::Info, "driver refresh: device opened; live sessions switched to HID");
        ASSERT_EQ(opened.size(), 1U);
        EXPECT_EQ(opened[0].field_text("sessions"), "1");
        f.backend->refresh_driver();
        EXPECT_EQ(log->count("driver refresh: device already open"), 1U);
        // Closes the device without ending the session, so the session count stays and input goes
        // by the system path until a refresh. A second close is harmless and just says that
        // nothing was open.
        f.backend->close_device_for_maintenance();
        EXPECT_FALSE(f.backend->device_open());
        EXPECT_EQ(log->count("driver maintenance: device closed; live sessions continue on SendInput"), 1U);
        f.backend->close_device_for_maintenance();
        EXPECT_EQ(log->count("driver maintenance: the device was not open"), 1U);
    }
    for (const bool reopen : {false, true}) {
        log::ScopedCapture log;
        Fixture f;
        Latch latch;
        // Atomic because the refresh probes on its own thread while the main thread may be probing
        // for a new session.
        std::atomic<int> probes{0};
        auto device_holder = [&f]() -> ProbeOutcome {
            return std::make_unique<FakerInputConnection>(std::make_unique<platform::SimFakerInputDevice>(), f.desktop,
                                                          f.limits);
        };
        // A second backend is built over the same simulated parts, with a probe that can be held;
        // the fixture's own is dropped first so that just one uses them.
        f.backend = nullptr;
        InputBackend::Parts parts;
        parts.system = &f.system;
        parts.cursor = &f.cursor;
        parts.processes = &f.processes;
        parts.windows = &f.windows;
        parts.clock = &f.clock;
        parts.repeat_thread = [](std::string, std::function<void()>) -> base::Result<void> { return {}; };
        parts.find_fakerinput_device = [&](const SharedHandles&) -> ProbeOutcome {
            // `probes++` yields 0 for the first session, 1 for the refresh and 2 for a session
            // that reopens. The refresh alone stops at the latch. The first session sees the count
            // at 1 and finds no device; the refresh wakes with 2 or 3 and, like the reopening
            // session, gets one.
            if (probes++ == 1) latch.enter_and_wait();  // the refresh's probe
            if (probes == 1) return NoDevice{};         // the first session finds nothing
            return device_holder();
        };
        auto backend = std::make_shared<InputBackend>(std::move(parts));
        backend->backend_session_start();
        std::thread refresh([&] { backend->refresh_driver(); });
        // Makes sure the refresh is inside its probe before the session ends. Otherwise the
        // refresh might start with no session live and never reach the case under test.
        latch.wait_entered();
        backend->backend_session_end();
        if (reopen) backend->backend_session_start();  // probes and opens its own device
        latch.release();
        refresh.join();
        // The refresh comes back with a device in both cases and must look at the sessions again
        // before using it. If another session opened its own meanwhile, that one stays; if none is
        // left, nothing is opened.
        if (reopen) {
            EXPECT_EQ(log->count("driver refresh: another path already opened the device"), 1U);
            EXPECT_TRUE(backend->device_open());
        } else {
            EXPECT_EQ(log->count("driver refresh: the last session ended during the probe; not opening"), 1U);
            EXPECT_FALSE(backend->device_open());
        }
    }
}

}  // namespace
}  // namespace halvern::input

namespace halvern::input {
namespace {

TEST(InjectorThreads, EveryOperationAtOnceAgainstASlowDeviceEndsConsistent) {
    Fixture f(true);
    f.with_device = true;
    // Must be set before the session starts, as the probe copies it into the device. Slow writes
    // make it likely that the operations below overlap while a report is under way.
    f.write_time = milliseconds(50);
    f.backend->backend_session_start();
    ASSERT_TRUE(f.backend->device_open());
    std::vector<std::future<void>> runs;
    // `std::launch::async` gives each operation its own thread; the default policy could put them
    // off until the wait and run them one after another.
    const auto run = [&runs](std::function<void()> fn) { runs.push_back(std::async(std::launch::async, std::move(fn))); };
    run([&] {
        for (const auto* code : {"KeyA", "KeyB"}) {
            (void)f.backend->apply_input(Fixture::key(code, 1), std::nullopt);
            (void)f.backend->apply_input(Fixture::key(code, 0), std::nullopt);
        }
    });
    run([&] {
        for (int i = 0; i < 3; ++i) (void)f.backend->apply_input(in::Text{"ab", true}, std::nullopt);
        (void)f.backend->apply_input(in::Down{0}, std::nullopt);
        (void)f.backend->apply_input(in::Up{0}, std::nullopt);
    });
    run([&] {
        for (int i = 0; i < 2; ++i) f.backend->release_all();
    });
    run([&] {
        for (int i = 0; i < 4; ++i) {
            (void)f.backend->game_window_focus(f.game);
            (void)f.backend->input_reach_state();
        }
    });
    run([&] {
        f.backend->refresh_driver();
        // Let some writes reach the slow device before it is taken away.
        std::this_thread::sleep_for(milliseconds(120));
        // Takes the device away while other threads may be writing to it. The first refresh after
        // it opens a new one and the second finds it open, so the test ends on the driver path
        // whatever the order of the other threads.
        f.backend->close_device_for_maintenance();
        f.backend->refresh_driver();
        f.backend->refresh_driver();
    });
    // The time limit reports a deadlock as a failed assertion. The futures still wait for their
    // threads when they are destroyed, so a blocked operation would keep the test from returning.
    for (auto& r : runs) {
        ASSERT_EQ(r.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "an operation did not finish";
    }
    // The threads interleave freely, so what is held at this moment is not fixed. One release with
    // nothing else running gives a state that can be compared, on the device and on the system
    // path alike.
    f.backend->release_all();
    EXPECT_TRUE(f.backend->device_open());  // the refresh after the maintenance close reopened it
    f.on_device([](HidBackendState& s) {
        EXPECT_TRUE(s.device.held_keys.empty());
        EXPECT_EQ(s.device.held_buttons, 0);
    });
    EXPECT_TRUE(f.backend->handles().held->keys.empty());
    EXPECT_TRUE(f.backend->handles().held->buttons.empty());
    f.backend->backend_session_end();
    EXPECT_FALSE(f.backend->device_open());
    EXPECT_EQ(f.backend->sessions(), 0U);
}

}  // namespace
}  // namespace halvern::input

namespace halvern::input {
namespace {

TEST(InjectorProbe, TheFirstSessionProbesTheHidInterfacesAndTheLastClosesTheirHandles) {
    log::ScopedCapture log;
    base::ManualClock clock;
    platform::SimInputInjection system;
    platform::SimCursorSystem cursor;
    platform::SimProcessQuery processes;
    platform::SimInputWindows windows;
    platform::SimDesktopSystem desktop;
    platform::SimHidDevices hid;
    platform::SimHidInterface control;
    control.path = u"\\\\?\\hid#faker&col01";
    // A copy of the control interface with its own path and another usage: two collections of one
    // device, which the probe has to tell apart by their capabilities and not by their number.
    platform::SimHidInterface api = control;
    api.path = u"\\\\?\\hid#faker&col02";
    api.caps.usage = 2;
    hid.interfaces = {control, api};
    InputBackend::Parts parts;
    parts.system = &system;
    parts.cursor = &cursor;
    parts.processes = &processes;
    parts.windows = &windows;
    parts.clock = &clock;
    // No `find_fakerinput_device` is given here, unlike in the fixture, so the backend's own probe
    // runs over these simulated interfaces.
    parts.hid = &hid;
    parts.desktop = &desktop;
    parts.repeat_thread = [](std::string, std::function<void()>) -> base::Result<void> { return {}; };
    InputBackend backend(std::move(parts));
    backend.backend_session_start();
    ASSERT_TRUE(backend.device_open());
    EXPECT_EQ(hid.open.size(), 2U);  // the control collection and the write event
    // The writer is checked before the key is sent, since the reports are read through it. It
    // belongs to the open connection, so it isn't touched again after the session ends.
    ASSERT_NE(hid.last_writer, nullptr);
    EXPECT_TRUE(backend.inject(in::Key{1, "KeyA", std::nullopt, std::nullopt, KeyOrigin::None}));
    EXPECT_FALSE(hid.last_writer->reports.empty());
    EXPECT_TRUE(system.batches.empty());
    backend.backend_session_end();
    EXPECT_FALSE(backend.device_open());
    // An empty list means that the end of the session gave back the write event as well as the
    // collection's handle.
    EXPECT_TRUE(hid.open.empty());
    // Without the driver the next session stays on the system path.
    hid.interfaces.clear();
    backend.backend_session_start();
    EXPECT_FALSE(backend.device_open());
    EXPECT_EQ(log->find(log::Level::Info, "input backend for session: FakerInput is not installed").size(), 1U);
}

}  // namespace
}  // namespace halvern::input

namespace halvern::input {
namespace {

TEST(SessionPorts, GameFactsBecomeTheBackendsTargetAndEveryCallReachesIt) {
    platform::SimProcessQuery processes;
    processes.windows = {{kGame, kGamePid}};
    // Without facts there is no target at all, which differs from a target that is not shown: the
    // first means that game-only mode is off.
    EXPECT_FALSE(game_target_of(std::nullopt, processes));
    capture::GameWindowFacts facts;
    facts.state = GameWindowState::minimized;
    // The state is carried over as it is, so the backend can still tell a minimized game from one
    // hidden for another reason.
    EXPECT_EQ(game_target_of(facts, processes), (std::optional<GameTarget>{GameNotShown{GameWindowState::minimized}}));
    facts.state = GameWindowState::shown;
    facts.window = kGame;
    facts.client_known = true;
    facts.client = {10, 20, 810, 620};
    EXPECT_EQ(game_target_of(facts, processes),
              (std::optional<GameTarget>{GameShown{{10, 20, 810, 620}, kGame, kGamePid}}));
    // `facts.client` still holds the old rectangle. The target must come out with an empty one all
    // the same, because the flag decides and not the contents.
    facts.client_known = false;
    EXPECT_EQ(game_target_of(facts, processes), (std::optional<GameTarget>{GameShown{{}, kGame, kGamePid}}));

    Fixture f;
    SessionPorts ports(f.backend, f.processes);
    // The calls go through the interfaces the session side uses, not through the class itself,
    // which checks that the overrides are the ones reached.
    core::input_session::Injector& session = ports;
    session.backend_session_start();
    EXPECT_EQ(f.backend->sessions(), 1U);
    EXPECT_FALSE(session.classify_key_press(Fixture::key("NoSuchKey", 1), std::nullopt));
    EXPECT_TRUE(session.apply_input(Fixture::key("KeyA", 1), std::nullopt));
    EXPECT_EQ(f.system.batches.size(), 1U);
    core::game_input::GameFocusSource& focus = ports;
    capture::GameWindowFacts shown;
    shown.state = GameWindowState::shown;
    shown.window = kGame;
    shown.client_known = true;
    shown.client = {100, 50, 900, 650};
    // The facts name no process. The port reads it from the window, 40 for `kGame`, before the
    // backend compares the target with the window in front.
    EXPECT_EQ(focus.game_window_focus(shown), GameFocus::focused);
    core::input_reach::ReachSource& reach = ports;
    EXPECT_EQ(reach.input_reach_state().driver, core::input_reach::Driver::missing);
    session.release_all();
    EXPECT_TRUE(f.backend->handles().held->keys.empty());
    session.backend_session_end();
    EXPECT_EQ(f.backend->sessions(), 0U);
}

}  // namespace
}  // namespace halvern::input
