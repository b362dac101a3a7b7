/*
 * Drives the poller, the probe and the functions around the watcher against a simulated desktop
 * system and a clock moved by hand, so no test sleeps or needs Windows. The Watch fixture holds
 * one watcher, and its tests change the simulated answers, advance the clock and poll, then look
 * at the published kind, the finished episodes and the captured logs. The other tests call the
 * list walk, the start function and the probe's readings directly, mostly from tables of rows.
 */
#include "core/orchestrator/secure_desktop/watch.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "base/log/capture_sink.hpp"

namespace halvern::core::secure_desktop {
namespace {

using namespace std::chrono_literals;
using platform::InputDesktopAnswer;

// The probe's session and the simulated processes must carry the same id, or consent.exe would be
// passed over as another session's.
constexpr std::uint32_t kSession = 3;

InputDesktopAnswer desktop(std::string name) {
    InputDesktopAnswer a;
    a.name = std::move(name);
    return a;
}
// 0x80070005 is access denied. The poller takes this as a secure desktop and then asks the session
// for its kind.
InputDesktopAnswer unopenable() {
    InputDesktopAnswer a;
    a.open_error = 0x80070005;
    return a;
}

// The watcher is built from queue_ and clock_, so both are declared before it. Pollers made by
// poller() share this watcher, while each has its own probe, cache and set of calls already warned
// about.
class Watch : public ::testing::Test {
protected:
    Watch() {
        watcher_->game_only = [this] { return game_only_; };
        // Starts with a list that holds no consent.exe; uac() adds one.
        sim_.process_list = platform::sim_process_list({{kSession, u"explorer.exe"}});
    }
    SecureDesktopPoller poller() {
        return SecureDesktopPoller(watcher_, DesktopProbe(sim_, kSession),
                                   [this](const FinishedEpisode& e) { events_.push_back(e); });
    }
    // The mixed case also checks that the name is matched whatever its capitals.
    void uac() { sim_.process_list = platform::sim_process_list({{kSession, u"explorer.exe"}, {kSession, u"Consent.EXE"}}); }
    // Replaces the list too: a consent.exe left over from uac() would win over the lock state.
    // Flags 0 mean locked.
    void locked() {
        sim_.process_list = platform::sim_process_list({{kSession, u"explorer.exe"}});
        platform::SessionInfoAnswer info;
        info.flags = 0;
        sim_.info = info;
    }

    base::ManualClock clock_;
    agent_events::QueueSlot queue_;
    std::shared_ptr<SecureDesktopWatcher> watcher_ = std::make_shared<SecureDesktopWatcher>(queue_, clock_);
    platform::SimDesktopSystem sim_;
    std::vector<FinishedEpisode> events_;
    bool game_only_ = true;
};

// The episode runs from the poll at 250 ms to the one at 3,500 ms, hence 3,250 ms. It ends on
// Lock, but reports Uac as its strongest kind.
TEST_F(Watch, AnEpisodeFollowsTheInputAndReportsItsStrongestKind) {
    log::ScopedCapture logs;
    auto p = poller();
    auto heartbeat = watcher_->published.subscribe();
    p.poll();
    EXPECT_EQ(watcher_->published.current(), std::nullopt);
    // From here the input desktop can't be opened, so the kind comes from the session.
    sim_.desktops = {unopenable()};
    uac();
    clock_.advance(250ms);
    p.poll();
    EXPECT_EQ(watcher_->published.current(), SecureDesktopKind::Uac);
    EXPECT_EQ(logs->count("secure desktop episode started: the PC's input is on a Windows secure desktop (a UAC "
                          "prompt, the lock screen or another); the picture stays on its last frame and input does not "
                          "reach the PC until it is back"),
              1u);
    // The poller still holds its Uac reading from 250 ms. The twelve polls run from 500 to 3,250
    // ms, and the one at 2,250 ms finds that reading 2 s old and reads Lock.
    locked();
    for (int i = 0; i < 12; ++i) {  // the session is read again every 2 s
        clock_.advance(250ms);
        p.poll();
    }
    EXPECT_EQ(watcher_->published.current(), SecureDesktopKind::Lock);
    EXPECT_EQ(logs->count("secure desktop: the input moved to another secure desktop; the same episode goes on"), 1u);
    sim_.desktops = {desktop("DEFAULT")};  // capitals count as the ordinary desktop
    clock_.advance(250ms);
    p.poll();
    EXPECT_EQ(watcher_->published.current(), std::nullopt);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].desktop, SecureDesktopKind::Uac);
    EXPECT_EQ(events_[0].duration_ms, 3250u);
    // No live session was ever noted, so the event names none.
    EXPECT_FALSE(events_[0].session_id);
    EXPECT_TRUE(events_[0].game_only);
    auto end = logs->find("halvern_core::secure_desktop",
                          "secure desktop episode ended: the input is back on the ordinary desktop; reported to the "
                          "server as secure_desktop_ended");
    ASSERT_EQ(end.size(), 1u);
    // The strongest kind goes into the event, the last one into the log.
    EXPECT_EQ(end[0].field_text("last_kind"), "lock");
}

