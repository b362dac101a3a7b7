#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "core/orchestrator/agent/reconnect/error_codes.hpp"
#include "core/orchestrator/agent/reconnect/outcome.hpp"
#include "core/orchestrator/agent/reconnect/policy.hpp"
#include "core/orchestrator/agent/reconnect/step.hpp"
#include "core/orchestrator/agent/reconnect/verdict.hpp"

namespace halvern::core::reconnect {
namespace {

using namespace std::chrono_literals;
namespace sig = transport::signaling;
using entry::PathWeight;

std::string field_text(const log::Record& record, std::string_view name) {
    for (const auto& f : record.fields) {
        if (f.name != name) continue;
        if (const auto* s = std::get_if<std::string>(&f.value)) return *s;
        if (const auto* b = std::get_if<bool>(&f.value)) return *b ? "true" : "false";
    }
    return "<absent>";
}

TEST(ErrorCodes, TableLookupAndFrames) {
    ASSERT_EQ(error_code_table().size(), 36u);
    EXPECT_EQ(error_code_table().front().code, "bad_json");
    EXPECT_EQ(error_code_table().back().code, "internal");
    struct Case {
        std::string_view code;
        ErrorCodeClass cls;
        const char* kind;  // logged kind of a fatal frame, "" for none
    };
    const Case cases[] = {
        {"device_blocked", ErrorCodeClass::Fatal, "blocked"},
        {"invalid_pubkey", ErrorCodeClass::Fatal, "fatal"},
        {"protocol_unsupported", ErrorCodeClass::Fatal, "outdated"},
        {"replaced", ErrorCodeClass::Fatal, "replaced"},
        {"rate_limited", ErrorCodeClass::Transient, ""},
        {"internal", ErrorCodeClass::Transient, ""},
        {"Replaced", ErrorCodeClass::Unknown, ""},
        {"device_blocked ", ErrorCodeClass::Unknown, ""},
        {"", ErrorCodeClass::Unknown, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.code));
        EXPECT_EQ(classify_error_code(c.code), c.cls);
        log::ScopedCapture capture;
        auto result = on_error_frame(c.code, std::string("why"), "challenge");
        if (c.cls == ErrorCodeClass::Fatal) {
            ASSERT_TRUE(result);
            EXPECT_EQ(result->code_text(), c.code);
            EXPECT_EQ(result->replaced(), c.code == "replaced");
            EXPECT_EQ(result->message, std::optional<std::string>("why"));
            auto lines = capture->find(log::Level::Debug, "error frame with a fatal code: the usual reconnecting cannot help");
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(field_text(lines[0], "kind"), c.kind);
            EXPECT_EQ(field_text(lines[0], "during"), "challenge");
        } else {
            EXPECT_FALSE(result);
            auto lines = capture->find(
                log::Level::Warn,
                "the backend refused this attempt with a transient or unknown code: retrying at the usual pace");
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(field_text(lines[0], "known"), c.cls == ErrorCodeClass::Transient ? "true" : "false");
            EXPECT_EQ(field_text(lines[0], "message"), "why");
        }
    }
    log::ScopedCapture capture;
    EXPECT_FALSE(on_error_frame("internal", std::nullopt, "a live connection"));
    auto lines = capture->containing("transient or unknown code");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(field_text(lines[0], "message"), "-");
}

TEST(Backoff, CeilingsJitterAndReset) {
    base::Duration b = kFirstBackoff;
    std::vector<std::int64_t> ceilings;
    for (int i = 0; i < 7; ++i) {
        ceilings.push_back(std::chrono::duration_cast<std::chrono::seconds>(b).count());
        b = grow_backoff(b);
    }
    EXPECT_EQ(ceilings, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 30, 30}));

    // Reference SplitMix64 from state 0.
    std::uint64_t state = 0;
    EXPECT_EQ(splitmix64_next(state), 0xe220a8397b1dcdafULL);
    EXPECT_EQ(splitmix64_next(state), 0x6e789e6aa1b965f4ULL);

    // The wait is the mixed word modulo (backoff µs + 1).
    std::uint64_t ref = 42, jitter = 42;
    for (base::Duration ceiling : {base::Duration(1s), base::Duration(30s), base::Duration(1us)}) {
        const std::uint64_t b_us = std::chrono::duration_cast<std::chrono::microseconds>(ceiling).count();
        const std::uint64_t expected = splitmix64_next(ref) % (b_us + 1);
        EXPECT_EQ(draw_backoff_wait(jitter, ceiling), std::chrono::microseconds(expected));
    }
    EXPECT_EQ(jitter, ref);
    // A zero backoff waits 0 and leaves the generator alone.
    EXPECT_EQ(draw_backoff_wait(jitter, base::Duration::zero()), base::Duration::zero());
    EXPECT_EQ(jitter, ref);

    EXPECT_EQ(backoff_after_link(16s, std::nullopt), 16s);
    EXPECT_EQ(backoff_after_link(16s, 59900ms), 16s);
    EXPECT_EQ(backoff_after_link(16s, 60s), kFirstBackoff);
    EXPECT_FALSE(resets_backoff(std::nullopt));
    EXPECT_FALSE(resets_backoff(59900ms));
    EXPECT_TRUE(resets_backoff(60s));
}

