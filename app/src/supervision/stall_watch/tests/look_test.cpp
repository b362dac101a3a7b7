// The watch's looks on a manual clock: a scripted main thread (the probes it
// runs), ticker, step record and worker counters, and what each look says.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/src/supervision/stall_watch/look.hpp"
#include "app/src/supervision/stall_watch/nudge.hpp"
#include "base/log/capture_sink.hpp"

namespace halvern::app::stall_watch {
namespace {

using namespace std::chrono_literals;
using L = Said::Level;

// A watcher on scripted seams: the test sets what the next look will find and reads back what the
// look handed out, captured and noted. The watcher is declared last because its construction uses
// the record and seams(), which need the members above it.
struct Rig {
    base::Instant epoch{};
    // 42 plays the main thread's id and comes back in the stacks that are captured.
    std::shared_ptr<WatchRecord> record = std::make_shared<WatchRecord>(epoch, 42);
    std::vector<std::uint64_t> handed;
    bool refuse = false;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> stacks;
    std::vector<std::string> notes;
    std::vector<base::rt::WorkerSample> counters;
    std::optional<core::step_watch::Step> step;
    std::atomic<bool> stop{false};
    Watcher watcher{record, seams(), 0};

    // The lambdas hold the rig's own address, so a change made between two looks shows at the next
    // one, and the rig must not move while the watcher lives.
    LookSeams seams() {
        LookSeams s;
        s.hand_probe = [this](std::uint64_t n) -> base::Result<void> {
            // A refused number is not added to the handed ones, so that list holds only what the
            // main thread could run.
            if (refuse) return std::unexpected(base::Error("the loop has ended"));
            handed.push_back(n);
            return {};
        };
        s.capture_stack = [this](std::uint32_t t, std::uint64_t ms) { stacks.emplace_back(t, ms); };
        s.note_stall = [this](std::string_view side) { notes.emplace_back(side); };
        s.workers = [this] { return counters; };
        s.step = [this] { return step; };
        s.stop = &stop;
        return s;
    }
    // The main thread runs the last probe handed, at `at_ms`.
    void main_answers(std::uint64_t at_ms) {
        // The time is stored before the number: a reader that loads the new number first then
        // finds the time belonging to it.
        record->answered_at_ms.store(at_ms);
        record->answered_seq.store(handed.back());
    }
    void tick(std::uint64_t at_ms) { record->tick_ms.store(at_ms); }
    // Looks every two seconds from `from` to `to`, the ticker ticking along
    // when `ticking`.
    void looks(std::uint64_t from, std::uint64_t to, bool ticking = true) {
        for (std::uint64_t t = from; t <= to; t += 2000) {
            // The tick is one millisecond old at each look, so the runtime never seems silent
            // while ticking.
            if (ticking) tick(t - 1);
            // With nothing handed yet there is no number to answer, and back() on the empty list
            // would be undefined.
            if (ticking && !handed.empty() && !watcher.to_hand) main_answers(t - 1);
            watcher.look(t);
        }
    }
};

// Severer levels compare as smaller, so the default keeps Info and whatever is more severe. Off is
// no severity and is ruled out by name. An empty result therefore still allows debug and trace
// lines.
std::vector<std::string> messages(log::ScopedCapture& cap, log::Level at_least = log::Level::Info) {
    std::vector<std::string> out;
    for (const auto& r : cap->records()) {
        if (r.level <= at_least && r.level != log::Level::Off) out.push_back(r.message);
    }
    return out;
}

TEST(StallLook, MainThreadEpisodeWarnsErrorsWithOneStackRepeatsAndEnds) {
    log::ScopedCapture cap(log::Level::Trace);
    Rig rig;
    rig.tick(1);
    rig.watcher.look(2000);  // the first probe is prepared and handed; nothing said
    EXPECT_EQ(rig.handed, std::vector<std::uint64_t>{1});
    EXPECT_TRUE(messages(cap).empty());

    // Silent from 2000: the first look at 5 s or more warns, at 30 s errors.
    for (std::uint64_t t = 4000; t <= 32000; t += 2000) {
        rig.tick(t - 1);
        rig.watcher.look(t);
    }
    // Looks come every two seconds and step over the 5000 ms limit: the one at 6000 finds 4000 ms
    // of silence, the one at 8000 finds 6000 ms, and that is the figure in the line.
    auto warn = cap->containing("the main thread has not answered for 6000 ms");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, log::Level::Warn);
    EXPECT_EQ(warn[0].field_text("main_silent_ms"), "6000");
    auto error = cap->containing("the main thread has not answered for 30 s: the window is hung");
    ASSERT_EQ(error.size(), 1u);
    EXPECT_EQ(error[0].field_text("silent_ms"), "30000");
    // The stack is asked for at the look at 32000, with the silence 32000 - 2000.
    EXPECT_EQ(rig.stacks, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{42, 30000}}));
    EXPECT_EQ(rig.notes, std::vector<std::string>{"main_thread"});

    // Still at 300 s beyond the error, not before; no second stack.
    for (std::uint64_t t = 34000; t <= 332000; t += 2000) {
        rig.tick(t - 1);
        rig.watcher.look(t);
    }
    // The error was said at 30000 ms of silence, so the repeat is due at 30000 + 300000, which the
    // look at 332000 reaches.
    EXPECT_EQ(cap->containing("the main thread still has not answered, for 330 s now").size(), 1u);
    EXPECT_EQ(cap->containing("still has not answered").size(), 1u);
    EXPECT_EQ(rig.stacks.size(), 1u);
    // The repeat is noted like the error, although it takes no stack.
    EXPECT_EQ(rig.notes.size(), 2u);

    // It runs the probe at last: the episode ends, timed from the preparation.
    rig.main_answers(333000);
    rig.tick(333999);
    rig.watcher.look(334000);
    auto again = cap->find("halvern_app_lib::system", "stall watch: the main thread answered again after 331000 ms");
    ASSERT_EQ(again.size(), 1u);
    // 333000 - 2000: the answer's own time counts, not that of the look at 334000 which found it.
    EXPECT_EQ(again[0].field_text("after_ms"), "331000");
    EXPECT_EQ(rig.watcher.main_said, Said{});
    // The look that sees probe 1 answered hands out probe 2 as well.
    EXPECT_EQ(rig.handed, (std::vector<std::uint64_t>{1, 2}));  // one probe outstanding at a time
}