// Shows that adopting a session and cueing its owner are separate steps: the first happens at 5 s,
// the second not before the episode is old enough.
TEST_F(Watch, ASessionThatBecomesLiveIsAdoptedAndTheOwnerCuedOnce) {
    auto p = poller();
    sim_.desktops = {unopenable()};
    locked();
    p.poll();
    ASSERT_TRUE(watcher_->episode);
    EXPECT_FALSE(watcher_->episode->session);
    clock_.advance(5s);
    // At 5 s the session is adopted, though it is too early for a cue.
    EXPECT_FALSE(note_live_sessions(*watcher_, {"s1"}, true, clock_.now()));
    EXPECT_EQ(watcher_->episode->session, "s1");
    clock_.advance(5s);
    // A call while the server doesn't take the kind must not use up the one cue: the next call, at
    // the same instant, still gets it with 10,000 ms.
    EXPECT_FALSE(note_live_sessions(*watcher_, {"s1"}, false, clock_.now()));  // the server does not take it
    auto cue = note_live_sessions(*watcher_, {"s1"}, true, clock_.now());
    ASSERT_TRUE(cue);
    EXPECT_EQ(cue->session, "s1");
    EXPECT_EQ(cue->kind, SecureDesktopKind::Lock);
    EXPECT_EQ(cue->for_ms, 10'000u);
    // The cue was given already, so the same arguments now return nothing.
    EXPECT_FALSE(note_live_sessions(*watcher_, {"s1"}, true, clock_.now()));
}

// 31 days are 2,678,400,000 ms; the event must carry kMaxEpisodeMs instead, and the log must say
// that it was capped.
TEST_F(Watch, AnEpisodeOfMoreThanThirtyDaysIsCapped) {
    log::ScopedCapture logs;
    auto p = poller();
    sim_.desktops = {unopenable()};
    p.poll();
    clock_.advance(std::chrono::hours(24 * 31));
    sim_.desktops = {desktop("Default")};
    p.poll();
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].duration_ms, kMaxEpisodeMs);
    EXPECT_EQ(logs->containing("secure desktop episode ended")[0].field_text("capped"), "true");
}

TEST_F(Watch, ExitingCutsTheEpisodeAndTakingItBackLetsTheNextOneStart) {
    WatcherSlot slot;
    slot.set(watcher_);
    agent_events::QueueSlot none;
    auto p = poller();
    sim_.desktops = {unopenable()};
    p.poll();
    // Clears the episode and the published kind at once, without waiting for a poll.
    cut_episode_for_exit("the agent quits", slot);
    EXPECT_FALSE(watcher_->episode);
    EXPECT_EQ(watcher_->published.current(), std::nullopt);
    clock_.advance(250ms);
    p.poll();
    EXPECT_FALSE(watcher_->episode);  // no episode while exiting
    EXPECT_EQ(watcher_->published.current(), std::nullopt);
    // Taking the exit back only lifts the block. The cut episode does not return; the next poll
    // starts a new one, as the desktop still can't be opened.
    resume_after_exit_withdrawn("the shutdown was cancelled", slot);
    clock_.advance(250ms);
    p.poll();
    EXPECT_TRUE(watcher_->episode);
}

