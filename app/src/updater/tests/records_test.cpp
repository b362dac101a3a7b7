// state.json and check.json in a real folder: the round trip, strikes and
// their clearing, and files that cannot be read.

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "app/src/updater/records.hpp"
#include "base/log/capture_sink.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::app::updater {
namespace {

void put(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

TEST(UpdateRecords, StateRoundTripsAndAnEmptyOneIsTwoBraces) {
    platform::TempDir dir;
    ASSERT_TRUE(write_update_state(dir.path(), {}));
    std::ifstream in(dir.path() / "state.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "{}");

    UpdateState s;
    s.attempt = Attempt{"0.1.0", "0.2.0", "/opt/h/halvern", "/u/backup.exe", std::string(64, 'A'), std::string(64, 'B'), 17};
    s.failures["1.10.0"] = Failure{2, 99, "swap_failed", false};
    s.failures["1.9.0"] = Failure{1, 5, "no_health", true};
    ASSERT_TRUE(write_update_state(dir.path(), s));
    auto back = read_update_state(dir.path());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, s);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "state.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(UpdateRecords, StrikesAddUpAndTheOwnersRetryClearsThem) {
    platform::TempDir dir;
    log::ScopedCapture logs;
    ASSERT_TRUE(record_update_failure(dir.path(), "1.4.0", "prepare_failed", 1000));
    ASSERT_TRUE(record_update_failure(dir.path(), "1.4.0", "swap_failed", 2000));
    auto s = read_update_state(dir.path());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->failures.at("1.4.0"), (Failure{2, 2000, "swap_failed", false}));
    EXPECT_EQ(logs->count("updates: failure recorded"), 2u);

    ASSERT_TRUE(forget_failed_version(dir.path(), "1.4.0"));
    EXPECT_TRUE(read_update_state(dir.path())->failures.empty());
    auto cleared = logs->find("halvern_app_lib::updater::task",
                              "updates: the owner retries a version that failed; its record is cleared");
    ASSERT_EQ(cleared.size(), 1u);
    EXPECT_EQ(cleared[0].field_text("strikes"), "2");
    // Forgetting a version without a record still writes the file.
    ASSERT_TRUE(forget_failed_version(dir.path(), "9.9.9"));
    EXPECT_EQ(logs->count("updates: the owner retries a version that failed; its record is cleared"), 1u);
}

TEST(UpdateRecords, ADamagedStateIsStartedOverByAChange) {
    platform::TempDir dir;
    put(dir.path() / "state.json", "{\"failures\": {\"1.0.0\": {\"strikes\": \"x\"}}");
    auto read = read_update_state(dir.path());
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().starts_with("parse ")) << read.error();
    log::ScopedCapture logs;
    ASSERT_TRUE(record_update_failure(dir.path(), "1.0.0", "exe_unknown", 7));
    EXPECT_EQ(logs->containing("; starting state.json over").size(), 1u);
    EXPECT_EQ(read_update_state(dir.path())->failures.at("1.0.0").strikes, 1u);
}

TEST(UpdateRecords, LastCheckRoundTripsAndAMissingOneIsNone) {
    platform::TempDir dir;
    auto none = read_last_check(dir.path());
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    for (const LastCheck& last : {LastCheck{1700, "0.1.0", true, std::nullopt}, LastCheck{1800, "0.1.0", false, "0.2.0"}}) {
        ASSERT_TRUE(write_last_check(dir.path(), last));
        auto back = read_last_check(dir.path());
        ASSERT_TRUE(back && *back);
        EXPECT_EQ(**back, last);
    }
    put(dir.path() / "check.json", "[1,2]");
    EXPECT_FALSE(read_last_check(dir.path()));
}

TEST(UpdateRecords, AnUnwritableFolderIsAnErrorText) {
    platform::TempDir dir;
    auto ro = dir.path() / "ro";
    fs::create_directory(ro);
    ::chmod(ro.c_str(), 0500);
    if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
    auto r = write_last_check(ro, LastCheck{1, "0.1.0", true, std::nullopt});
    EXPECT_FALSE(r);
}

}  // namespace
}  // namespace halvern::app::updater