TEST(StallLook, ALateLookCountsNoSilenceFromTheGapAndRepeatsAnErrorOnlyFromTheMark) {
    log::ScopedCapture cap(log::Level::Trace);
    Rig rig;
    // Five ordinary looks with both sides alive, so the gap that follows is the only thing out of
    // the ordinary.
    rig.looks(2000, 10000);
    // The PC sleeps 60 s: neither side escalates.
    rig.watcher.look(70000);
    auto late = cap->containing("this look comes 60000 ms after the last");
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].field_text("main_said"), "Nothing");
    EXPECT_EQ(rig.watcher.main_said, Said{});
    EXPECT_EQ(rig.watcher.runtime_said, Said{});
    // The late look's own time becomes the mark, and silence before it no longer counts.
    EXPECT_EQ(rig.watcher.away_mark_ms, 70000u);

    // The runtime stops ticking: its error comes 30 s after the mark, and it
    // is said again once its silence from the mark reaches that plus 300 s.
    for (std::uint64_t t = 72000; t <= 398000; t += 2000) rig.watcher.look(t);
    // The error falls at 100000, which is 30000 ms after the mark at 70000. The second value stays
    // at the silence of the last thing said, though the silence has grown to 328000 by now.
    EXPECT_EQ(rig.watcher.runtime_said, (Said{L::Errored, 30000}));
    EXPECT_EQ(cap->containing("the async runtime still has not run its ticker").size(), 0u);
    // 400000 - 70000 makes 330000, exactly the 30000 of the error plus 300000.
    rig.watcher.look(400000);
    EXPECT_EQ(cap->containing("the async runtime still has not run its ticker, for 330 s now").size(), 1u);
    // Another sleep: the silence starts over from the new mark.
    rig.watcher.look(800000);
    // Only 2000 ms have passed since the new mark at 800000. The level stays at Errored with its
    // 330000, so the sleep neither ends the episode nor repeats the error.
    rig.watcher.look(802000);
    EXPECT_EQ(rig.watcher.runtime_said, (Said{L::Errored, 330000}));
    EXPECT_EQ(cap->containing("the async runtime still has not run its ticker").size(), 1u);

    // A look 9,999 ms late is no sleep; one exactly 10,000 ms late is.
    rig.watcher.look(811999);
    // The gap is taken from the look before, at 802000, and not from the mark, which therefore
    // stays.
    EXPECT_EQ(rig.watcher.away_mark_ms, 800000u);
    rig.watcher.look(821999);
    EXPECT_EQ(rig.watcher.away_mark_ms, 821999u);
    EXPECT_EQ(cap->containing("this look comes 10000 ms after the last").size(), 1u);
    EXPECT_EQ(cap->containing("this look comes 9999 ms").size(), 0u);
}

