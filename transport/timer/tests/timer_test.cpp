/*
 * Checks the policy parser, the raise and release pair and the start-up report. The holding tests
 * give a SimTimerResolution to a TimerBook of their own, so their requests never reach the
 * machine's timer and their holder counts stay apart from the process's book. The sim's result
 * fields make a step fail, and its call list shows what was asked of it, refused requests
 * included. The first, the last and the other holders log different lines, so counting captured
 * lines also checks which branch ran. Each sim is declared before its book and each book before
 * its holds, because a hold's destructor still uses both.
 */
#include "transport/timer/timer.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"

namespace halvern::transport::timer {
namespace {

TEST(TimerPolicy, ReadsOffWordsPeriodsAndBadValues) {
    const std::string bad = " is not off or a period of 1-15 ms; using 1 ms";
    struct Case {
        std::optional<std::string> value;
        bool enabled;
        std::uint32_t period;
        std::string source;
        std::optional<std::string> warning;
    };
    // Blank and non-UTF-8 values give the untouched default, whose source stays "default". Any
    // other value appears in the source trimmed but in its own letter case, even when it is
    // rejected. "0" is an off word, while "0ms" is read as a number below 1 and draws the warning.
    const Case cases[] = {
        {std::nullopt, true, 1, "default", std::nullopt},
        {"   ", true, 1, "default", std::nullopt},
        {std::string("\xff\xfe"), true, 1, "default", std::nullopt},
        {" OFF ", false, 1, "HALVERN_TIMER_RESOLUTION=OFF", std::nullopt},
        {"System", false, 1, "HALVERN_TIMER_RESOLUTION=System", std::nullopt},
        {"Default", false, 1, "HALVERN_TIMER_RESOLUTION=Default", std::nullopt},
        {"0", false, 1, "HALVERN_TIMER_RESOLUTION=0", std::nullopt},
        {"5", true, 5, "HALVERN_TIMER_RESOLUTION=5", std::nullopt},
        {"+5", true, 5, "HALVERN_TIMER_RESOLUTION=+5", std::nullopt},
        {"5ms", true, 5, "HALVERN_TIMER_RESOLUTION=5ms", std::nullopt},
        {"5 MS", true, 5, "HALVERN_TIMER_RESOLUTION=5 MS", std::nullopt},
        {"5msms", true, 5, "HALVERN_TIMER_RESOLUTION=5msms", std::nullopt},
        {"15", true, 15, "HALVERN_TIMER_RESOLUTION=15", std::nullopt},
        {"0ms", true, 1, "HALVERN_TIMER_RESOLUTION=0ms", "HALVERN_TIMER_RESOLUTION=0ms" + bad},
        {"16", true, 1, "HALVERN_TIMER_RESOLUTION=16", "HALVERN_TIMER_RESOLUTION=16" + bad},
        {"1.5", true, 1, "HALVERN_TIMER_RESOLUTION=1.5", "HALVERN_TIMER_RESOLUTION=1.5" + bad},
        {"-1", true, 1, "HALVERN_TIMER_RESOLUTION=-1", "HALVERN_TIMER_RESOLUTION=-1" + bad},
        {"ms", true, 1, "HALVERN_TIMER_RESOLUTION=ms", "HALVERN_TIMER_RESOLUTION=ms" + bad},
        {"abc", true, 1, "HALVERN_TIMER_RESOLUTION=abc", "HALVERN_TIMER_RESOLUTION=abc" + bad},
        {"99999999999", true, 1, "HALVERN_TIMER_RESOLUTION=99999999999",
         "HALVERN_TIMER_RESOLUTION=99999999999" + bad},
    };
    for (const auto& c : cases) {
        const TimerPolicy p = read_timer_policy(c.value);
        // The whole policy is compared, so a wrong source or a warning that should not be there
        // fails a case as surely as a wrong period.
        EXPECT_EQ(p, (TimerPolicy{c.enabled, c.period, c.source, c.warning})) << c.value.value_or("(unset)");
    }
}

TEST(TimerHold, TheFirstAndLastPeerLogTheirLinesAndEachHoldRequestsOnce) {
    log::ScopedCapture logs;
    platform::SimTimerResolution sim;
    TimerBook book(read_timer_policy(std::nullopt), sim);
    {
        // `a` finds a count of 0 and logs the first-peer line; `b` finds 1 and logs only the debug
        // line.
        TimerHold a = raise_timer_resolution("webrtc peer", book);
        TimerHold b = raise_timer_resolution("webrtc peer", book);
        EXPECT_TRUE(a.held() && b.held());
        EXPECT_EQ(book.holders(), 2u);
        EXPECT_EQ(logs->count("timer resolution raised for the first live peer"), 1u);
        ASSERT_EQ(logs->find(log::Level::Debug, "timer resolution request added").size(), 1u);
        // The count goes from 2 to 1 here, which gives the "others still hold it" line rather than
        // the final one.
        release_timer_resolution(a);
        release_timer_resolution(a);  // a second release does nothing
        EXPECT_EQ(logs->count("timer resolution request withdrawn; others still hold it"), 1u);
        // The move clears `b`'s held flag. At the end of the block three destructors run, but only
        // `moved` still holds a request, so there is one more "end 1".
        TimerHold moved = std::move(b);  // dropping the peer's state releases it once
    }
    EXPECT_EQ(logs->count("timer resolution released: no live peer holds it"), 1u);
    // Every hold makes its own begin request, not just the first one, and each is matched by
    // exactly one end with the same period.
    EXPECT_EQ(sim.calls(), (std::vector<std::string>{"begin 1", "begin 1", "end 1", "end 1"}));
    EXPECT_EQ(book.holders(), 0u);
}

TEST(TimerHold, RefusalsAndAnOffPolicyLeaveTheHoldNotHeld) {
    log::ScopedCapture logs;
    platform::SimTimerResolution sim;
    {
        TimerBook off(read_timer_policy("off"), sim);
        TimerHold h = raise_timer_resolution("webrtc peer", off);
        EXPECT_FALSE(h.held());
        EXPECT_EQ(logs->count("timer resolution not raised: the policy is off"), 1u);
    }
    // An off policy returns before it reaches the system, so not even a refused request is
    // recorded.
    EXPECT_TRUE(sim.calls().empty());

    // Any result other than 0 counts as a refusal.
    sim.begin_result = 97;
    TimerBook book(read_timer_policy("4"), sim);
    TimerHold refused = raise_timer_resolution("webrtc peer", book);
    EXPECT_FALSE(refused.held());
    EXPECT_EQ(logs->count("timer resolution not raised (timeBeginPeriod(4) returned 97): this peer's timer wakes stay "
                          "at the system tick, and its bandwidth probes measure low"),
              1u);
    release_timer_resolution(refused);
    // The refused begin is in the list, but no end follows it: a hold that was never held has
    // nothing to give back.
    EXPECT_EQ(sim.calls(), (std::vector<std::string>{"begin 4"}));

    // A failed withdrawal still lowers the count.
    sim.begin_result = 0;
    // Begin has to succeed again first, since release reaches the end request only for a held
    // hold.
    sim.end_result = 5;
    TimerHold h = raise_timer_resolution("webrtc peer", book);
    release_timer_resolution(h);
    EXPECT_EQ(logs->count("timer resolution request not withdrawn (timeEndPeriod(4) returned 5); it stays raised "
                          "until exit"),
              1u);
    EXPECT_EQ(book.holders(), 0u);
}

TEST(TimerPolicy, TheStartReportNamesThePolicyAndTheSystem) {
    log::ScopedCapture logs;
    platform::SimTimerResolution sim;
    TimerBook book(read_timer_policy("16"), sim);
    // The book refers to the sim and does not copy it, so a result set after the book was made
    // still takes effect.
    sim.opt_out_result = std::unexpected(std::string("access denied"));
    // 16 is out of range, but the policy stays enabled at 1 ms. The report therefore passes the
    // off check and goes on to the opt-out, which fails without stopping the final line.
    init_timer_policy(book);
    EXPECT_EQ(logs->count("HALVERN_TIMER_RESOLUTION=16 is not off or a period of 1-15 ms; using 1 ms"), 1u);
    EXPECT_EQ(logs->count("timer resolution: could not opt out of Windows 11's throttling of timer requests from "
                          "hidden windows (access denied); with every window hidden the request may be ignored"),
              1u);
    auto raised = logs->find(log::Level::Info,
                             "timer resolution: raised to period_ms while a WebRTC peer is live, system default otherwise");
    ASSERT_EQ(raised.size(), 1u);

    EXPECT_EQ(describe_timer_resolution(sim), "current=15.625ms finest=0.500ms coarsest=15.625ms");
    sim.query_result = std::unexpected(-1073741822);
    EXPECT_EQ(describe_timer_resolution(sim), "unknown");
    // This count must come before the next init_timer_policy call, which queries the still failing
    // sim again and would log the line a second time.
    EXPECT_EQ(logs->count("NtQueryTimerResolution failed"), 1u);

    TimerBook off(read_timer_policy("system"), sim);
    init_timer_policy(off);
    EXPECT_EQ(logs->count("timer resolution: left at the system default; WebRTC peers do not raise it"), 1u);
    // The machine's own clocks answer too.
    EXPECT_NE(describe_timer_resolution(platform::system_timer_resolution()), "unknown");
}

}  // namespace
}  // namespace halvern::transport::timer
