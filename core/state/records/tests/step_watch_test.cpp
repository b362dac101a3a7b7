/*
 * Drives the step watch through its free functions and checks two things after each move: which
 * step is current, and which records reached the log. A step lives from step_begin until its guard
 * is given to step_end or dropped, and open steps stack, the newest being current. Orderly use
 * logs at most a trace for nesting, while an end out of order or for an unknown number logs a
 * message that the tests look up by its exact text.
 */
#include "core/state/records/step_watch.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/log/capture_sink.hpp"

namespace halvern::core::step_watch {
namespace {

using namespace std::chrono_literals;

class StepWatchTest : public ::testing::Test {
protected:
    base::ManualClock clock_;
    // Must stay below clock_: members are initialised in declaration order, and this initialiser
    // uses the clock.
    StepWatch watch_ = make_step_watch(clock_);
    log::ScopedCapture cap_;
};

TEST_F(StepWatchTest, OneStepIsCurrentUntilItEnds) {
    EXPECT_FALSE(current_step(watch_));
    auto guard = step_begin(watch_, "server_message", "session_request", "sid-1", 5s);
    auto current = current_step(watch_);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->seq, 1u);
    EXPECT_EQ(current->what, "server_message");
    EXPECT_EQ(current->kind, "session_request");
    EXPECT_EQ(current->detail, "sid-1");
    // The test never moves the manual clock, so the start time still equals the present one.
    EXPECT_EQ(current->started, clock_.now());
    EXPECT_EQ(current->patience, 5s);
    step_end(std::move(guard));
    EXPECT_FALSE(current_step(watch_));
    EXPECT_TRUE(cap_->records().empty());
}

TEST_F(StepWatchTest, NestedStepsEndInOrder) {
    auto a = step_begin(watch_, "command", "pause");
    auto b = step_begin(watch_, "agent_events", "queued");
    auto begun = cap_->find("halvern_core::step_watch",
                            "orchestrator step begun inside another; the outer one is current again at its end");
    // Only the second begin logs: the record carries the inner step's number, 2, and names the
    // outer step it covers.
    ASSERT_EQ(begun.size(), 1u);
    EXPECT_EQ(begun[0].level, log::Level::Trace);
    EXPECT_EQ(begun[0].field_text("seq"), "2");
    EXPECT_EQ(begun[0].field_text("outer"), "command");
    EXPECT_EQ(begun[0].field_text("outer_kind"), "pause");
    step_end(std::move(b));
    EXPECT_EQ(current_step(watch_)->what, "command");
    step_end(std::move(a));
    EXPECT_FALSE(current_step(watch_));
    // The one record is the trace from the nested begin, so neither of the two orderly ends logged
    // anything.
    EXPECT_EQ(cap_->records().size(), 1u);
}

TEST_F(StepWatchTest, AnOuterStepEndingFirstLeavesTheInnerCurrent) {
    auto a = step_begin(watch_, "command", "pause");
    auto b = step_begin(watch_, "session_signal", "closed");
    step_end(std::move(a));
    auto warned = cap_->find("halvern_core::step_watch",
                             "orchestrator step ended before a step begun inside it (out of order); removed, the "
                             "inner one stays current");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field_text("seq"), "1");
    EXPECT_EQ(warned[0].field_text("what"), "command");
    EXPECT_EQ(warned[0].field_text("kind"), "pause");
    EXPECT_EQ(warned[0].field_text("inner"), "session_signal");
    EXPECT_EQ(current_step(watch_)->what, "session_signal");
    // Counted after the warning, so the check below shows that the inner step's own end adds no
    // record once the outer one is gone.
    std::size_t before = cap_->records().size();
    step_end(std::move(b));
    EXPECT_EQ(cap_->records().size(), before);
    EXPECT_FALSE(current_step(watch_));
}

TEST_F(StepWatchTest, AnOutOfOrderEndWhileUnwindingSaysSo) {
    try {
        auto a = step_begin(watch_, "command", "pause");
        auto b = step_begin(watch_, "pairing_tick", "-");
        std::optional<StepGuard> outer(std::move(a));
        // `b` is dropped first during unwinding; make `a` go first instead.
        struct EndFirst {
            std::optional<StepGuard>& g;
            ~EndFirst() { g.reset(); }
        } end_first{outer};
        // Locals are destroyed in reverse order: end_first resets outer, which ends step 1 while
        // step 2 is still open, and only then does b end step 2. The moved-from a adds no second
        // message, hence the count of exactly 1.
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(cap_->count("out-of-order step end while unwinding a panic: not asserted"), 1u);
    EXPECT_FALSE(current_step(watch_));
}

TEST_F(StepWatchTest, EndingAStepThatIsNotOnTheStackChangesNothing) {
    auto a = step_begin(watch_, "command", "pause");
    // A guard built by hand with a number that step_begin never gave out here; the step begun
    // above has number 1 and must stay current.
    step_end(StepGuard(watch_, 99));
    auto warned = cap_->find("halvern_core::step_watch",
                             "orchestrator step ended that was not noted (a defect); nothing changed");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field_text("seq"), "99");
    EXPECT_EQ(current_step(watch_)->seq, a.seq());
}

TEST_F(StepWatchTest, NumbersFollowEachOtherAndNeverRepeat) {
    // The temporary guard dies at the end of this statement, so step 1 is over before the next
    // begins. The second number is still 2: an emptied stack does not restart the count.
    std::uint64_t first = step_begin(watch_, "pairing_tick", "-").seq();
    std::uint64_t second = step_begin(watch_, "pairing_tick", "-").seq();
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    EXPECT_FALSE(current_step(watch_));  // both guards ended when dropped
}

}  // namespace
}  // namespace halvern::core::step_watch