TEST(StallNudge, OneOutstandingUntilTheRuntimeRunsIt) {
    log::ScopedCapture cap(log::Level::Trace);
    constexpr std::string_view kWaiting =
        "stall watch: the runtime has not run the last nudge yet (no worker free even for a task from outside); none "
        "more until it does";
    constexpr std::string_view kRan = "stall watch: the runtime ran the nudge it had left waiting; nudged again";
    NudgeState state;
    std::vector<std::uint64_t> spawned;
    // Nothing runs the nudges here. The test plays the task by storing the number into the state's
    // ran counter itself.
    const SpawnNudge spawn = [&](std::uint64_t n) { spawned.push_back(n); };
    const base::Instant t0{};
    nudge_step(state, t0 + 1s, spawn);
    EXPECT_EQ(spawned, std::vector<std::uint64_t>{1});

    // Not run yet: no second one, and that is said once.
    nudge_step(state, t0 + 2s, spawn);
    nudge_step(state, t0 + 3s, spawn);
    EXPECT_EQ(spawned, std::vector<std::uint64_t>{1});
    auto waiting = cap->find("halvern_app_lib::system", kWaiting);
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].field_text("handed"), "1");
    EXPECT_EQ(waiting[0].field_text("ran"), "0");
    // From the handing at 1 s to the step at 2 s, where the waiting is first said. The step at 3 s
    // adds no line.
    EXPECT_EQ(waiting[0].field_text("waited_ms"), "1000");

    // Run at last: said, and the next one goes.
    state.ran->store(1);
    // One step does both: it sees that number 1 ran, says so, and hands out number 2.
    nudge_step(state, t0 + 5s, spawn);
    EXPECT_EQ(spawned, (std::vector<std::uint64_t>{1, 2}));
    auto ran = cap->find("halvern_app_lib::system", kRan);
    ASSERT_EQ(ran.size(), 1u);
    // 5 s - 1 s, counted from the handing of nudge 1.
    EXPECT_EQ(ran[0].field_text("waited_ms"), "4000");
    EXPECT_FALSE(state.waiting_said);

    // Run within its second: nothing said.
    state.ran->store(2);
    nudge_step(state, t0 + 6s, spawn);
    EXPECT_EQ(spawned, (std::vector<std::uint64_t>{1, 2, 3}));
    // Still one line of each kind from before: a nudge whose waiting was never said ends without a
    // word.
    EXPECT_EQ(cap->count(kWaiting) + cap->count(kRan), 2u);
}