TEST(ReconnectSteps, RenderingAndIntervals) {
    using S = ReconnectStep;
    EXPECT_EQ(render(S{S::Stop{}}), "Stop");
    EXPECT_EQ(render(S{S::Wait{S::UntilOwner{}}}), "Wait(UntilOwner)");
    EXPECT_EQ(render(S{S::Wait{S::Slow{900s}}}), "Wait(Slow(900s))");
    EXPECT_EQ(render(S{S::Wait{S::Backoff{1500ms}}}), "Wait(Backoff(1.5s))");
    EXPECT_EQ(render(S{S::Wait{S::Held{250ms}}}), "Wait(Held(250ms))");
    EXPECT_EQ(render_duration(1250us), "1.25ms");
    EXPECT_EQ(render_duration(40us), "40µs");
    EXPECT_EQ(render_duration(7ns), "7ns");
    const std::pair<std::uint64_t, std::string_view> intervals[] = {
        {900, "15 min"}, {60, "1 min"}, {120, "2 min"}, {90, "90 s"}, {59, "59 s"}, {0, "0 s"}};
    for (const auto& [seconds, text] : intervals) EXPECT_EQ(format_interval(seconds), text);
}

// Each wait with its limit as the loop's lines name it: the step, and a
// slow retry's interval in words beside it.
TEST(ReconnectSteps, TheNextFieldOfEachWait) {
    struct Row {
        AttemptWait wait;
        std::optional<base::Duration> limit;
        std::string_view next;
    };
    const Row rows[] = {
        {AttemptWait::Backoff, 1500ms, "Wait(Backoff(1.5s))"},
        {AttemptWait::Backoff, 0s, "Wait(Backoff(0ns))"},
        {AttemptWait::SlowRetry, 900s, "Wait(Slow(900s)) (15 min)"},
        {AttemptWait::SlowRetry, 90s, "Wait(Slow(90s)) (90 s)"},
        {AttemptWait::UntilOwner, std::nullopt, "Wait(UntilOwner)"},
        {AttemptWait::GoodbyeHold, 30s, "Wait(Held(30s))"},
    };
    for (const Row& row : rows) EXPECT_EQ(next_text(step_of(row.wait, row.limit)), row.next) << wait_name(row.wait);
    EXPECT_EQ(next_text(ReconnectStep{ReconnectStep::Stop{}}), "Stop");
}

TEST(Refusals, WaitsAndLines) {
    log::ScopedCapture capture;
    std::optional<FatalError> last;
    RefusalContext ctx{std::nullopt, 2, 900s};
    const auto fatal = [](std::string code) { return std::optional<FatalError>(FatalError{std::move(code), std::nullopt}); };
    const std::optional<FatalError> replaced{FatalError{FatalError::Replaced{}, std::nullopt}};

    EXPECT_EQ(judge_refusal(fatal("not_bound"), last, ctx), AttemptWait::SlowRetry);
    EXPECT_EQ(capture->count("the backend refuses this agent with a fatal code: the usual reconnecting stops; retrying "
                             "slowly, and at once when the owner asks"),
              1u);
    ctx.was_published = "not_bound";
    EXPECT_EQ(judge_refusal(fatal("not_bound"), last, ctx), AttemptWait::SlowRetry);
    EXPECT_EQ(capture->count("the backend still refuses this agent"), 1u);

    EXPECT_EQ(judge_refusal(replaced, last, ctx), AttemptWait::UntilOwner);
    EXPECT_EQ(capture->containing("another process with this device's identity connected").size(), 1u);
    EXPECT_EQ(judge_refusal(replaced, last, ctx), AttemptWait::UntilOwner);
    EXPECT_EQ(capture->count("the backend still refuses this agent"), 2u);

    EXPECT_EQ(judge_refusal(fatal("device_blocked"), last, ctx), AttemptWait::SlowRetry);
    EXPECT_EQ(capture->containing("device_blocked: refused by the server, slow retry every 15 min").size(), 1u);
    EXPECT_EQ(judge_refusal(fatal("device_blocked"), last, ctx), AttemptWait::SlowRetry);
    EXPECT_EQ(capture->find(log::Level::Debug, "device_blocked: the PC is still blocked; the next slow retry in 15 min")
                  .size(),
              1u);

    EXPECT_EQ(judge_refusal(std::nullopt, last, ctx), AttemptWait::Backoff);
    EXPECT_EQ(capture->count("this attempt ended without a refusal (it failed some other way): back to the usual "
                             "reconnecting until the backend answers"),
              1u);
    ctx.was_published.reset();
    EXPECT_EQ(judge_refusal(std::nullopt, last, ctx), AttemptWait::Backoff);
    EXPECT_EQ(capture->count("this attempt ended without a refusal (it failed some other way): back to the usual "
                             "reconnecting until the backend answers"),
              1u);
}

