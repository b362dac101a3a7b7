/*
 * Checks a channel that carries one value from a sender to a receiver, which may await it in a
 * task, poll for it or block a thread. The task tests park await_reply on a ManualRuntime, act on
 * the sender and run the runtime again, since the parked task stores its outcome only when it is
 * resumed. A refused send hands the value back as its error.
 */
#include "base/runtime/oneshot.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "base/runtime/async.hpp"
#include "base/runtime/manual_runtime.hpp"

namespace halvern::base::rt {
namespace {

using namespace std::chrono_literals;

// The optional stays empty until the receive ends, which lets a test tell a task still waiting
// from one that got an error. What out points to must live until then.
Awaitable<void> await_reply(OneshotReceiver<std::string> rx, Deadline d,
                            std::optional<std::expected<std::string, RecvError>>* out) {
    out->emplace(co_await rx.recv(d));
}

TEST(Oneshot, TheValueReachesAWaitingTask) {
    ManualRuntime sim;
    auto [tx, rx] = oneshot<std::string>();
    std::optional<std::expected<std::string, RecvError>> out;
    sim.spawn("asker", await_reply(std::move(rx), Deadline::never(), &out));
    sim.run_until_idle();
    EXPECT_FALSE(out);
    EXPECT_FALSE(tx.is_closed());
    EXPECT_TRUE(tx.send("yes"));
    sim.run_until_idle();
    EXPECT_EQ(*out, "yes");
    EXPECT_EQ(tx.send("again").error(), "again");  // one value only
}

TEST(Oneshot, ASenderDroppedWithoutSendingIsAnError) {
    ManualRuntime sim;
    auto [tx, rx] = oneshot<std::string>();
    std::optional<std::expected<std::string, RecvError>> out;
    sim.spawn("asker", await_reply(std::move(rx), Deadline::never(), &out));
    sim.run_until_idle();
    { auto gone = std::move(tx); }
    // The sender was destroyed unsent at the end of the block above; this run lets the woken task
    // store the error.
    sim.run_until_idle();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->error(), RecvError::closed);
}

TEST(Oneshot, TheSenderLearnsTheAskerStoppedWaitingAndGetsTheValueBack) {
    auto [tx, rx] = oneshot<std::unique_ptr<int>>();
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    auto refused = tx.send(std::make_unique<int>(7));
    ASSERT_FALSE(refused);
    EXPECT_EQ(*refused.error(), 7);
}

TEST(Oneshot, AValueSentBeforeCloseStaysReceivable) {
    auto [tx, rx] = oneshot<int>();
    EXPECT_EQ(rx.try_recv().error(), RecvError::empty);
    EXPECT_TRUE(tx.send(3));
    rx.close();
    EXPECT_EQ(rx.try_recv(), 3);
    // A stored value goes before the close, so the closed state shows only once the 3 is taken.
    EXPECT_EQ(rx.try_recv().error(), RecvError::closed);
}

TEST(Oneshot, RecvWithADeadlineOnTheManualClock) {
    ManualRuntime sim;
    auto [tx, rx] = oneshot<std::string>();
    std::optional<std::expected<std::string, RecvError>> out;
    sim.spawn("asker", await_reply(std::move(rx), sim.timers().after(3s), &out));
    sim.advance(3s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->error(), RecvError::timed_out);
    EXPECT_TRUE(tx.is_closed());  // the asker's end went with its task
}

TEST(Oneshot, AnOsThreadWaitsForTheReply) {
    auto [tx, rx] = oneshot<int>();
    std::thread answerer([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(42)); });
    EXPECT_EQ(rx.blocking_recv(), 42);
    answerer.join();
}

}  // namespace
}  // namespace halvern::base::rt
