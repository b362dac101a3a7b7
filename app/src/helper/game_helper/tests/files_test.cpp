#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/src/helper/game_helper/files.hpp"
#include "app/src/helper/game_helper/tests/rig.hpp"
#include "base/log/capture_sink.hpp"

namespace halvern::app::game_helper {
namespace {

using namespace testing;

constexpr const char* kNotRead = "game helper: its state.json not read: {}";

TEST(HelperFiles, TheFreshestValidStateWinsAndTheUserFolderOnEqualTimes) {
    struct Row {
        const char* name;
        std::optional<std::uint64_t> top_age, user_age;  // ms before now; none: no file
        const char* top_bytes;                           // in place of a state
        std::optional<std::string> winner;               // "top", "user", none
        std::optional<std::int64_t> newest_age;
    } rows[] = {
        {"only user, fresh", {}, 1'000, nullptr, "user", 1'000},
        {"both, the newer wins", 500, 2'000, nullptr, "top", 500},
        {"equal times: user", 700, 700, nullptr, "user", 700},
        {"one broken, one fresh", {}, 100, "{", "user", 100},
        {"90,000 ms old is fresh", {}, 90'000, nullptr, "user", 90'000},
        {"90,001 ms old is stale", {}, 90'001, nullptr, std::nullopt, 90'001},
        {"format 2 is an error", {}, {}, R"([2,"idle","r",1,2,3,false,0,0,0,0,0])", std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        auto now = rig.now_ms();
        if (row.top_bytes) write_file(rig.install / "state.json", row.top_bytes);
        if (row.top_age) {
            auto s = state_at(now - *row.top_age);
            s.reason = "top";
            rig.state(s, false);
        }
        if (row.user_age) {
            auto s = state_at(now - *row.user_age);
            s.reason = "user";
            rig.state(s, true);
        }
        read_helper_state(*rig.handle);
        auto fresh = rig.handle->helper_state.copy();
        EXPECT_EQ(fresh ? std::optional<std::string>(fresh->reason) : std::nullopt, row.winner);
        auto newest = rig.handle->newest_state_ms.copy();
        EXPECT_EQ(newest ? std::optional<std::int64_t>(static_cast<std::int64_t>(now - *newest)) : std::nullopt, row.newest_age);
        auto error = rig.handle->state_error.copy();
        EXPECT_EQ(error.has_value(), row.top_bytes != nullptr);
        if (error) {
            EXPECT_TRUE(error->starts_with((rig.install / "state.json").string() + ": state.json ")) << *error;
            EXPECT_EQ(error->find("user"), std::string::npos) << "names only the unreadable place";
        }
    }

    Rig rig;
    rig.state(state_at(rig.now_ms() + 60'000));
    read_helper_state(*rig.handle);
    EXPECT_TRUE(rig.handle->helper_state.copy()) << "a time ahead of the clock counts as age 0";
}

TEST(HelperFiles, AnErrorIsLoggedOnceWhileItLastsAndTheChangeReportOnlyForItsThreeFields) {
    log::ScopedCapture logs;
    Rig rig;
    write_file(rig.install / "state.json", "not json");
    read_helper_state(*rig.handle);
    read_helper_state(*rig.handle);
    EXPECT_EQ(logs->containing("game helper: its state.json not read: ").size(), 1u);
    std::filesystem::remove(rig.install / "state.json");
    read_helper_state(*rig.handle);
    EXPECT_FALSE(rig.handle->state_error.copy());
    write_file(rig.install / "state.json", "not json");
    read_helper_state(*rig.handle);
    EXPECT_EQ(logs->containing("game helper: its state.json not read: ").size(), 2u) << "again after a read without errors";
    std::filesystem::remove(rig.install / "state.json");
    (void)kNotRead;

    logs->clear();
    auto s = state_at(rig.now_ms());
    rig.state(s);
    read_helper_state(*rig.handle);
    auto reports = logs->find(kTarget, "game helper: its state");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].field_text("from"), "-");
    EXPECT_EQ(reports[0].field_text("to"), "waiting");
    EXPECT_EQ(reports[0].field_text("failed_launch"), "not set");
    EXPECT_EQ(reports[0].field_text("was_failed_launch"), "- (no fresh state.json)");

    s.reason = "another reason";
    rig.state(s);
    read_helper_state(*rig.handle);
    EXPECT_EQ(logs->find(kTarget, "game helper: its state").size(), 1u) << "a new reason alone is not reported";
    EXPECT_EQ(rig.handle->helper_state.copy()->reason, "another reason");

    s.failed_launch_since_ms = 42;
    rig.state(s);
    read_helper_state(*rig.handle);
    reports = logs->find(kTarget, "game helper: its state");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].field_text("failed_launch"), "set since 42 ms");
    EXPECT_EQ(reports[1].field_text("shows_failed_launch"), "true");

    rig.clock->advance(std::chrono::milliseconds(90'001));
    read_helper_state(*rig.handle);
    reports = logs->find(kTarget, "game helper: its state");
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[2].field_text("to"), "- (no fresh state.json)");
    EXPECT_EQ(reports[2].field_text("reason"), "");
    EXPECT_TRUE(rig.handle->newest_state_ms.copy()) << "the newest time stays while the state ages out";
}

TEST(HelperFiles, RecordReadsAndItsErrors) {
    Rig rig;
    rig.handle->install.value.task = TaskState::Running;
    auto none = read_record_json(*rig.handle);
    EXPECT_FALSE(none.record || none.record_error) << "a missing record is no record and no error";
    EXPECT_EQ(none.task, TaskState::Running) << "the task state is carried over";

    struct Row {
        const char* name;
        std::string bytes;
        const char* error_start;
    } rows[] = {
        {"empty", "", "record.json unreadable: "},
        {"over the cap", std::string(65'537, ' '), "record.json not read: 65537 bytes, over 65536"},
        {"a bad SID", [] { auto r = game_record(); r.sid = "S-1-"; return rec::serialize_record(r); }(),
         "the record's owner SID is invalid"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write_file(rig.install / "record.json", row.bytes);
        auto snapshot = read_record_json(*rig.handle);
        ASSERT_TRUE(snapshot.record_error);
        EXPECT_FALSE(snapshot.record);
        EXPECT_TRUE(snapshot.record_error->starts_with(row.error_start)) << *snapshot.record_error;
    }
    std::filesystem::remove(rig.install / "record.json");
    ASSERT_EQ(::mkfifo((rig.install / "record.json").c_str(), 0600), 0);
    auto fifo = read_record_json(*rig.handle);
    EXPECT_EQ(fifo.record_error, "record.json not read: not a regular file") << "a FIFO does not hang the watch";

    Rig unknown(platform::SimSidFailure::NoSid);
    unknown.record();
    auto snapshot = read_record_json(*unknown.handle);
    EXPECT_FALSE(snapshot.record || snapshot.record_error) << "no folder: no record";
    read_helper_state(*unknown.handle);
    EXPECT_FALSE(unknown.handle->state_error.copy());
}

}  // namespace
}  // namespace halvern::app::game_helper