sig::ConnectFailed connect_failed(sig::ConnectStage stage, sig::ConnectFailure failure) {
    sig::ConnectFailed f;
    f.url = "wss://example.test/ws/agent";
    f.stage = stage;
    f.failure = failure;
    f.elapsed = 1234ms;
    f.detail = "boom";
    return f;
}

TEST(Verdicts, FailuresBeforeServing) {
    using K = sig::ConnectFailure::Kind;
    using S = sig::ConnectStage;
    struct Case {
        TypedFailure typed;
        bool to_ru;
        PathWeight weight;
        std::string sentence;
    };
    const Case cases[] = {
        {connect_failed(S::Upgrade, sig::ConnectFailure::http_status(502)), false, PathWeight::Strike,
         "the upgrade was answered 502 (a gateway on the way failed) after 1234 ms"},
        {connect_failed(S::Upgrade, sig::ConnectFailure::http_status(403)), false, PathWeight::Neutral,
         "the server answered the upgrade with 403: the path works"},
        {connect_failed(S::Dns, sig::ConnectFailure::of(K::NotResolved)), true, PathWeight::Unreachable,
         "dns not_resolved after 1234 ms: the RU entry's name or route failed"},
        {connect_failed(S::Tcp, sig::ConnectFailure::of(K::Unreachable)), false, PathWeight::Unreachable,
         "tcp unreachable after 1234 ms: this PC's own network looks down (the name or the route), or the name's "
         "lookup on its way, not the path to the server"},
        {connect_failed(S::Tcp, sig::ConnectFailure::of(K::Other)), false, PathWeight::Neutral,
         "tcp failed after 1234 ms in a way that is not the path's: boom"},
        {connect_failed(S::Tcp, sig::ConnectFailure::of(K::Reset)), false, PathWeight::Strike,
         "tcp reset after 1234 ms (peer -): boom"},
        {sig::HandshakeSilent{"challenge", 10s, 0}, false, PathWeight::Decisive,
         "connected, then nothing at all from the server for 10000 ms while waiting for challenge (0 frame(s) since "
         "the upgrade)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sentence);
        auto v = classify_attempt_failure({base::Error("signaling connect"), {c.typed}}, c.to_ru);
        EXPECT_EQ(v.weight, c.weight);
        EXPECT_EQ(v.detail, c.sentence);
    }
    // The connect failure wins over a refusal earlier in the chain.
    sig::HandshakeRefused refused{"bad_signature", std::nullopt, "agent_ready"};
    auto v = classify_attempt_failure(
        {base::Error("x"), {refused, connect_failed(S::Tcp, sig::ConnectFailure::of(K::Timeout))}}, false);
    EXPECT_EQ(v.weight, PathWeight::Strike);
    v = classify_attempt_failure({base::Error("signaling connect").context("outer"), {}}, false);
    EXPECT_EQ(v.weight, PathWeight::Neutral);
    EXPECT_EQ(v.detail, "not a path failure: outer: signaling connect");
    v = classify_attempt_failure({base::Error("x"), {refused}}, false);
    EXPECT_EQ(v.weight, PathWeight::Healthy);
    EXPECT_EQ(v.detail, "the server answered the handshake with an error (" + refused.text() + "): the path works");
}

TEST(Verdicts, ServedLinks) {
    using E = sig::PumpEnd;
    struct Case {
        sig::LinkEnd end;
        bool served;
        PathWeight weight;
        std::string sentence;
    };
    const Case cases[] = {
        {{90s, 70'000, 5, E::WsError, std::nullopt}, true, PathWeight::Proven,
         "it carried 70000 bytes from the server over 90 s before it ended (ws_error): more than a freezing path lets "
         "through"},
        {{5s, 100, 2, E::ClosedByBackend, 1001}, true, PathWeight::Healthy,
         "the server closed it (code 1001): the path carried its close"},
        {{5s, 100, 2, E::ClosedByBackend, std::nullopt}, true, PathWeight::Healthy,
         "the server closed it (code -): the path carried its close"},
        {{45s, 300, 3, E::Silence, std::nullopt}, true, PathWeight::Strike,
         "went silent after 3 frame(s), 300 bytes from the server, 45 s: what a path that freezes after a few "
         "kilobytes looks like (or a network drop)"},
        {{45s, 0, 0, E::Silence, std::nullopt}, true, PathWeight::Decisive,
         "authenticated, then not a single frame from the server — not even its heartbeat — until the silence limit "
         "(45 s)"},
        {{3s, 10, 1, E::SendTimeout, std::nullopt}, true, PathWeight::Neutral,
         "it ended by send_timeout after 1 frame(s), 10 bytes, 3 s: a reset or a closed stream is not how the freeze "
         "looks"},
        {{3s, 10, 1, E::Goodbye, std::nullopt}, true, PathWeight::Neutral, "this agent ended it (goodbye)"},
        {{0s, 0, 0, E::Goodbye, std::nullopt}, false, PathWeight::Neutral,
         "it ended before it was served (a goodbye's hold)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sentence);
        auto v = verdict_of_link(c.end, c.served);
        EXPECT_EQ(v.weight, c.weight);
        EXPECT_EQ(v.detail, c.sentence);
    }
    EXPECT_EQ(verdict_of_refused("not_bound").detail,
              "the server refused this agent on the live connection (not_bound): the path works");
}

}  // namespace
}  // namespace halvern::core::reconnect

namespace halvern::core::reconnect {
namespace {

TEST(Outcomes, VerdictRefusalAndLived) {
    using O = ConnectionOutcome;
    using namespace std::chrono_literals;
    namespace sig = transport::signaling;
    const sig::LinkEnd link{61s, 10, 1, sig::PumpEnd::ClosedByBackend, 1000};

    log::ScopedCapture capture;
    // A refused handshake among the causes is judged by its code.
    O refused_handshake{O::Failed{{base::Error("signaling connect"),
                                   {sig::HandshakeRefused{"device_blocked", std::string("blocked"), "agent_ready"}}}}};
    auto refusal = refusal_of(refused_handshake, "primary");
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->code_text(), "device_blocked");
    EXPECT_EQ(refusal->message, std::optional<std::string>("blocked"));
    EXPECT_EQ(verdict_of(refused_handshake, false)->weight, entry::PathWeight::Healthy);

    O failed{O::Failed{{base::Error("signaling connect"), {}}}};
    EXPECT_FALSE(refusal_of(failed, "ru"));
    EXPECT_EQ(capture->count("signaling session error: signaling connect"), 1u);

    O live{O::Refused{"replaced", std::nullopt}};
    refusal = refusal_of(live, "primary");
    ASSERT_TRUE(refusal);
    EXPECT_TRUE(refusal->replaced());
    EXPECT_EQ(verdict_of(live, false)->detail,
              "the server refused this agent on the live connection (replaced): the path works");
    EXPECT_FALSE(refusal_of(O{O::Refused{"rate_limited", std::nullopt}}, "primary"));

    EXPECT_EQ(lived_of(O{O::Ended{link}}), std::optional<base::Duration>(61s));
    EXPECT_FALSE(lived_of(O{O::NotServed{link}}));
    EXPECT_FALSE(lived_of(failed));
    EXPECT_FALSE(refusal_of(O{O::Ended{link}}, "primary"));
    EXPECT_EQ(verdict_of(O{O::NotServed{link}}, false)->detail, "it ended before it was served (a goodbye's hold)");
    EXPECT_FALSE(verdict_of(O{O::CommandsClosed{}}, false));
    EXPECT_FALSE(verdict_of(O{O::RelayStopped{}}, false));
}

}  // namespace
}  // namespace halvern::core::reconnect