// The step starts at the epoch, so its age equals the time of the look. An allowance moves only
// the warning: 20 s delays it from 6000 to 20000, while the error stays at 30000. With 30 s or 45
// s the error comes no later than the warning would, and so no warning is said.
TEST(StallLook, StepThresholdsFollowTheAllowanceAndAChangedStepEndsItsEpisode) {
    struct Row {
        const char* name;
        std::chrono::milliseconds allowance;
        std::uint64_t warned_at;  // 0: no warning
        std::uint64_t errored_at;
    };
    for (const Row& row : {Row{"none", 0ms, 6000, 30000}, Row{"20 s", 20000ms, 20000, 30000},
                           Row{"30 s", 30000ms, 0, 30000}, Row{"45 s", 45000ms, 0, 30000}}) {
        SCOPED_TRACE(row.name);
        log::ScopedCapture cap(log::Level::Trace);
        Rig rig;
        rig.step = core::step_watch::Step{7, "server_message", "offer", std::string("s-1"), rig.epoch, row.allowance};
        std::uint64_t warned = 0, errored = 0;
        for (std::uint64_t t = 2000; t <= 40000; t += 2000) {
            rig.looks(t, t);
            // The error line holds the same phrase, so the level has to tell a warning from an
            // error in the rows that never warn.
            if (!warned && !cap->containing("has been in one step for").empty() &&
                cap->containing("has been in one step for")[0].level == log::Level::Warn)
                warned = t;
            if (!errored && !cap->containing("it is stuck").empty()) errored = t;
        }
        EXPECT_EQ(warned, row.warned_at);
        EXPECT_EQ(errored, row.errored_at);
        auto lines = cap->containing("has been in one step for");
        ASSERT_FALSE(lines.empty());
        // The first line is a warning in two rows and an error in the other two, so both kinds
        // must carry these fields.
        EXPECT_EQ(lines[0].field_text("session"), "s-1");
        EXPECT_EQ(lines[0].field_text("seq"), "7");
        // Another step: the old one's end is said, the new starts at nothing.
        rig.step = core::step_watch::Step{8, "command", "-", std::nullopt, rig.epoch + 40s, {}};
        rig.looks(42000, 42000);
        // The end is noticed only at a look, hence the time up to 42000, although the new step
        // began at 40000.
        auto ended = cap->containing("the orchestrator's step (server_message offer) ended, after about 42000 ms");
        EXPECT_EQ(ended.size(), 1u);
        EXPECT_EQ(rig.watcher.step->said, Said{});
        // Only the error is noted; the warning and the end of the episode are not.
        EXPECT_EQ(rig.notes, std::vector<std::string>{"orchestrator"});
    }
}

TEST(StallLook, AShortStepSaysNothing) {
    log::ScopedCapture cap(log::Level::Trace);
    Rig rig;
    // Begun at 1 s and last seen at 4 s, the step is 3000 ms old at most, below the 5000 ms
    // warning.
    rig.step = core::step_watch::Step{1, "command", "-", std::nullopt, rig.epoch + 1s, {}};
    rig.looks(2000, 4000);
    // No step at all ends the old one. Since nothing had been said about it, its end is not said
    // either.
    rig.step.reset();
    rig.looks(6000, 12000);
    EXPECT_TRUE(messages(cap).empty());
}

TEST(StallLook, AParkedWorkerIsNeverSaidAStuckOneIsAndMovesAgain) {
    log::ScopedCapture cap(log::Level::Trace);
    Rig rig;
    rig.counters = {{3, 0}, {4, 100}};  // worker 0 parked, worker 1 inside a poll
    // Neither worker's counters change during these looks, so standing still is not enough to be
    // called stuck: the worker has to be inside a poll as well.
    rig.looks(2000, 40000);
    EXPECT_TRUE(cap->containing("worker 0").empty());
    auto warn = cap->containing("async runtime worker 1 has been inside one poll for about 6000 ms");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].field_text("worker"), "1");
    EXPECT_EQ(cap->containing("async runtime worker 1 has been inside one poll for 30 s").size(), 1u);
    EXPECT_EQ(rig.notes, std::vector<std::string>{"async_worker"});
    rig.counters[1] = {5, 250};
    rig.looks(42000, 42000);
    // Counted from the first look that saw these counters: 42000 - 2000. The poll may have begun
    // earlier, hence the word about.
    EXPECT_EQ(cap->containing("async runtime worker 1 moves again, after about 40000 ms in one poll").size(), 1u);

    // One thread: one entry.
    rig.counters = {{1, 0}};
    // The sample list has shrunk from two to one, and the watcher's own list has to follow it.
    rig.looks(44000, 44000);
    EXPECT_EQ(rig.watcher.workers.size(), 1u);
}

