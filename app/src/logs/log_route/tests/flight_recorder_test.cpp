/*
 * Drives the flight recorder through its sink on a manual clock, then reads the recorder's own
 * lines and counters under its mutex. The cases cover which records are kept and when older ones
 * give way to age or size.
 */
#include <gtest/gtest.h>

#include "app/src/logs/log_route/logging.hpp"

namespace halvern::app::logging {
namespace {

using namespace std::chrono_literals;

log::Record line(log::Level level, std::string target, std::string message) {
    return log::Record{level, std::move(target), std::move(message), {}, 0, ""};
}

TEST(FlightRecorder, KeepsItsOwnFilterWhateverTheFilesLevel) {
    base::ManualClock clock;
    auto recorder = std::make_shared<FlightRecorder>();
    FlightRecorderSink sink(recorder, clock);
    // Four records go in and two stay: the program's own are kept from debug up, a library's info
    // is dropped and its warning kept.
    sink.write(line(log::Level::Debug, "halvern_core::agent", "kept"));
    sink.write(line(log::Level::Trace, "halvern_core::agent", "too fine"));
    sink.write(line(log::Level::Info, "pelago::sctp", "a library's info"));
    sink.write(line(log::Level::Warn, "pelago::sctp", "a library's warning"));
    std::lock_guard lock(recorder->mutex);
    ASSERT_EQ(recorder->lines.size(), 2u);
    EXPECT_NE(recorder->lines[0].text->find("kept"), std::string::npos);
    EXPECT_NE(recorder->lines[1].text->find("a library's warning"), std::string::npos);
}

TEST(FlightRecorder, DropsByAgeThenBySize) {
    base::ManualClock clock;
    auto recorder = std::make_shared<FlightRecorder>();
    recorder->byte_limit = 200;
    FlightRecorderSink sink(recorder, clock);
    sink.write(line(log::Level::Warn, "halvern", "old"));
    // The window is 900 s, so at 901 s the old line goes when the next one is written.
    clock.advance(901s);
    sink.write(line(log::Level::Warn, "halvern", std::string(120, 'a')));
    {
        std::lock_guard lock(recorder->mutex);
        EXPECT_EQ(recorder->evicted_by_age, 1u);
        EXPECT_EQ(recorder->lines.size(), 1u);
    }
    sink.write(line(log::Level::Warn, "halvern", std::string(120, 'b')));
    std::lock_guard lock(recorder->mutex);
    // Two texts of at least 120 bytes pass the limit of 200, so the older one is evicted.
    EXPECT_EQ(recorder->evicted_by_size, 1u);
    ASSERT_EQ(recorder->lines.size(), 1u);
    EXPECT_NE(recorder->lines[0].text->find("bbb"), std::string::npos);
    EXPECT_EQ(recorder->bytes, recorder->lines[0].text->size());
    // A line exactly at the window's age stays.
    clock.advance(900s);
    recorder->evict(clock.now());
    EXPECT_EQ(recorder->lines.size(), 1u);
}

}  // namespace
}  // namespace halvern::app::logging