// Covers the limit on retries within one reading, and the rule that a call is warned about once
// even if its error changes later.
TEST_F(Watch, AFailingCallIsWarnedOnceAndAGrowingListGivesUp) {
    log::ScopedCapture logs;
    auto p = poller();
    sim_.desktops = {unopenable()};
    locked();
    // Four mismatches in a row reach the limit. The buffer grows three times, to 1,114,112,
    // 2,293,760 and 4,653,056 bytes, and the fourth answer ends the attempt while still below
    // kMostListBytes.
    sim_.list_statuses = {static_cast<std::int32_t>(0xC0000004u), static_cast<std::int32_t>(0xC0000004u),
                          static_cast<std::int32_t>(0xC0000004u), static_cast<std::int32_t>(0xC0000004u)};
    sim_.claimed_need = 1'000'000;
    p.poll();
    EXPECT_EQ(sim_.list_queries, 4);
    auto warned = logs->find(log::Level::Warn,
                             "secure desktop watch: a Windows call failed; the kind is told without it (said once per "
                             "call)");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field_text("error"), "the process list kept growing");
    // Consent is unknown after the failed list, yet the lock state was still read and gives the
    // kind.
    EXPECT_EQ(watcher_->published.current(), SecureDesktopKind::Lock);  // from the lock state alone
    // Ten polls cover 2.5 s, enough for the session to be read again. The status is set before
    // each poll, so whichever one reads the list meets an error. Its text differs from the first,
    // but the call is the same, so it is not warned about again.
    for (int i = 0; i < 10; ++i) {
        clock_.advance(250ms);
        sim_.list_statuses = {static_cast<std::int32_t>(0xC0000022u)};
        p.poll();
    }
    EXPECT_EQ(logs->find(log::Level::Warn, "secure desktop watch: a Windows call failed; the kind is told without it "
                                           "(said once per call)")
                  .size(),
              1u);
    EXPECT_GE(logs->count("secure desktop watch: a Windows call failed again"), 1u);
}

// Runs two readings on one probe, so the second starts from the buffer that the first enlarged.
TEST_F(Watch, TheListBufferGrowsPastWhatIsNeeded) {
    log::ScopedCapture logs;
    DesktopProbe probe(sim_, kSession);
    sim_.claimed_need = 600'000;
    auto r = probe.probe_session();
    EXPECT_EQ(r.consent, 0);
    // Twice the old size exceeds the 600,000 bytes asked for, so doubling decides: 1,048,576 +
    // 65,536 = 1,114,112.
    EXPECT_EQ(probe.list_buffer_bytes(), 524'288u * 2 + 65'536);
    auto grew = logs->find("halvern_core::secure_desktop", "secure desktop watch: the process list's buffer grows");
    ASSERT_EQ(grew.size(), 1u);
    EXPECT_EQ(grew[0].field_text("from"), "524288");
    // Now the need decides: 70,000,000 + 65,536 = 70,065,536, already a multiple of 8 and above
    // the 67,108,864 allowed. The reading fails without growing the buffer.
    sim_.claimed_need = 70'000'000;
    r = probe.probe_session();
    ASSERT_EQ(r.failures.size(), 1u);
    EXPECT_EQ(r.failures[0].error, "the process list needs 70065536 bytes");
}