// With the log off, the notes are the only trace of an episode, so they must not depend on a line
// being written.
TEST(StallLook, ErrorsAreNotedEvenWhenTheirLinesAreFilteredOutWarningsNever) {
    log::ScopedCapture cap(log::Level::Off);
    Rig rig;
    rig.looks(2000, 2000);
    for (std::uint64_t t = 4000; t <= 340000; t += 2000) rig.watcher.look(t);  // both sides silent
    // The last tick is from 1999 and the probe from 2000, so both sides reach their error at the
    // look at 32000 and their repeat at 332000, the main thread first each time. The warnings in
    // between leave no note.
    EXPECT_EQ(rig.notes, (std::vector<std::string>{"main_thread", "async_runtime", "main_thread", "async_runtime"}));
    EXPECT_TRUE(cap->records().empty());
}

// Number 1 stays the probe to hand over until it is taken: the four refused looks make no new
// number, and the success at 10000 still carries 1.
TEST(StallLook, ARefusedHandOffIsWarnedOnceCountsAsSilenceAndTheNextSuccessIsSaid) {
    log::ScopedCapture cap(log::Level::Trace);
    Rig rig;
    rig.refuse = true;
    rig.looks(2000, 8000);
    auto refused = cap->containing("a closure not handed to the main thread (the loop has ended)");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].field_text("number"), "1");
    // The look at 8000 finds 6000 ms since the probe was prepared, whether or not it was ever
    // taken.
    EXPECT_EQ(rig.watcher.main_said.level, L::Warned);  // silent from 2000 meanwhile
    rig.refuse = false;
    rig.looks(10000, 10000);
    auto back = cap->find("halvern_app_lib::system", "stall watch: the main thread takes its closures again");
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].field_text("number"), "1");
    // On the way out a refusal is only traced.
    rig.refuse = true;
    rig.stop = true;
    // Probe 1 must be answered first, or the next look would have no new probe to hand over and be
    // refused.
    rig.main_answers(10500);
    rig.looks(12000, 12000);
    EXPECT_EQ(cap->containing("closure refused on the way out: the loop has ended").size(), 1u);
    // Still the one warning from the first refusal, so the refusal during the stop added none.
    EXPECT_EQ(cap->containing("a closure not handed").size(), 1u);
}

// Each row is one step of the state machine: the state before, whether an answer came, the silence
// s in milliseconds and the warning's threshold, then the expected state and action.
TEST(StallLevel, TheMachineTable) {
    struct Row {
        Said before;
        bool answered;
        std::uint64_t s;
        std::uint64_t warn_at;
        Said after;
        Action action;
    };
    // Said at 100000, so the next repeat is due at exactly 400000.
    const Said errored100{L::Errored, 100000};
    // The rows sit on both sides of each limit. At 30000 the error does not wait for a warning
    // threshold of 40000, and a missed warning does not hold it back. In the last row the stored
    // silence plus 300000 would wrap round to 299994 and look long overdue; the expected action is
    // None.
    for (const Row& r : {
             Row{{}, true, 0, 5000, {}, Action::None},
             Row{{L::Warned}, true, 0, 5000, {}, Action::Again},
             Row{{}, false, 4999, 5000, {}, Action::None},
             Row{{}, false, 5000, 5000, {L::Warned}, Action::Warn},
             Row{{}, false, 19999, 20000, {}, Action::None},
             Row{{}, false, 30000, 40000, {L::Errored, 30000}, Action::Error},
             Row{{L::Warned}, false, 29999, 5000, {L::Warned}, Action::None},
             Row{{L::Warned}, false, 31000, 5000, {L::Errored, 31000}, Action::Error},
             Row{errored100, false, 399999, 5000, errored100, Action::None},
             Row{errored100, false, 400000, 5000, {L::Errored, 400000}, Action::Still},
             Row{{L::Errored, UINT64_MAX - 5}, false, UINT64_MAX - 1, 5000, {L::Errored, UINT64_MAX - 5}, Action::None},
         }) {
        // State and action are both compared, since a repeat keeps the level and changes only the
        // stored silence.
        Moved m = advance_level(r.before, r.answered, r.s, r.warn_at);
        EXPECT_EQ(m.said, r.after) << said_text(r.before) << " s=" << r.s;
        EXPECT_EQ(m.action, r.action) << said_text(r.before) << " s=" << r.s;
    }
}

}  // namespace
}  // namespace halvern::app::stall_watch
