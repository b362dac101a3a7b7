/*
 * Follows a log line from the level filter through the HLOG macros to a sink. Most macro tests
 * hold a ScopedCapture, log, and then query the captured records by target and message. The stderr
 * sink's formatting is tested on hand-built records, and the rate limiter on instants passed in by
 * the caller, so those results do not depend on the real time.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/log/capture_sink.hpp"
#include "base/log/log.hpp"
#include "base/log/rate_limit.hpp"
#include "base/log/stderr_sink.hpp"

namespace halvern::log {
namespace {

TEST(LogFilter, ParsesDirectivesAndPicksTheLongestMatch) {
    // The bare `warn` is the default and spaces around a directive are dropped.
    // `pelago::sctp::chunk` matches both `pelago` and `pelago::sctp`; the longer one wins and
    // gives Trace.
    auto f = Filter::parse("warn, pelago=debug ,pelago::sctp=trace,halvern_core::journal=off");
    ASSERT_TRUE(f.has_value()) << f.error().display();
    EXPECT_EQ(f->level_for("halvern_app"), Level::Warn);
    EXPECT_EQ(f->level_for("pelago"), Level::Debug);
    EXPECT_EQ(f->level_for("pelago::ice"), Level::Debug);
    EXPECT_EQ(f->level_for("pelago::sctp"), Level::Trace);
    EXPECT_EQ(f->level_for("pelago::sctp::chunk"), Level::Trace);
    EXPECT_EQ(f->level_for("halvern_core::journal"), Level::Off);
    // The most verbose level found in any directive, not the default one.
    EXPECT_EQ(f->max_level(), Level::Trace);
    EXPECT_EQ(Filter::parse("DEBUG")->default_level(), Level::Debug);

    // A target is a plain prefix: "halvern" covers every module of the program.
    auto program = Filter::parse("warn,halvern=info");
    ASSERT_TRUE(program.has_value());
    EXPECT_EQ(program->level_for("halvern_core::config"), Level::Info);
    // The prefix need not end at a `::`, so `halvern` also takes in `halvern_hw`.
    EXPECT_EQ(program->level_for("halvern_hw"), Level::Info);
    EXPECT_EQ(program->level_for("pelago::ice"), Level::Warn);
    // Without a bare level, what no directive covers is off.
    EXPECT_EQ(Filter::parse("halvern=debug")->level_for("pelago::ice"), Level::Off);
    EXPECT_EQ(Filter::parse("halvern=debug")->level_for("halvern_i18n"), Level::Debug);
    // An unknown level word or an empty target fails the whole parse instead of being skipped.
    EXPECT_FALSE(Filter::parse("loud").has_value());
    EXPECT_FALSE(Filter::parse("pelago=loud").has_value());
    EXPECT_FALSE(Filter::parse("=info").has_value());
}

TEST(LogLevel, Words) {
    EXPECT_EQ(parse_level_word("  Info\t"), Level::Info);
    EXPECT_EQ(parse_level_word("TRACE"), Level::Trace);
    // Surrounding blanks and case are ignored, but the whole word has to match: starting with
    // "info" is not enough.
    EXPECT_FALSE(parse_level_word("information").has_value());
    EXPECT_EQ(level_name(Level::Warn), "warn");
}

TEST(Log, CaptureSeesTargetLevelMessageAndFields) {
    ScopedCapture cap(Level::Info);
    // Values of different types are compared as text further down. A duration gives its bare
    // count, 7, so the unit has to be in the field's name.
    HLOG_INFO("halvern_core::config", "config: saved", {"path", "/tmp/c.json"}, {"bytes", 42}, {"ok", true},
              {"took_ms", std::chrono::milliseconds(7)}, {"delta", -3});
    HLOG_DEBUG("halvern_core::config", "config: not shown");
    auto found = cap->find("halvern_core::config", "config: saved");
    ASSERT_EQ(found.size(), 1u);
    const Record& r = found.front();
    EXPECT_EQ(r.level, Level::Info);
    EXPECT_EQ(r.field_text("path"), "/tmp/c.json");
    EXPECT_EQ(r.field_text("bytes"), "42");
    EXPECT_EQ(r.field_text("ok"), "true");
    EXPECT_EQ(r.field_text("took_ms"), "7");
    EXPECT_EQ(r.field_text("delta"), "-3");
    EXPECT_EQ(cap->count("config: not shown"), 0u);
}

TEST(Log, CallSitesFollowFilterChanges) {
    ScopedCapture cap(Level::Info);
    // One lambda keeps all three calls on a single call site. Written out three times, each site
    // would be new, and a level decision remembered from an earlier filter would go unnoticed.
    // Only the middle call, made under Debug, may come through.
    auto emit = [] { HLOG_DEBUG("pelago::ice", "ice: check"); };
    emit();
    set_filter(Filter(Level::Info).set("pelago::ice", Level::Debug));
    emit();
    set_filter(Filter(Level::Info));
    emit();
    EXPECT_EQ(cap->count("ice: check"), 1u);
}

TEST(Log, ArgumentsAreNotEvaluatedWhenOff) {
    ScopedCapture cap(Level::Warn);
    int evaluated = 0;
    auto costly = [&] {
        ++evaluated;
        return std::string("x");
    };
    // The macro has to test the level before it touches its arguments; an ordinary function call
    // would run costly() first. The next line asks the same of arguments inside log::format. Both
    // warnings then evaluate it once each, giving 2.
    HLOG_DEBUG("t", "m", {"v", costly()});
    HLOG_DEBUG("t", log::format("m {}", costly()));
    EXPECT_EQ(evaluated, 0);
    HLOG_WARN("t", "m", {"v", costly()});
    HLOG_WARN("t", log::format("m {}", costly()));
    EXPECT_EQ(evaluated, 2);
    EXPECT_EQ(cap->count("m x"), 1u);
}

// A message given with its values reads as fmt formats it; a long one, and
// a line after one past the thread's kept room, come out whole, and so does
// a literal too long for a short string.
TEST(Log, FormattedMessagesComeOutWhole) {
    ScopedCapture cap(Level::Info);
    const std::string wide(5000, 'w');
    const std::string tail(300, 'y');
    // `{:>4}` pads 42 to four columns, so three spaces follow "seven", and `{:06.2f}` turns
    // 3.14159 into 003.14.
    HLOG_INFO("t", log::format("on {} {:>4} {:06.2f} {}", std::string("seven"), 42, 3.14159, tail), {"n", 1});
    HLOG_INFO("t", log::format("wide {}", wide));
    // Comes right after the 5000-character line on the same thread, so leftovers of that line
    // would show up here.
    HLOG_INFO("t", log::format("after {}", 1));
    HLOG_INFO("t", "a literal message longer than any short string's room");
    auto on = cap->find("t", "on seven   42 003.14 " + tail);
    ASSERT_EQ(on.size(), 1u);
    EXPECT_EQ(on.front().field_text("n"), "1");
    EXPECT_EQ(cap->count("wide " + wide), 1u);
    EXPECT_EQ(cap->count("after 1"), 1u);
    EXPECT_EQ(cap->count("a literal message longer than any short string's room"), 1u);
}

TEST(Log, ConcurrentEmitters) {
    ScopedCapture cap(Level::Info);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The lambda captures nothing: the threads reach the capture through state shared by the
        // whole process.
        threads.emplace_back([] {
            for (int i = 0; i < 500; ++i) HLOG_INFO("t", "line", {"i", i});
        });
    }
    // All threads must be joined before counting; only then are the 4 x 500 lines certain to have
    // been emitted.
    for (auto& t : threads) t.join();
    EXPECT_EQ(cap->count("line"), 2000u);
}

TEST(StderrSink, LineForm) {
    Record r;
    r.level = Level::Warn;
    r.target = "halvern_core::journal";
    r.message = "connection journal: slow write";
    // A plain value such as 2500 is written bare. One with a space is quoted and its backslash
    // doubled, and an empty one becomes `""` so that it stays visible.
    r.fields = {{"ms", 2500}, {"path", "C:\\a b"}, {"empty", ""}};
    // The last three digits become the .123 of the timestamp.
    r.wall_unix_ms = 1'765'000'000'123;
    EXPECT_EQ(format_line(r),
              "2025-12-06T05:46:40.123Z WARN  halvern_core::journal: connection journal: slow write ms=2500 "
              "path=\"C:\\\\a b\" empty=\"\"");
}

TEST(StderrSink, ControlCharactersInMessagesAndFieldsStayOnTheLine) {
    Record r;
    r.level = Level::Info;
    r.target = "t";
    r.wall_unix_ms = 1'765'000'000'123;
    // A forged second line, a terminal escape, DEL and a C1 control.
    r.message = "unknown type \"x\nINFO t: forged\" \x1b[2J \x7f \xc2\x85 C:\\dir";
    // A control character is enough to get a field quoted, while the printable non-ASCII letter is
    // written bare.
    r.fields = {{"del", "a\x7f"}, {"c1", "\xc2\x9b"}, {"plain", "\xc3\xa9"}};
    EXPECT_EQ(format_line(r),
              "2025-12-06T05:46:40.123Z INFO  t: unknown type \"x\\nINFO t: forged\" \\u{1b}[2J \\u{7f} "
              "\\u{85} C:\\dir del=\"a\\u{7f}\" c1=\"\\u{9b}\" plain=\xc3\xa9");
}

TEST(RateLimit, FirstLineThenOneAnIntervalWithTheCountHeldBack) {
    using std::chrono::milliseconds;
    // An hour past the zero instant leaves room for the step at -5 ms.
    const base::Instant t0 = base::Instant{} + std::chrono::hours(1);
    RateLimit limit(milliseconds(1000));
    struct Step {
        int at_ms;
        // Empty means the line is held back; a number lets it out and tells how many were held
        // back since the last one. Zero and empty are therefore different answers.
        std::optional<std::uint64_t> admitted;
    };
    // After the line at 1000 the interval runs from there, so a second one at the same instant is
    // held. The long gap up to 5000 saves up no extra lines: 5001 is held again and remains as the
    // final count of 1.
    const Step steps[] = {
        {0, 0},        // the first line goes out
        {1, {}},       // held back
        {999, {}},     // one tick before the interval ends
        {-5, {}},      // an earlier instant counts as the same interval
        {1000, 3},     // at the interval: out, with the three held back
        {1000, {}},    //
        {5000, 1},     // long after: out at once
        {5001, {}},    //
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at_ms);
        EXPECT_EQ(limit.admit(t0 + milliseconds(s.at_ms)), s.admitted);
    }
    EXPECT_EQ(limit.held_back(), 1u);
}

TEST(RateLimit, MacroChecksTheLevelFirstAndAddsTheCount) {
    ScopedCapture cap(Level::Info);
    RateLimit limit(std::chrono::seconds(1));
    const base::Instant t0{};
    // Sends each call through one macro site and one limiter, with the time and level chosen by
    // the caller.
    auto drop = [&](base::Instant now, Level level) {
        HLOG_LIMITED(limit, now, level, "pelago::srtp", "dropped", {"ssrc", 7});
    };
    drop(t0, Level::Info);
    // Instants 0 to 4 ms all fall inside the first interval, so these five are held back.
    for (int i = 0; i < 5; ++i) drop(t0 + std::chrono::milliseconds(i), Level::Info);
    drop(t0 + std::chrono::milliseconds(10), Level::Debug);  // filtered out: not counted
    // Exactly one interval after the first line, so it goes out and reports 5; the Debug call
    // before it left the count alone.
    drop(t0 + std::chrono::seconds(1), Level::Info);
    auto lines = cap->find("pelago::srtp", "dropped");
    ASSERT_EQ(lines.size(), 2u);
    // With nothing held back the field is absent, not zero, so field() returns null.
    EXPECT_EQ(lines[0].field("suppressed"), nullptr);
    EXPECT_EQ(lines[0].field_text("ssrc"), "7");
    EXPECT_EQ(lines[1].field_text("suppressed"), "5");
    EXPECT_EQ(lines[1].field_text("ssrc"), "7");
}

TEST(StderrSink, NoColorNeedsAValue) {
    EXPECT_TRUE(colour_wanted(nullptr, true));
    EXPECT_TRUE(colour_wanted("", true));  // set but empty: still coloured
    // Only a non-empty string turns colour off; null and empty leave the choice to the second
    // argument.
    EXPECT_FALSE(colour_wanted("1", true));
    EXPECT_FALSE(colour_wanted(nullptr, false));
}

}  // namespace
}  // namespace halvern::log
