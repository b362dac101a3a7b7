/*
 * Exercises the pieces a diagnostics report is assembled from: the view of the logging state, the
 * texts and log lines gathered for it, the JSON fields beside them and the JSON results handed
 * back. Inputs are built by hand, with a simulated system, a recorder filled directly and a pack
 * callback that records its request, so no test here needs a real upload. Most JSON is compared as
 * exact text, which pins member order and the use of null as well as the values.
 */
#include <gtest/gtest.h>

#include "app/src/diagnostics/gather.hpp"
#include "app/src/diagnostics/logging_snapshot.hpp"
#include "app/src/diagnostics/records.hpp"
#include "app/src/diagnostics/report_fields.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/log/capture_sink.hpp"

namespace halvern::app::diagnostics {
namespace {

using log::Level;

TEST(LoggingSnapshot, TheViewOfTheLoggingState) {
    struct Case {
        std::optional<Level> choice;
        std::string level;
        std::optional<std::string> choice_text;
        std::string option;
    };
    // The option is coarser than the level: Warn and Error both show as "info", Trace shows as
    // "debug", and only Off keeps its own name. With no choice, level and option both fall back to
    // "debug" while the choice itself stays empty.
    const Case cases[] = {
        {std::nullopt, "debug", std::nullopt, "debug"},
        {Level::Warn, "warn", "warn", "info"},
        {Level::Trace, "trace", "trace", "debug"},
        {Level::Off, "off", "off", "off"},
        {Level::Error, "error", "error", "info"},
    };
    for (const auto& c : cases) {
        logging::Logging lg;
        // A recorder that is present and recording is what the checks below expect to be shown as
        // writing.
        lg.recorder = std::make_shared<logging::FlightRecorder>();
        lg.choice = c.choice;
        auto v = logging_snapshot(lg);
        EXPECT_EQ(v.level, c.level);
        EXPECT_EQ(v.choice, c.choice_text);
        EXPECT_EQ(v.option, c.option);
        EXPECT_EQ(v.default_level, "debug");
        EXPECT_TRUE(v.writing);
        EXPECT_FALSE(v.env_override);
    }
    logging::Logging lg;
    lg.recorder = std::make_shared<logging::FlightRecorder>();
    // Stopping the recorder must turn writing off even though the recorder still exists. The
    // override text is expected back unchanged beside the user's own choice.
    lg.recorder->recording = false;
    lg.filter_override = "trace";
    lg.choice = Level::Info;
    auto v = logging_snapshot(lg);
    EXPECT_FALSE(v.writing);
    EXPECT_EQ(v.env_override, "trace");
    // The JSON text is checked from a hand-filled view, independent of the state above, so a
    // failure here points at the writer and not at the snapshot. Absent values such as dir must
    // appear as null.
    EXPECT_EQ(logging_view_json(LoggingView{"info", "info", "info", "debug", false, "trace", std::nullopt}),
              R"({"level":"info","choice":"info","option":"info","default_level":"debug","writing":false,)"
              R"("env_override":"trace","dir":null})");
}

TEST(SendLogsResult, FourMembersAlways) {
    // Whatever the outcome, the same members are written, with null for those that do not apply,
    // so a reader can rely on their presence.
    EXPECT_EQ(send_logs_result_json({"sent", "r-1", std::nullopt, std::nullopt}),
              R"({"outcome":"sent","report_id":"r-1","retry_after_s":null,"failure":null})");
    EXPECT_EQ(send_logs_result_json({"too_often", std::nullopt, 30, std::nullopt}),
              R"({"outcome":"too_often","report_id":null,"retry_after_s":30,"failure":null})");
    // The caps are pinned as plain byte counts: 25,165,824 is 24 x 1,048,576 and 1,966,080 is
    // 1,920 x 1,024. A change to either constant has to be made here too.
    EXPECT_EQ(FULL_CAP, 25'165'824u);
    EXPECT_EQ(SMALL_CAP, 1'966'080u);
    EXPECT_EQ(base::json::to_string(copy_report_list({"a", "b"})), R"(["a","b"])");
    EXPECT_EQ(base::json::to_string(copy_report_list({})), "[]");
}

TEST(GatherReportTexts, TwoEntriesBuildFirstEvenWhenEverySourceFails) {
    platform::SimSystemInfo sim;
    // From here each source is made to fail or come back empty. Gathering must still yield both
    // entries and list the failures in system.json instead of giving up.
    sim.key_error = "gone";
    sim.locale.reset();
    sim.locale_names.clear();
    sim.memory = std::unexpected(std::string("no"));
    sim.processors = 0;
    ReportTextsJob job;
    job.system = {std::string("available_monitors: no"), "en", 3};
    job.build.version = "1.2.3";
    job.endpoint = "https://h/api/diagnostics/agent";
    // The job holds only a pointer to the simulated system, so sim has to outlive the gathering
    // call.
    job.sources.info = &sim;
    job.sources.webview2 = [] { return std::expected<std::string, std::string>(std::unexpect, "none"); };
    // The capture has to exist before gathering starts, or the flush line checked at the end would
    // be missed.
    log::ScopedCapture capture;
    auto texts = gather_report_texts(std::move(job));
    // An assertion that stops the test, because the lines below index both entries.
    ASSERT_EQ(texts.entries.size(), 2u);
    EXPECT_EQ(texts.entries[0].first, "build.json");
    EXPECT_EQ(texts.entries[1].first, "system.json");
    EXPECT_FALSE(texts.os);
    auto system = base::json::parse(texts.entries[1].second);
    ASSERT_TRUE(system);
    // Failures are collected one by one under "errors"; adding or dropping a source in the setup
    // changes this count.
    EXPECT_EQ(system->find("errors")->as_array().size(), 8u);
    // Only the version was set in the build, so built_at comes out as null. The prefix also pins
    // the two-space indentation and built_at as the first member.
    EXPECT_TRUE(texts.entries[0].second.starts_with("{\n  \"built_at\": null,"));
    // No router: nothing to flush, said at once.
    auto flushed = capture->containing("diagnostics: log files flushed before they are read");
    ASSERT_EQ(flushed.size(), 1u);
    EXPECT_EQ(flushed[0].field_text("flushed"), "false");
    EXPECT_EQ(flushed[0].field_text("wait_ms"), "2000");
}

TEST(GatherAutoReport, TheLogObjectAndTheFixedLimits) {
    logging::Logging lg;
    lg.recorder = std::make_shared<logging::FlightRecorder>();
    AutoReportJob job;
    job.logging = &lg;
    job.build.version = "1.2.3";
    // The caller's own "log" member is there to be replaced by the gathered one, while "trigger"
    // must survive untouched.
    job.report_fields = {{"log", "old"}, {"trigger", "crash"}};
    std::optional<AutoPackageRequest> seen;
    // Stands in for the packing step: it keeps the request for the checks below and returns an
    // empty package. It writes to seen by reference, so seen must live until gathering is done.
    job.pack = [&](AutoPackageRequest r) -> std::expected<package::ReportPackage, std::string> {
        seen = std::move(r);
        return package::ReportPackage{};
    };
    auto packed = gather_auto_report(std::move(job));
    ASSERT_TRUE(packed);
    // Proves that the pack callback ran at all before its request is read.
    ASSERT_TRUE(seen);
    // The limits are set by the gathering code, not by the job, which names none of them. In bytes
    // the three log limits are 3 x 1,048,576, 2 x 1,048,576 and 256 x 1,024.
    EXPECT_EQ(seen->cap, 200'000u);
    EXPECT_EQ(seen->system_log_limit, 3'145'728u);
    EXPECT_EQ(seen->session_log_limit, 2'097'152u);
    EXPECT_EQ(seen->this_run_start_limit, 262'144u);
    // An automatic report carries build.json alone, unlike the two entries of the test above.
    ASSERT_EQ(seen->entries.size(), 1u);
    EXPECT_EQ(seen->entries[0].first, "build.json");
    // The value "old" is gone, and flushed is false because no log router was set up.
    EXPECT_EQ(base::json::to_string(base::json::Value(seen->report_fields)),
              R"({"log":{"choice":null,"default_level":"debug","env_override":null,"flushed":false,"level":"debug"},)"
              R"("trigger":"crash"})");

    // This job sets nothing but the callback. The callback's error must come back word for word,
    // without a prefix.
    AutoReportJob failing;
    failing.pack = [](AutoPackageRequest) -> std::expected<package::ReportPackage, std::string> {
        return std::unexpected(std::string("too big"));
    };
    EXPECT_EQ(gather_auto_report(std::move(failing)).error(), "too big");
}

}  // namespace
}  // namespace halvern::app::diagnostics

namespace halvern::app::diagnostics {
namespace {

TEST(ReportFields, TheRecorderTakenAndTheExtraMembers) {
    base::ManualClock clock{1'000'000'000'000};
    logging::FlightRecorder recorder;
    // The clock is never advanced; the later moments are computed from this start and passed in,
    // so the ages are exact.
    const auto start = clock.now();
    recorder.lines.push_back({start, std::make_shared<const std::string>("old line\n")});
    recorder.lines.push_back({start + std::chrono::seconds(890), std::make_shared<const std::string>("new line\n")});
    // The lines were pushed directly, so the byte total is set by hand: two lines of nine bytes,
    // newlines included.
    recorder.bytes = 18;
    // 901 s on, the first line is past the 900 s window.
    auto copy = take_recorder_lines(recorder, start + std::chrono::seconds(901));
    EXPECT_EQ(copy.text, "new line\n");
    EXPECT_EQ(copy.lines, 1u);
    EXPECT_EQ(copy.bytes, 9u);
    // The span runs from the oldest line kept to the moment of taking: 901 - 890 = 11 s. The
    // dropped line no longer counts towards it, nor towards lines or bytes.
    EXPECT_EQ(copy.span_s, 11u);
    EXPECT_EQ(copy.evicted_by_age, 1u);
    EXPECT_TRUE(copy.recording);
    LoggingView view{"debug", std::nullopt, "debug", "debug", true, std::nullopt, std::nullopt};
    // The extra object lands under "entry" and is not merged into the top level. Here "log" has no
    // flushed member, unlike in the automatic report.
    auto fields = report_fields(view, copy, {"s-1"}, 12, base::json::Object{{"way", "primary"}});
    EXPECT_EQ(base::json::to_string(base::json::Value(fields)),
              R"({"app_uptime_s":12,"entry":{"way":"primary"},)"
              R"("log":{"choice":null,"default_level":"debug","env_override":null,"level":"debug"},)"
              R"("recent_debug":{"bytes":9,"evicted_by_age":1,"evicted_by_size":0,"filter":"warn,halvern=debug",)"
              R"("lines":1,"max_bytes":16777216,"recording":true,"span_s":11,"window_s":900},"session_ids":["s-1"]})");
    // With no lines there is no oldest one to measure from, so the span is absent rather than
    // zero.
    logging::FlightRecorder empty;
    EXPECT_FALSE(take_recorder_lines(empty, start).span_s);
}

}  // namespace
}  // namespace halvern::app::diagnostics