TEST(ProcessListWalk, HostileListsEndTheWalkWithTheirFault) {
    // Entries lie 256 bytes apart, so the third, the only consent.exe of session 1, starts at 512.
    // The second belongs to session 2 and must not count.
    auto list = platform::sim_process_list({{1, u"a.exe"}, {2, u"consent.exe"}, {1, u"CONSENT.exe"}});
    struct Row {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> edit;
        std::size_t length;  // 0: the whole list
        std::uint8_t consent;
        std::optional<std::string> failure;
    };
    auto set32 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
    // Faults in the chain of entries (a short next offset, a cut list) give 2 with a text. Faults
    // in a single name only hide that entry, so the walk reaches the end and gives 0. With 600
    // bytes, the entry at 512 would need 768.
    const Row rows[] = {
        {"consent.exe of this session, any case", [](auto&) {}, 0, 1, std::nullopt},
        {"only another session's", [&](auto& b) { set32(b, 512 + 0x64, 9); }, 0, 0, std::nullopt},
        {"a next offset inside the entry", [&](auto& b) { set32(b, 0, 100); }, 0, 2,
         "an entry's next offset (100) points inside it"},
        {"cut inside an entry", [](auto&) {}, 600, 2, "the process list ends inside an entry"},
        {"a name pointing outside the data", [&](auto& b) { set32(b, 512 + 0x40, 0x7fff0000); }, 0, 0, std::nullopt},
        {"a name longer than the data", [&](auto& b) { b[512 + 0x38] = 0xff; b[512 + 0x39] = 0xff; }, 0, 0,
         std::nullopt},
    };
    for (const Row& row : rows) {
        // Each row edits its own copy. Addresses are filled in after the edit and must point into
        // this copy, as the walk accepts only names inside the data it is given.
        auto b = list;
        row.edit(b);
        // The walk sees names by address, as the system gives them.
        for (std::size_t at = 0; at + 256 <= b.size(); at += 256) {
            std::uint64_t p = 0;
            std::memcpy(&p, b.data() + at + 0x40, 8);
            // The simulated list holds names as offsets, which become addresses here. The edited
            // 0x7fff0000 is larger than the list, so it stays as it is and points elsewhere.
            if (p != 0 && p < b.size()) p += reinterpret_cast<std::uintptr_t>(b.data());
            std::memcpy(b.data() + at + 0x40, &p, 8);
        }
        auto walk = walk_process_list(b.data(), row.length ? row.length : b.size(), 1);
        EXPECT_EQ(walk.consent, row.consent) << row.what;
        EXPECT_EQ(walk.failure, row.failure) << row.what;
    }
}

// First checks that session 0 is refused before a thread is asked for, then that a second start
// leaves the installed watcher in place.
TEST(StartWatch, Session0StartsNothingAndLinuxWatchesItsDefaultAnswers) {
    log::ScopedCapture logs;
    platform::SimDesktopSystem zero;
    zero.session = 0u;
    WatcherSlot slot;
    int threads = 0;
    WatchStart start;
    start.system = &zero;
    start.start_thread = [&](std::string, std::function<void()>) -> base::Result<void> {
        ++threads;
        return {};
    };
    EXPECT_FALSE(start_secure_desktop_watch(start, slot));
    EXPECT_EQ(threads, 0);
    // With no watcher in the slot, subscribing still works and reads as none.
    EXPECT_EQ(subscribe_secure_desktop(slot).get(), std::nullopt);

    std::function<void()> body;
    start.system = &platform::linux_desktop_system();
    start.start_thread = [&](std::string name, std::function<void()> b) -> base::Result<void> {
        EXPECT_EQ(name, "secure-desktop");
        // The thread body is kept but not run, since it loops without end; the poll further down
        // is made by hand. Keeping it also keeps the poller it captured.
        body = std::move(b);
        return {};
    };
    ASSERT_TRUE(start_secure_desktop_watch(start, slot));
    ASSERT_TRUE(slot.get());
    EXPECT_FALSE(start_secure_desktop_watch(start, slot));  // the installed one stays
    EXPECT_EQ(logs->count("secure desktop: a watcher was installed already; that one stays"), 1u);
    // The watcher already has its owners, so this pointer gets a deleter that does nothing; a
    // normal one would destroy the watcher a second time.
    SecureDesktopPoller p(std::shared_ptr<SecureDesktopWatcher>(slot.get(), [](auto*) {}),
                          DesktopProbe(platform::linux_desktop_system(), 1), [](const FinishedEpisode&) {});
    p.poll();
    EXPECT_FALSE(slot.get()->episode);
    EXPECT_EQ(logs->containing("secure desktop watch: the input desktop as seen now")[0].field_text("why"),
              "input desktop Default");
}

}  // namespace
}  // namespace halvern::core::secure_desktop

