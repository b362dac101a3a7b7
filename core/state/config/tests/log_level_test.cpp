/*
 * Checks how a log level is read from a word, reduced to the window's levels and reported in the
 * log. The parsing and mapping tests compare return values. The report tests fill a LogLevelChoice
 * by hand and match whole lines, because its fields decide the wording, so a sentence changed in
 * the reporting code has to change here too.
 */
#include "core/state/config/log_level.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"

namespace halvern::core {
namespace {

// Case does not matter, and neither do blanks or tabs around the word.
TEST(ParseLogLevel, Words) {
    struct Row {
        std::string text;
        Level level;
    };
    const Row rows[] = {{"off", Level::Off},        {"ERROR", Level::Error}, {" Warn\t", Level::Warn},
                        {"info", Level::Info},      {" Debug ", Level::Debug}, {"tRaCe", Level::Trace}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(parse_log_level(row.text), row.level);
    }
}

TEST(ParseLogLevel, UnknownWordText) {
    auto r = parse_log_level("verbose");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "unknown log level \"verbose\" (expected off, info or debug; also trace, error, warn)");
    // The quote and the line break come back escaped, so an odd value cannot split the error over
    // two lines.
    auto q = parse_log_level("a\"b\n");
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().display(),
              "unknown log level \"a\\\"b\\n\" (expected off, info or debug; also trace, error, warn)");
    EXPECT_FALSE(parse_log_level(""));
    // Trimming stops at the ends: a space inside the word makes it unknown.
    EXPECT_FALSE(parse_log_level("inf o"));
}

// Error and Warn become Info, so the reduction logs more and hides nothing that was asked for.
// Trace stays as it is, although it is not one of the three.
TEST(ThreeLevelForm, Mapping) {
    EXPECT_EQ(three_level_form(Level::Off), Level::Off);
    EXPECT_EQ(three_level_form(Level::Error), Level::Info);
    EXPECT_EQ(three_level_form(Level::Warn), Level::Info);
    EXPECT_EQ(three_level_form(Level::Info), Level::Info);
    EXPECT_EQ(three_level_form(Level::Debug), Level::Debug);
    EXPECT_EQ(three_level_form(Level::Trace), Level::Trace);
}

TEST(ReportLogLevel, DefaultAndConfigured) {
    log::ScopedCapture cap;
    // `configured` and `level` keep their defaults here, which read as none chosen and debug in
    // the line below.
    LogLevelChoice c;
    c.filter = "warn,halvern=debug";
    c.channel = build_info::BuildChannel::Release;
    report_log_level(c);
    auto l = cap->find("halvern_core::logging",
                       "log level debug (the release build's default, because releases log at debug during the beta "
                       "test and at info after it; none chosen in config.json; filter \"warn,halvern=debug\"; "
                       "HALVERN_LOG overrides it)");
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].level, Level::Info);
    EXPECT_TRUE(l[0].fields.empty());

    // Emptied so that the counts below cover the second report alone.
    cap->clear();
    c.channel = build_info::BuildChannel::Dev;
    c.configured = Level::Info;
    c.level = Level::Info;
    c.filter = "warn,halvern=info";
    // The last member tells why the rewrite could not be saved. With none the line ends in
    // `written back`; the next test gives a reason and gets a warning instead.
    c.rewrite = LogLevelChoice::Rewrite{"warn", Level::Info, std::nullopt};
    c.problems = {"a note"};
    report_log_level(c);
    EXPECT_EQ(cap->find("halvern_core::logging",
                        "log level info (chosen in config.json; the dev build's default is debug, because every "
                        "session of a development build is a test; filter \"warn,halvern=info\"; HALVERN_LOG "
                        "overrides it)")
                  .size(),
              1u);
    auto rw = cap->find("halvern_core::logging",
                        "config.json: log level \"warn\" is now info — the window's three levels (off, info, debug; "
                        "error and warn read as info); written back");
    ASSERT_EQ(rw.size(), 1u);
    EXPECT_EQ(rw[0].field_text("from"), "warn");
    EXPECT_EQ(rw[0].field_text("to"), "info");
    auto note = cap->find("halvern_core::logging", "a note");
    ASSERT_EQ(note.size(), 1u);
    EXPECT_EQ(note[0].level, Level::Warn);
}

TEST(ReportLogLevel, EnvironmentAndUnsavedRewrite) {
    log::ScopedCapture cap;
    LogLevelChoice c;
    c.env_filter = "debug";
    c.filter = "debug";
    c.level = Level::Debug;
    // The level named in the line comes from `level`, debug, and not from this Off. That
    // `configured` is set at all is what brings in `chosen in config.json`.
    c.configured = Level::Off;
    c.rewrite = LogLevelChoice::Rewrite{"Error", Level::Info, std::string("disk full")};
    report_log_level(c);
    EXPECT_EQ(cap->find("halvern_core::logging",
                        "log filter \"debug\" from HALVERN_LOG, overriding the configured level debug (chosen in "
                        "config.json; the dev build's default is debug, because every session of a development "
                        "build is a test)")
                  .size(),
              1u);
    auto w = cap->find("halvern_core::logging",
                       "config.json: log level \"Error\" is read as info (the window's three levels), but not written "
                       "back: disk full; the next start reads it so again");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].level, Level::Warn);
}

}  // namespace
}  // namespace halvern::core
