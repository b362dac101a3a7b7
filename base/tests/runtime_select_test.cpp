/*
 * Checks waiting on several sources at once, where each branch pairs a source with a handler that
 * turns its result into one common type. The serving loops turn channel items, ticks and closings
 * into an Input and act on one per round. The tests drive them on a ManualRuntime, so the order of
 * branches and the times of ticks are the same in each run. They also check what a wait leaves
 * behind: unread items stay in their channels, and no timer stays armed.
 */
#include "base/runtime/select.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "base/runtime/async.hpp"
#include "base/runtime/manual_runtime.hpp"
#include "base/overload.hpp"

namespace halvern::base::rt {
namespace {

using namespace std::chrono_literals;

// The inputs of a small serving loop, in the shape the program's loops take:
// one variant, one visit.
struct Command {
    std::string text;
};
struct Signal {
    int value;
};
// Carries the time the tick was due, which can lie before the time the loop takes it.
struct Tick {
    Instant at;
};
// Stands for a receive that gave no value; serve records the channel's name and ends.
struct Closed {
    std::string which;
};
using Input = std::variant<Command, Signal, Tick, Closed>;

struct Served {
    std::vector<std::string> lines;
};

// The receivers are borrowed, so the channels, the timers and out must all outlive the task that
// runs this.
Awaitable<void> serve(Receiver<std::string>& commands, Receiver<int>& signals, ManualTimers& timers, Served* out) {
    Instant start = timers.now();
    // Made once, outside the loop: an interval made afresh each round would start its 500 ms again
    // after every item, and steady traffic could keep it from ever ticking.
    Interval tick(timers, 500ms);
    for (;;) {
        Input in = co_await select<Input>(
            on(commands,
               [](std::optional<std::string> c) -> Input {
                   if (!c) return Closed{"commands"};
                   return Command{std::move(*c)};
               }),
            on(signals,
               [](std::optional<int> s) -> Input {
                   if (!s) return Closed{"signals"};
                   return Signal{*s};
               }),
            on(tick, [](Instant at) -> Input { return Tick{at}; }));
        // A co_return inside a visitor would make that lambda a coroutine of its own and not end
        // serve, so the visitor only sets a flag.
        bool done = false;
        std::visit(base::Overload{
                       [&](const Command& c) { out->lines.push_back("command " + c.text); },
                       [&](const Signal& s) { out->lines.push_back("signal " + std::to_string(s.value)); },
                       [&](const Tick& t) { out->lines.push_back("tick " + std::to_string(to_ms(t.at - start))); },
                       [&](const Closed& c) {
                           out->lines.push_back(c.which + " closed");
                           done = true;
                       },
                   },
                   in);
        if (done) co_return;
    }
}

TEST(Select, ALoopFedByTwoChannelsAndATick) {
    ManualRuntime sim;
    auto [cmd_tx, cmd_rx] = unbounded_channel<std::string>();
    auto [sig_tx, sig_rx] = channel<int>(4);
    Served served;
    auto loop = sim.spawn("loop", serve(cmd_rx, sig_rx, sim.timers(), &served));
    // Takes the loop to its first select before any time passes, so that start is the clock's zero
    // point for the tick texts.
    sim.run_until_idle();

    ASSERT_TRUE(cmd_tx.try_send("pair"));
    ASSERT_TRUE(sig_tx.try_send(7));
    sim.advance(1200ms);  // ticks at 500 and 1000
    ASSERT_TRUE(sig_tx.try_send(8));
    ASSERT_TRUE(cmd_tx.try_send("unpair"));  // both ready: the first branch goes first
    // The clock goes from 1200 to 2000 ms, and a tick due at exactly 2000 counts as reached.
    sim.advance(800ms);   // tick at 1500 and 2000
    cmd_tx.close();
    sim.run_until_idle();

    EXPECT_EQ(served.lines, (std::vector<std::string>{"command pair", "signal 7", "tick 500", "tick 1000",
                                                      "command unpair", "signal 8", "tick 1500", "tick 2000",
                                                      "commands closed"}));
    EXPECT_TRUE(loop.try_join());
    EXPECT_EQ(sim.timers().armed(), 0u);  // the ended loop left no deadline behind
}

TEST(Select, MissedTicksAreSkippedNotBurst) {
    ManualClock clock;
    ManualTimers timers(clock);
    Interval tick(timers, 100ms);
    clock.advance(350ms);  // nobody asked at 100, 200, 300
    // The clock stands at 350 ms, so this is the tick due at 100 ms. The ones due at 200 and 300
    // are dropped, and the next call finds nothing.
    EXPECT_EQ(tick.try_tick(), clock.now() - 250ms);
    EXPECT_EQ(tick.try_tick(), std::nullopt);
    // The next tick is at 400 ms, on the original grid of 100 ms steps, and not at 450, a full
    // period after the late one.
    EXPECT_EQ(tick.next(), clock.now() + 50ms);
}

Awaitable<std::vector<std::string>> serve_commands_only(Receiver<std::string>& commands, Receiver<int>& signals,
                                                        bool take_signals) {
    std::vector<std::string> got;
    for (;;) {
        // With take_signals false the signal branch takes no part in the wait, so its items are
        // neither received nor lost.
        Input in = co_await select<Input>(
            on(commands, [](std::optional<std::string> c) -> Input { return Command{c.value_or("")}; }),
            when(take_signals, on(signals, [](std::optional<int> s) -> Input { return Signal{s.value_or(-1)}; })));
        if (auto* c = std::get_if<Command>(&in)) {
            if (c->text == "stop") co_return got;
            got.push_back(c->text);
        } else {
            got.push_back("signal");
        }
    }
}

TEST(Select, WhatTheLoopDoesNotTakeStaysInItsChannel) {
    ManualRuntime sim;
    auto [cmd_tx, cmd_rx] = unbounded_channel<std::string>();
    auto [sig_tx, sig_rx] = channel<int>(4);
    ASSERT_TRUE(sig_tx.try_send(1));
    ASSERT_TRUE(sig_tx.try_send(2));
    ASSERT_TRUE(cmd_tx.try_send("a"));
    ASSERT_TRUE(cmd_tx.try_send("stop"));
    // ManualRuntime::run throws if the task is left waiting, so the command that ends the loop has
    // to be queued beforehand.
    EXPECT_EQ(sim.run(serve_commands_only(cmd_rx, sig_rx, false)), std::vector<std::string>{"a"});
    EXPECT_EQ(sig_rx.len(), 2u);
    // A later loop that takes them finds them there, in order.
    ASSERT_TRUE(cmd_tx.try_send("stop"));
    EXPECT_EQ(sig_rx.try_recv(), 1);
}

Awaitable<std::string> first_ready(std::size_t start, Receiver<int>& a, Receiver<int>& b) {
    co_return co_await select_from<std::string>(start, on(a, [](std::optional<int>) { return std::string("a"); }),
                                                on(b, [](std::optional<int>) { return std::string("b"); }));
}

TEST(Select, SelectFromStartsAtTheGivenBranch) {
    ManualRuntime sim;
    auto [a_tx, a_rx] = channel<int>(4);
    auto [b_tx, b_rx] = channel<int>(4);
    // Two items in each channel keep both branches ready for all three runs: the first run takes
    // one from a, the second one from b, and one of each is left for the third.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(a_tx.try_send(i));
        ASSERT_TRUE(b_tx.try_send(i));
    }
    EXPECT_EQ(sim.run(first_ready(0, a_rx, b_rx)), "a");
    EXPECT_EQ(sim.run(first_ready(1, a_rx, b_rx)), "b");
    // A start past the end wraps round: with two branches, 3 mod 2 is 1, the branch of b.
    EXPECT_EQ(sim.run(first_ready(3, a_rx, b_rx)), "b");
}

// Each handler takes the result type of its own source. An error would show as -1 in the text and
// fail the comparison with the expected one.
Awaitable<std::string> wait_on_all(WatchReceiver<int>& w, BroadcastReceiver<int>& b, OneshotReceiver<int>& o,
                                   Deadline d) {
    co_return co_await select<std::string>(
        on(w, [](std::expected<void, RecvError>) { return std::string("watch"); }),
        on(b, [](std::expected<int, BroadcastRecvError> r) { return "broadcast " + std::to_string(r.value_or(-1)); }),
        on(o, [](std::expected<int, RecvError> r) { return "reply " + std::to_string(r.value_or(-1)); }),
        on(d, [](Instant) { return std::string("deadline"); }));
}

TEST(Select, WakesForAWatchABroadcastAOneshotOrADeadline) {
    struct Case {
        std::string expect;
        int poke;  // 0 watch, 1 broadcast, 2 one-shot, 3 time
    };
    for (const Case& c : {Case{"watch", 0}, Case{"broadcast 5", 1}, Case{"reply 6", 2}, Case{"deadline", 3}}) {
        SCOPED_TRACE(c.expect);
        ManualRuntime sim;
        Watch<int> watch(0);
        Broadcast<int> broadcast(4);
        auto [reply_tx, reply_rx] = oneshot<int>();
        auto w = watch.subscribe();
        auto b = broadcast.subscribe();
        auto handle = sim.spawn("waiter", wait_on_all(w, b, reply_rx, sim.timers().after(1s)));
        sim.run_until_idle();
        // Still no result here means that the task is parked on all four sources, so what ends it
        // is the one poke that follows.
        ASSERT_FALSE(handle.try_join());
        switch (c.poke) {
            case 0: watch.send(1); break;
            case 1: broadcast.send(5); break;
            case 2: (void)reply_tx.send(6); break;
            case 3: sim.advance(1s); break;
        }
        sim.run_until_idle();
        EXPECT_EQ(handle.try_join(), std::optional<Result<std::string>>(c.expect));
        // In the first three cases the one-second deadline has not come when the wait ends, so a
        // count of zero shows that the losing branch took its timer back.
        EXPECT_EQ(sim.timers().armed(), 0u);
    }
}

}  // namespace
}  // namespace halvern::base::rt