namespace halvern::core::secure_desktop {
namespace {

// A failed close doesn't spoil a name that was read, and a desktop that can't be opened is no
// failed call. If both the close and the name fail, the close is listed first, and the comparison
// depends on that order.
TEST(DesktopReadings, TellWhatWasSeenAndWhichCallsFailed) {
    struct Row {
        platform::InputDesktopAnswer answer;
        bool ordinary;
        std::string seen;
        std::vector<CallFailure> failures;
    };
    platform::InputDesktopAnswer nameless;
    nameless.name = base::fail("Access is denied.");
    nameless.close_error = "The handle is invalid.";
    platform::InputDesktopAnswer winlogon = desktop("Winlogon");
    winlogon.close_error = "The handle is invalid.";
    const Row rows[] = {
        {desktop("default"), true, "input desktop default", {}},
        {winlogon, false, "input desktop Winlogon", {{"CloseDesktop", "The handle is invalid."}}},
        {unopenable(), false, "input desktop not openable (0x80070005)", {}},
        {nameless, false, "input desktop's name unavailable",
         {{"CloseDesktop", "The handle is invalid."}, {"GetUserObjectInformationW", "Access is denied."}}},
    };
    for (const Row& row : rows) {
        platform::SimDesktopSystem sim;
        sim.desktops = {row.answer};
        DesktopProbe probe(sim, 1);
        auto r = probe.probe_input_desktop();
        EXPECT_EQ(r.ordinary, row.ordinary) << row.seen;
        EXPECT_EQ(r.seen, row.seen);
        EXPECT_EQ(r.failures, row.failures) << row.seen;
    }
}

// The first row has both signs and must give Uac. The third shows that an unknown consent does not
// hide a known lock.
TEST(SessionClassification, ConsentFirstThenTheLockState) {
    struct Row {
        std::uint8_t consent, locked;
        SecureDesktopKind kind;
        const char* text;
    };
    const Row rows[] = {
        {1, 1, SecureDesktopKind::Uac, "consent.exe in session 4"},
        {0, 0, SecureDesktopKind::Other, "session 4 not locked, no consent.exe in it"},
        {2, 1, SecureDesktopKind::Lock, "session 4 locked"},
        {0, 2, SecureDesktopKind::Other, "session 4's lock state not known, no consent.exe seen"},
    };
    for (const Row& row : rows) {
        SessionReading r;
        r.session_id = 4;
        r.consent = row.consent;
        r.locked = row.locked;
        auto [kind, text] = classify_session(r);
        EXPECT_EQ(kind, row.kind) << row.text;
        EXPECT_EQ(text, row.text);
    }
}

// Each row spoils only the lock state: `locked` becomes 2 with one named failure, while consent
// stays 0 from a list that was read normally.
TEST(SessionReadings, TheLockStatesFailuresAreNamed) {
    struct Row {
        base::Result<platform::SessionInfoAnswer> info;
        std::string failure;
    };
    platform::SessionInfoAnswer no_buffer, short_info, level2;
    no_buffer.has_buffer = false;
    // Less than the 232 bytes the probe asks for before it looks at the level or the flags.
    short_info.bytes = 100;
    level2.level = 2;
    const Row rows[] = {
        {no_buffer, "no buffer"},
        {short_info, "100 bytes, too short"},
        {level2, "level 2"},
        {base::fail("The RPC server is unavailable."), "The RPC server is unavailable."},
    };
    for (const Row& row : rows) {
        platform::SimDesktopSystem sim;
        sim.process_list = platform::sim_process_list({{1, u"x.exe"}});
        sim.info = row.info;
        DesktopProbe probe(sim, 1);
        auto r = probe.probe_session();
        EXPECT_EQ(r.locked, 2);
        EXPECT_EQ(r.consent, 0);
        ASSERT_EQ(r.failures.size(), 1u);
        EXPECT_EQ(r.failures[0], (CallFailure{"WTSQuerySessionInformationW", row.failure}));
    }
}

}  // namespace
}  // namespace halvern::core::secure_desktop
